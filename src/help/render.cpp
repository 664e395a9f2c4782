/*
 * Builds each help page and the unknown-command error as one complete string, then hands it to the
 * output module. The *_text functions do the building, and the short printers at the end only pass
 * their results on, so printed and unprinted forms cannot differ in content. Text output is laid
 * out in padded columns from the model's rows, while JSON output comes from the model's to_json.
 * The tables are fetched anew for each call, and no state is kept between calls.
 */
#include "help/render.hpp"

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace help::render {

namespace {

using json = nlohmann::ordered_json;

// Must match the dash in the model's rows exactly, since analog_text compares whole strings.
const char* const NONE = "—";

// Pads on the right to `width` characters; a longer text stays whole.
std::string left(const std::string& s, size_t width) {
  // Counts characters, not bytes: a dash such as "—" takes three bytes in UTF-8 and would
  // otherwise throw the columns out. Testing n against width first also keeps the unsigned
  // subtraction from wrapping.
  size_t n = core::text::char_count(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string analog_text(const std::string& analog) { return analog == NONE ? "" : "[" + analog + "]"; }

std::string dump(const json& j) { return core::json_write::text(j, core::json_write::PRETTY) + "\n"; }

}  // namespace

// With the prefix "  ", the row for `clone` becomes two spaces, the name padded by nine more, a
// separator, the summary padded to 34, a separator and "[git clone]".
std::string verbs_text(const std::vector<model::Verb>& verbs, const std::string& prefix) {
  std::string out;
  for (const model::Verb& v : verbs) {
    out += prefix + left(v.name, 14) + " " + left(v.summary, 34) + " " + analog_text(v.analog) +
           (v.avail == model::VerbAvail::Pending ? "  (server pending)" : "") + "\n";
  }
  return out;
}

std::string root_text(bool all, bool as_json) {
  // `all` has no effect here, because the JSON of a pillar includes its verbs in any case.
  if (as_json) {
    json j;
    j["name"] = "varu-wiki";
    j["pillars"] = json::array();
    for (const model::Pillar& p : model::pillars()) j["pillars"].push_back(p.to_json());
    j["meta"] = model::meta().to_json();
    return dump(j);
  }
  std::string out;
  out += "varu-wiki — the Varu Zido CLI\n";
  out += "one wiki: pages, packages, releases, PRs, issues, discovery, admin\n";
  out += "\n";
  out += "USAGE\n";
  out += "  varu-wiki <pillar> <verb> [args]     run a command\n";
  out += "  varu-wiki <pillar> --help            list a pillar's verbs\n";
  out += "  varu-wiki <pillar> <verb> --help     one verb: flags + example\n";
  out += "  varu-wiki --help --all               the full command tree\n";
  out += "  varu-wiki --help --json              machine-readable tree\n";
  out += "\n";
  out += "PILLARS\n";
  for (const model::Pillar& p : model::pillars()) {
    out += "  " + left(p.name, 11) + " " + left(p.summary, 38) + " [" + p.analog + "]\n";
    if (all) out += verbs_text(p.verbs, "      ");
  }
  out += "\n";
  out += "META\n";
  // The loop reads a member of a temporary; binding to that member keeps the whole Pillar alive
  // until the loop ends.
  for (const model::Verb& v : model::meta().verbs)
    out += "  " + left(v.name, 11) + " " + left(v.summary, 38) + " " + analog_text(v.analog) + "\n";
  out += "\n";
  out += "Run `varu-wiki <pillar> --help` to go a level deeper.\n";
  return out;
}

std::string pillar_text(const std::string& name, bool as_json) {
  for (const model::Pillar& p : model::pillars()) {
    // The match is exact and case-sensitive.
    if (p.name != name) continue;
    if (as_json) return dump(p.to_json());
    std::string out = "varu-wiki " + p.name + " — " + p.summary + "  [" + p.analog + "]\n";
    out += "\n";
    out += verbs_text(p.verbs, "  ");
    out += "\n";
    out += "Run `varu-wiki " + p.name + " <verb> --help` for a verb's flags.\n";
    return out;
  }
  return root_text(false, false);
}

std::string unknown_command_text(const std::string& word, const std::optional<std::string>& suggestion, bool as_json) {
  if (as_json) {
    json hint;
    hint["level"] = "error";
    hint["code"] = "UNKNOWN_COMMAND";
    hint["message"] = "'" + word + "' is not an varu-wiki command";
    hint["action"] = "run `varu-wiki --help` for the command tree";
    // Without a suggestion the key stays present with a null value, so readers of the envelope
    // find the same keys either way.
    hint["cmd"] = suggestion ? json("varu-wiki " + *suggestion + " --help") : json(nullptr);
    json env;
    env["status"] = "error";
    // The inner braces are a key and value pair, which makes this an object with the single key
    // "error".
    env["data"] = json{{"error", "unknown command '" + word + "'"}};
    env["hints"] = json::array({hint});
    return dump(env);
  }
  std::string out = "error: '" + word + "' is not an varu-wiki command\n";
  if (suggestion)
    out += "  did you mean `" + *suggestion + "`?  (try `varu-wiki " + *suggestion + " --help`)\n";
  out += "  run `varu-wiki --help` for the command tree\n";
  return out;
}

void root(bool all, bool as_json) { output::print_text(root_text(all, as_json)); }
void pillar(const std::string& name, bool as_json) { output::print_text(pillar_text(name, as_json)); }
void print_verbs(const std::vector<model::Verb>& verbs, const std::string& prefix) {
  output::print_text(verbs_text(verbs, prefix));
}
void unknown_command(const std::string& word, const std::optional<std::string>& suggestion, bool as_json) {
  output::print_text(unknown_command_text(word, suggestion, as_json), true);
}

}  // namespace help::render
