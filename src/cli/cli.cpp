/*
 * Turns argv into a Matches tree by walking a tree of Commands, and writes help and usage text
 * from the same tables. Parser::run starts at the root; level() scans words left to right and
 * calls itself when it meets a verb, so one argv index and one chain of levels are shared all the
 * way down. Global flags are recorded on the root's Matches whatever level they are typed at.
 * Help, version output and usage errors leave the scan by throwing Stop, which run() turns into an
 * Exit outcome. Once a level's words are used up, finish_level checks it and fills in defaults,
 * the innermost level first.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/text.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace cli {

// The three shorthands set just the fields their kind needs. Everything else keeps the defaults of
// Arg, so a table sets many, choices, check and the like on the returned value.
Arg positional(std::string id, std::string value_name, std::string help, bool required) {
  Arg a;
  a.id = std::move(id);
  a.kind = ArgKind::Positional;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.required = required;
  return a;
}

Arg option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.kind = ArgKind::Option;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Command verb(std::string name, std::string about) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

Arg flag(std::string id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

// ---------------------------------------------------------------------------
// Matches

bool Matches::flag(const std::string& id) const {
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

// Looks at values and not at flags, so a flag that was typed still answers false here;
// finish_level asks flag() for those.
bool Matches::has(const std::string& id) const { return values.find(id) != values.end(); }

// Gives the first value when there are several: for "a" then "b" it answers "a", while all()
// returns both.
std::optional<std::string> Matches::value(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string Matches::value_or(const std::string& id, const std::string& fallback) const {
  auto v = value(id);
  return v ? *v : fallback;
}

std::string Matches::required(const std::string& id) const {
  auto v = value(id);
  if (!v) throw zido::Error("the command line has no value for '" + id + "'");
  return *v;
}

std::vector<std::string> Matches::all(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

// The reference points into the Matches owned by sub, so it must not outlive this object.
const Matches& Matches::verb() const {
  if (!sub) throw zido::Error("the command line names no verb for '" + name + "'");
  return *sub;
}


// The ids come from mark and take_positional in the parser. Defaults are written to values alone,
// which is what keeps the two apart.
bool Matches::given_explicitly(const std::string& id) const {
  return std::find(given.begin(), given.end(), id) != given.end();
}

// ---------------------------------------------------------------------------
// Help and usage text

namespace {

const char* HELP_VERB_ABOUT = "Print this message or the help of the given subcommand(s)";

bool named(const Command& c, const std::string& word) {
  if (c.name == word) return true;
  if (std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) return true;
  return std::find(c.visible_aliases.begin(), c.visible_aliases.end(), word) != c.visible_aliases.end();
}

// The verb of `cmd` that answers to `word`, by name or alias.
const Command* find_sub(const Command& cmd, const std::string& word) {
  for (const Command& s : cmd.subcommands)
    if (named(s, word)) return &s;
  return nullptr;
}

// Whether an option answers to the long name, or to one of its aliases.
bool answers_to(const Arg& a, const std::string& name) {
  return a.long_name == name || std::find(a.aliases.begin(), a.aliases.end(), name) != a.aliases.end();
}

// The width must be measured with char_count, as append_table does for the column, or the columns
// drift apart. The comparison also keeps width - w from wrapping below zero.
std::string pad(const std::string& s, size_t width) {
  size_t w = core::text::char_count(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// "/usr/bin/tool" gives "tool". An empty program name, or one that ends in a slash, leaves nothing
// and falls back to the fixed name.
std::string basename_of(const std::string& program) {
  auto slash = program.find_last_of('/');
  std::string b = slash == std::string::npos ? program : program.substr(slash + 1);
  return b.empty() ? "varu-wiki" : b;
}

// Without a value name the id is upper-cased, ASCII letters only and regardless of locale:
// "out-dir" becomes "OUT-DIR".
std::string display_value_name(const Arg& a) {
  if (!a.value_name.empty()) return a.value_name;
  std::string up;
  for (char c : a.id) up += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return up;
}

// "<NAME>", "[NAME]", "<NAME>...", "[NAME]..."
std::string positional_usage(const Arg& a) {
  std::string vn = display_value_name(a);
  std::string s = a.required ? "<" + vn + ">" : "[" + vn + "]";
  if (a.many || a.trailing) s += "...";
  return s;
}

std::string option_usage(const Arg& a) {
  std::string s = "--" + a.long_name;
  if (a.kind == ArgKind::Option) {
    s += " <" + display_value_name(a) + ">";
    if (a.many) s += "...";
  }
  return s;
}

// How an argument is named in messages.
std::string arg_label(const Arg& a) {
  if (a.kind == ArgKind::Positional) return positional_usage(a);
  return option_usage(a);
}

// The pointers refer to elements of root.args, so the root must stay alive and its args unchanged
// while they are in use.
std::vector<const Arg*> globals_of(const Command& root) {
  std::vector<const Arg*> out;
  for (const Arg& a : root.args)
    if (a.global) out.push_back(&a);
  return out;
}

// One step on the path from the root to the current command. A chain of these starts with the root
// and is never empty, since its users call back() unchecked.
struct Level {
  const Command* cmd;
  bool is_root;
};

std::string usage_line(const std::string& bin, const std::vector<Level>& chain) {
  const Command& cmd = *chain.back().cmd;
  std::string s = bin;
  // Starts at 1 because bin already stands for the root. Canonical names are printed even when the
  // user typed an alias.
  for (size_t i = 1; i < chain.size(); ++i) s += " " + chain[i].cmd->name;
  s += " [OPTIONS]";  // -h/--help and the global flags are always there
  // Options that may be left out are covered by [OPTIONS]; the required ones are spelled out,
  // ahead of the positionals.
  for (const Arg& a : cmd.args)
    if (a.kind != ArgKind::Positional && a.required && !a.hidden) s += " " + option_usage(a);
  for (const Arg& a : cmd.args)
    if (a.kind == ArgKind::Positional && !a.hidden) s += " " + positional_usage(a);
  if (!cmd.subcommands.empty() || cmd.external_subcommands)
    s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

// Each part begins with a space so that it can follow the help text directly, as in " [default: a]
// [possible values: a (first), b]".
std::string describe_extras(const Arg& a) {
  std::string s;
  if (a.default_value) s += " [default: " + *a.default_value + "]";
  if (!a.choices.empty()) {
    s += " [possible values: ";
    for (size_t i = 0; i < a.choices.size(); ++i) {
      s += (i ? ", " : "") + a.choices[i];
      // choice_help may be shorter than choices, so the index is tested before it is read.
      if (i < a.choice_help.size() && !a.choice_help[i].empty()) s += " (" + a.choice_help[i] + ")";
    }
    s += "]";
  }
  return s;
}

void append_table(std::string& out, const std::string& title,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  // A first pass finds the widest left cell, so that the second can start every description in the
  // same column.
  for (auto& r : rows) width = std::max(width, core::text::char_count(r.first));
  out += title + ":\n";
  for (auto& r : rows) {
    std::string line = "  " + pad(r.first, width);
    if (!r.second.empty()) line += "  " + r.second;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
}

std::string help_text(const std::string& bin, const Command& root, const std::vector<Level>& chain) {
  const Command& cmd = *chain.back().cmd;
  bool is_root = chain.size() == 1;
  std::string out;
  const std::string& about = cmd.long_about.empty() ? cmd.about : cmd.long_about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(bin, chain) + "\n";

  std::vector<std::pair<std::string, std::string>> rows;
  for (const Command& sub : cmd.subcommands) {
    if (sub.hidden) continue;
    std::string about = sub.about;
    if (!sub.visible_aliases.empty()) {
      about += about.empty() ? "[aliases: " : " [aliases: ";
      for (size_t i = 0; i < sub.visible_aliases.size(); ++i) about += (i ? ", " : "") + sub.visible_aliases[i];
      about += "]";
    }
    rows.emplace_back(sub.name, about);
  }
  // There is no Command behind this row: level() recognises the word itself and hands it to
  // help_verb.
  if (!cmd.subcommands.empty()) rows.emplace_back("help", HELP_VERB_ABOUT);
  if (!rows.empty()) out += "\n";
  append_table(out, "Commands", rows);

  rows.clear();
  for (const Arg& a : cmd.args)
    if (a.kind == ArgKind::Positional && !a.hidden) rows.emplace_back(positional_usage(a), a.help + describe_extras(a));
  // append_table writes nothing for an empty table, so the blank line before it has to depend on
  // the rows too.
  if (!rows.empty()) out += "\n";
  append_table(out, "Arguments", rows);

  rows.clear();
  auto option_row = [&](const Arg& a) {
    // The four spaces are as wide as "-x, ", which keeps the long names aligned when an option has
    // no short form.
    std::string left = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
    left += option_usage(a);
    rows.emplace_back(left, a.help + describe_extras(a));
  };
  // The version option is not in the args table, so a temporary Arg is built to give it a row like
  // the others.
  if (is_root && !cmd.version.empty()) {
    Arg v = flag("version", "version", cmd.version_help);
    v.short_name = 'v';
    option_row(v);
  }
  // Below the root, global arguments are left out here because the next loop adds them from the
  // root; otherwise one could be listed twice.
  for (const Arg& a : cmd.args)
    if (a.kind != ArgKind::Positional && !a.hidden && !(a.global && !is_root)) option_row(a);
  if (!is_root)
    for (const Arg* g : globals_of(root))
      if (!g->hidden) option_row(*g);
  rows.emplace_back("-h, --help", "Print help");
  out += "\n";
  append_table(out, "Options", rows);
  if (!cmd.after_help.empty()) out += "\n" + cmd.after_help + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// The parser

struct Stop {
  // 0 for help and version output; 2 for usage errors and for help shown because a required verb
  // is absent.
  int status;
  std::string text;
  bool to_stderr;
};

// Keeps references to the command tree and argv, so both must outlive the parser. The result holds
// its own strings and does not depend on them.
class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& argv)
      : root_(root), argv_(argv), bin_(basename_of(argv.empty() ? std::string() : argv[0])) {}

  Outcome run() {
    Outcome out;
    try {
      // Word 0 is the program name, so scanning starts at 1. An empty argv is fine: the loop in
      // level() simply does not run.
      size_t i = 1;
      out.matches.name = root_.name;
      std::vector<Level> chain{{&root_, true}};
      // At the root the same Matches is both the current level's result and the target for global
      // flags; deeper calls pass two different ones.
      level(chain, out.matches, i, out.matches);
      out.kind = Outcome::Parsed;
    } catch (const Stop& s) {
      // Starts from a fresh Outcome so that matches filled in before the throw do not reach the
      // caller.
      out = Outcome{};
      out.kind = Outcome::Exit;
      out.exit_status = s.status;
      out.text = s.text;
      out.to_stderr = s.to_stderr;
    }
    return out;
  }

 private:
  // Throws, so callers need no return after it. The usage line describes the last level in chain,
  // which is why level() pops a verb once it is done.
  [[noreturn]] void usage(const std::vector<Level>& chain, const std::string& message) {
    std::string text = "error: " + message + "\n\nUsage: " + usage_line(bin_, chain) +
                       "\n\nFor more information, try '--help'.\n";
    throw Stop{2, text, true};
  }

  [[noreturn]] void help(const std::vector<Level>& chain) {
    throw Stop{0, help_text(bin_, root_, chain), false};
  }

  [[noreturn]] void version() { throw Stop{0, root_.name + " " + root_.version + "\n", false}; }

  [[noreturn]] void unknown_option(const std::vector<Level>& chain, const std::string& tok) {
    usage(chain, "unexpected argument '" + tok + "' found\n\n  tip: to pass '" + tok + "' as a value, use '-- " +
                     tok + "'");
  }

  // The command's own arguments win over the root's global ones. The caller reads global on the
  // returned Arg to decide whose Matches is written.
  const Arg* find_long(const Command& cmd, bool is_root, const std::string& name) {
    for (const Arg& a : cmd.args) {
      if (a.kind == ArgKind::Positional) continue;
      if (a.global && !is_root) continue;  // found through the root below
      if (answers_to(a, name)) return &a;
    }
    for (const Arg* g : globals_of(root_))
      if (answers_to(*g, name)) return g;
    return nullptr;
  }

  const Arg* find_short(const Command& cmd, char c) {
    for (const Arg& a : cmd.args)
      if (a.kind != ArgKind::Positional && a.short_name == c) return &a;
    for (const Arg* g : globals_of(root_))
      if (g->short_name == c) return g;
    return nullptr;
  }

  // Whether `tok` would be read as an option at this level.
  bool is_known_option(const Level& lv, const std::string& tok) {
    // Counting "--" as known makes it end the list of a many-valued option that accepts hyphens.
    if (tok == "--" ) return true;
    if (tok.size() < 2 || tok[0] != '-') return false;
    if (tok[1] == '-') {
      std::string name = tok.substr(2);
      auto eq = name.find('=');
      if (eq != std::string::npos) name = name.substr(0, eq);
      if (name == "help") return true;
      if (lv.is_root && !lv.cmd->version.empty() && name == "version") return true;
      return find_long(*lv.cmd, lv.is_root, name) != nullptr;
    }
    char c = tok[1];
    if (c == 'h') return true;
    if (lv.is_root && !lv.cmd->version.empty() && (c == 'v' || c == 'V')) return true;
    return find_short(*lv.cmd, c) != nullptr;
  }

  // Choices are compared exactly, case included, before the argument's own check runs. Both kinds
  // of refusal end in usage(), so returning means the value is accepted.
  void check_value(const std::vector<Level>& chain, const Arg& a, const std::string& v) {
    if (!a.choices.empty() && std::find(a.choices.begin(), a.choices.end(), v) == a.choices.end()) {
      std::string msg = "invalid value '" + v + "' for '" + arg_label(a) + "'\n  [possible values: ";
      for (size_t i = 0; i < a.choices.size(); ++i) msg += (i ? ", " : "") + a.choices[i];
      msg += "]";
      usage(chain, msg);
    }
    if (a.check) {
      std::string why = a.check(v);
      if (!why.empty()) usage(chain, "invalid value '" + v + "' for '" + arg_label(a) + "': " + why);
    }
  }

  // Parses the words of one command from argv_[i] on. It either throws or returns with every
  // remaining word consumed, by itself or by the verb it called.
  void level(std::vector<Level>& chain, Matches& m, size_t& i, Matches& root_m) {
    const Command& cmd = *chain.back().cmd;
    const bool is_root = chain.back().is_root;
    // finish_level compares this with the size of argv to tell a bare command from one that was
    // given some words.
    const size_t start = i;
    // Positionals are filled in table order. A many or trailing slot does not advance, so it takes
    // all later positional words and should come last in the table.
    std::vector<const Arg*> slots;
    for (const Arg& a : cmd.args)
      if (a.kind == ArgKind::Positional) slots.push_back(&a);
    size_t slot = 0;
    bool positional_taken = false;
    bool after_dashdash = false;
    bool trailing = false;
    std::set<std::string> seen;

    auto mark = [&](const Arg& a, Matches& target) {
      // seen covers just this level. The flag test catches a global flag typed both before and
      // after a verb, because each level has its own seen while the root's Matches is shared.
      if (seen.count(a.id) || (a.global && target.flag(a.id)))
        usage(chain, "the argument '" + arg_label(a) + "' cannot be used multiple times");
      seen.insert(a.id);
      target.given.push_back(a.id);
    };

    // Answers false when no slot is left, and the caller then chooses the error. A refused value
    // does not return, since check_value throws.
    auto take_positional = [&](const std::string& tok) -> bool {
      if (slot >= slots.size()) return false;
      const Arg& a = *slots[slot];
      check_value(chain, a, tok);
      // Typed positionals take part in conflicts like options do.
      seen.insert(a.id);
      // Tested before the push, so the id of a many-valued positional enters given once, at its
      // first value.
      if (m.values[a.id].empty()) m.given.push_back(a.id);
      m.values[a.id].push_back(tok);
      positional_taken = true;
      if (a.trailing) trailing = true;
      else if (!a.many) ++slot;
      return true;
    };

    // Decides whether an unknown word with a leading "-" becomes a value of the next positional or
    // an error. Known options are matched first either way.
    auto next_takes_hyphen = [&]() {
      return slot < slots.size() && (slots[slot]->allow_hyphen_values || slots[slot]->trailing);
    };

    while (i < argv_.size()) {
      const std::string tok = argv_[i];

      // Has to come before the "--" and option tests: after the first trailing word even "--" and
      // "-h" are kept verbatim.
      if (trailing) {
        take_positional(tok);
        ++i;
        continue;
      }
      // After "--" a word can only be a positional, so neither verbs nor options are looked up any
      // more.
      if (after_dashdash) {
        if (!take_positional(tok)) usage(chain, "unexpected argument '" + tok + "' found");
        ++i;
        continue;
      }
      if (tok == "--") {
        after_dashdash = true;
        ++i;
        continue;
      }

      if (tok.size() > 2 && tok[0] == '-' && tok[1] == '-') {
        std::string name = tok.substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first "=", so "--set=a=b" gives the name "set" and the value "a=b".
        auto eq = name.find('=');
        if (eq != std::string::npos) {
          inline_value = name.substr(eq + 1);
          name = name.substr(0, eq);
        }
        if (name == "help" && !inline_value) help(chain);
        if (is_root && !cmd.version.empty() && name == "version" && !inline_value)
          version();
        const Arg* a = find_long(cmd, is_root, name);
        if (!a) {
          if (!next_takes_hyphen()) unknown_option(chain, tok);
          take_positional(tok);
          ++i;
          continue;
        }
        // consume_option expects i to be past the option word, at the first possible value.
        ++i;
        consume_option(chain, *a, inline_value, i, a->global ? root_m : m, mark);
        continue;
      }

      // A lone "-" is one character long and so falls through to be treated as a word.
      if (tok.size() > 1 && tok[0] == '-') {
        char c = tok[1];
        std::string rest = tok.substr(2);
        if (c == 'h' && rest.empty()) help(chain);
        if (is_root && !cmd.version.empty() && (c == 'v' || c == 'V') && rest.empty())
          version();
        const Arg* a = find_short(cmd, c);
        if (!a) {
          if (!next_takes_hyphen()) unknown_option(chain, tok);
          take_positional(tok);
          ++i;
          continue;
        }
        std::optional<std::string> inline_value;
        // "-n5" and "-n=5" both give the value "5". Short flags cannot be bundled: "-ab" is
        // refused when "a" is a flag.
        if (!rest.empty()) {
          if (a->kind == ArgKind::Flag && rest[0] != '=')
            usage(chain, "unexpected argument '" + tok + "' found");
          inline_value = rest[0] == '=' ? rest.substr(1) : rest;
        }
        ++i;
        consume_option(chain, *a, inline_value, i, a->global ? root_m : m, mark);
        continue;
      }

      // A word: a verb, a positional value, or a pass-through verb.
      if (!positional_taken && !cmd.subcommands.empty()) {
        if (tok == "help") help_verb(chain, i + 1);
        if (const Command* sub = find_sub(cmd, tok)) {
          ++i;
          m.sub = std::make_unique<Matches>();
          m.sub->name = sub->name;
          chain.push_back({sub, false});
          // The nested call consumes the rest of argv, hence the break below. The pop makes errors
          // from finish_level show this command's usage again.
          level(chain, *m.sub, i, root_m);
          chain.pop_back();
          break;
        }
      }
      // Positionals come before pass-through, so a command with a free slot fills it first.
      if (take_positional(tok)) {
        ++i;
        continue;
      }
      if (!positional_taken && cmd.external_subcommands) {
        // Copies the verb word and all that follows, options included, unparsed. Options typed
        // before that word have already been handled at this level.
        m.external.assign(argv_.begin() + static_cast<long>(i), argv_.end());
        i = argv_.size();
        break;
      }
      if (!positional_taken && !cmd.subcommands.empty())
        usage(chain, "the subcommand '" + tok + "' wasn't recognized");
      usage(chain, "unexpected argument '" + tok + "' found");
    }

    finish_level(chain, m, start, seen);
  }

  template <typename Mark>
  void consume_option(const std::vector<Level>& chain, const Arg& a, const std::optional<std::string>& inline_value,
                      size_t& i, Matches& target, Mark& mark) {
    if (a.kind == ArgKind::Flag) {
      // Reached by "--quiet=1" or "-q=1" when the argument is a flag.
      if (inline_value)
        usage(chain, "unexpected value '" + *inline_value + "' for '--" + a.long_name +
                         "' found; no more were expected");
      mark(a, target);
      target.flags[a.id] = true;
      return;
    }
    // A many-valued or repeatable option may be repeated; any other only once.
    if (!((a.many || a.repeatable) && target.given_explicitly(a.id))) mark(a, target);
    std::vector<std::string> got;
    if (inline_value) {
      got.push_back(*inline_value);
    } else {
      const Level& lv = chain.back();
      auto acceptable = [&](const std::string& t) {
        // A value such as "-5" therefore needs allow_hyphen_values, unless it is attached with "="
        // or to the short name.
        if (t.size() < 2 || t[0] != '-') return true;  // a word, "-" or ""
        // A single value is taken whatever it looks like, even "--help". A many-valued option
        // stops at an option known here, as its list would otherwise have no end.
        if (a.allow_hyphen_values) return a.many ? !is_known_option(lv, t) : true;
        return false;
      };
      if (i >= argv_.size() || !acceptable(argv_[i]))
        usage(chain, "a value is required for '" + option_usage(a) + "' but none was supplied");
      got.push_back(argv_[i++]);
      // Takes words greedily: "--files a b" yields both, even if "b" could have been a positional.
      // "--" is left for level() to read, and an inline value is not extended this way.
      if (a.many)
        while (i < argv_.size() && argv_[i] != "--" && acceptable(argv_[i])) got.push_back(argv_[i++]);
    }
    for (const auto& v : got) check_value(chain, a, v);
    auto& slot = target.values[a.id];
    // Appending keeps the values of repeated occurrences in the order typed.
    slot.insert(slot.end(), got.begin(), got.end());
  }

  // Walks the following words down the tree, so "help repo clone" prints what "repo clone --help"
  // would. Words that begin with "-" are skipped.
  [[noreturn]] void help_verb(std::vector<Level>& chain, size_t i) {
    while (i < argv_.size()) {
      const std::string& w = argv_[i++];
      if (!w.empty() && w[0] == '-') continue;
      const Command* sub = find_sub(*chain.back().cmd, w);
      if (!sub) usage(chain, "the subcommand '" + w + "' wasn't recognized");
      chain.push_back({sub, false});
    }
    help(chain);
  }

  void finish_level(const std::vector<Level>& chain, Matches& m, size_t start, const std::set<std::string>& seen) {
    const Command& cmd = *chain.back().cmd;
    if (!m.sub && m.external.empty() && cmd.subcommand_required) {
      // With nothing typed after the command, its whole help is shown as the error; if there were
      // options but no verb, a short message lists the verbs instead.
      if (start >= argv_.size()) throw Stop{2, help_text(bin_, root_, chain), true};
      std::string msg = "a subcommand is required but one was not provided\n  [subcommands: ";
      bool first = true;
      for (const Command& s : cmd.subcommands) {
        if (s.hidden) continue;
        msg += (first ? "" : ", ") + s.name;
        first = false;
      }
      msg += std::string(first ? "" : ", ") + "help]";
      usage(chain, msg);
    }
    // All absent arguments are collected first so that one message names them together. An
    // argument with a default does not count as absent.
    std::vector<std::string> missing;
    for (const Arg& a : cmd.args) {
      if (!a.required || a.default_value) continue;
      bool present = a.kind == ArgKind::Flag ? m.flag(a.id) : m.has(a.id);
      if (!present) missing.push_back(arg_label(a));
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (auto& s : missing) msg += "\n  " + s;
      usage(chain, msg);
    }
    for (const Arg& a : cmd.args) {
      // Works from seen, so the order of typing does not matter, defaults cannot cause a conflict,
      // and it is enough for one of the two arguments to list the other.
      if (!seen.count(a.id)) continue;
      for (const auto& other_id : a.conflicts_with) {
        if (!seen.count(other_id)) continue;
        const Arg* other = nullptr;
        for (const Arg& b : cmd.args)
          if (b.id == other_id) other = &b;
        if (other) usage(chain, "the argument '" + arg_label(a) + "' cannot be used with '" + arg_label(*other) + "'");
      }
    }
    // Runs last and leaves given untouched: has() is then true while given_explicitly() stays
    // false. Defaults do not go through check_value, so the table must hold acceptable ones.
    for (const Arg& a : cmd.args)
      if (a.default_value && !m.has(a.id) && a.kind != ArgKind::Flag) m.values[a.id] = {*a.default_value};
  }

  const Command& root_;
  const std::vector<std::string>& argv_;
  std::string bin_;
};

}  // namespace

Outcome try_parse(const Command& root, const std::vector<std::string>& argv) { return Parser(root, argv).run(); }

Outcome parse(const Command& root, const std::vector<std::string>& argv) {
  Outcome out = try_parse(root, argv);
  if (out.kind == Outcome::Exit) output::print_text(out.text, out.to_stderr);
  return out;
}

Matches parse_or_exit(const Command& root, const std::vector<std::string>& argv) {
  Outcome out = parse(root, argv);
  if (out.kind == Outcome::Exit) output::exit_now(out.exit_status);
  // The move is required, because Matches owns its verb through a unique_ptr and cannot be copied.
  return std::move(out.matches);
}

std::string render_help(const Command& root, const std::vector<std::string>& path) {
  std::vector<Level> chain{{&root, true}};
  for (const auto& name : path) {
    const Command* next = find_sub(*chain.back().cmd, name);
    // An unknown name ends the walk, and the help of the deepest command found so far is returned.
    if (!next) break;
    chain.push_back({next, false});
  }
  return help_text("varu-wiki", root, chain);
}

// No command chain is known at this point, so unlike Parser::usage the text has no usage line.
void usage_error(const std::string& message) {
  output::print_text("error: " + message + "\n\nFor more information, try '--help'.\n", true);
  output::exit_now(2);
}

void unrecognized_subcommand(const std::string& name) { usage_error("the subcommand '" + name + "' wasn't recognized"); }

void missing_subcommand() { usage_error("a subcommand is required but one was not provided"); }

// Returns the reason for refusal, or an empty string when the value is fine, as Arg::check
// expects. Signs and spaces count as invalid digits, so "+5" is refused.
std::string unsigned_number(const std::string& value) {
  if (value.empty()) return "cannot parse integer from empty string";
  unsigned long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    unsigned d = unsigned(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 just fits 2^64-1, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (n > (~0ULL - d) / 10) return "number too large to fit in target type";
    n = n * 10 + d;
  }
  return {};
}

}  // namespace cli
