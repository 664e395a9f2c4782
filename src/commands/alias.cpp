/*
 * Keeps named shortcuts in the config and swaps them into an argument list. An expansion is stored
 * as one string: set joins its words with single blanks, and expand cuts that string again at
 * white space. Every verb loads the config afresh, and set and rm save it after their change.
 * Names are checked only when an alias is set, since expand looks up whatever the config holds.
 */
#include "commands/alias.hpp"

#include <algorithm>
#include <optional>

#include "config/config.hpp"
#include "core/text.hpp"
#include "help/help.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::alias {

cli::Command command() {
  cli::Command set;
  set.name = "set";
  set.about = "Define an alias: `alias set <name> <expansion...>`";
  set.arg(cli::positional("name", "NAME"));
  cli::Arg expansion = cli::positional("expansion", "EXPANSION", "The command the alias expands to, e.g. pkg list");
  // The expansion takes the rest of the line, including words that begin with a hyphen, so options
  // can be part of an alias.
  expansion.many = true;
  expansion.trailing = true;
  expansion.allow_hyphen_values = true;
  set.arg(expansion);

  cli::Command list;
  list.name = "list";
  list.about = "List defined aliases";

  cli::Command rm;
  rm.name = "rm";
  rm.about = "Remove an alias";
  rm.arg(cli::positional("name", "NAME"));

  cli::Command c;
  c.name = "alias";
  c.subcommand_required = true;
  c.sub(set).sub(list).sub(rm);
  return c;
}

namespace {

// The two lists from help are extended by three names tested here. expand makes no such test, so
// this refusal in set is what keeps a new alias from hiding a built-in command.
bool is_builtin_name(const std::string& name) {
  auto pillars = help::pillar_names();
  auto meta = help::meta_names();
  if (std::find(pillars.begin(), pillars.end(), name) != pillars.end()) return true;
  if (std::find(meta.begin(), meta.end(), name) != meta.end()) return true;
  return name == "help" || name == "alias" || name == "discussion";
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

}  // namespace

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    // The result is the byte length of the white space at i, or 0 when there is none, so a
    // multi-byte space is skipped whole.
    size_t ws = core::text::space_len_at(text, i);
    if (ws) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word
      // starts.
      word.clear();
      i += ws;
    } else {
      word += text[i++];
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::vector<std::string> expand(const std::vector<std::string>& args) {
  // A leading option cannot be an alias, so the list goes back before the config is read.
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return args;
  std::optional<config::Config> cfg;
  try {
    cfg = config::Config::load();
  } catch (...) {
    // A config that fails to load counts as having no aliases.
    return args;
  }
  if (!cfg->aliases) return args;
  auto it = cfg->aliases->find(args[0]);
  if (it == cfg->aliases->end()) return args;
  std::vector<std::string> words = split_words(it->second);
  if (words.empty()) return args;
  // The remaining arguments follow the expansion: with ls stored as "pkg list", {"ls", "--all"}
  // becomes {"pkg", "list", "--all"}. The result is not looked up again, so an alias that starts
  // with another alias is expanded one level.
  words.insert(words.end(), args.begin() + 1, args.end());
  return words;
}

void run(const cli::Matches& matches) {
  const cli::Matches& verb = matches.verb();
  if (verb.name == "set") {
    std::string name = verb.required("name");
    // expand passes over a first argument that starts with '-', so such an alias could never run.
    if (!name.empty() && name[0] == '-') throw zido::Error("alias name must not start with '-'");
    if (is_builtin_name(name)) throw zido::Error("'" + name + "' is a built-in command; choose a different alias name");
    std::string expansion = join(verb.all("expansion"));
    config::Config cfg = config::Config::load();
    cfg.set_alias(name, expansion);
    cfg.save();
    output::json data;
    data["alias"] = name;
    data["expands_to"] = expansion;
    output::emit(data, {hints::Hint::info("ALIAS_SET", "'" + name + "' now runs `" + expansion + "`")
                            .with_cmd("varu-wiki " + name)});
    return;
  }
  if (verb.name == "list") {
    config::Config cfg = config::Config::load();
    // Starting from an empty object makes the output {} instead of null when no alias exists.
    output::json map = output::json::object();
    if (cfg.aliases)
      for (const auto& [name, expansion] : *cfg.aliases) map[name] = expansion;
    output::json data;
    data["aliases"] = map;
    output::emit(data);
    return;
  }
  if (verb.name == "rm") {
    std::string name = verb.required("name");
    config::Config cfg = config::Config::load();
    // erase returns the number of entries removed, so 0 means an unknown name; the throw comes
    // before save and leaves the stored config as it was.
    if (!cfg.aliases || cfg.aliases->erase(name) == 0) throw zido::Error("no alias named '" + name + "'");
    cfg.save();
    output::json data;
    data["removed"] = name;
    output::emit(data);
    return;
  }
  cli::unrecognized_subcommand(verb.name);
}

}  // namespace commands::alias
