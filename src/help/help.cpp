/*
 * Decides from the raw argument list whether help or an unknown-command error answers the run.
 * maybe_handle sorts the arguments into flags and positionals, then matches the first positional
 * against the names in the model's tables. An exit status means something was printed; nullopt
 * hands the arguments on to the parser. For a word that matches nothing, suggest picks the nearest
 * table name by edit_distance and the renderer puts it in the error.
 */
#include "help/help.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "help/model.hpp"
#include "help/render.hpp"

namespace help {

std::vector<std::string> pillar_names() {
  std::vector<std::string> out;
  for (const model::Pillar& p : model::pillars()) out.push_back(p.name);
  return out;
}

std::vector<std::string> meta_names() {
  std::vector<std::string> out;
  for (const model::Verb& v : model::meta().verbs) out.push_back(v.name);
  return out;
}

namespace {

std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  // Progress depends on char_at reporting a length of at least 1.
  for (size_t i = 0; i < s.size();) {
    const core::text::Char c = core::text::char_at(s, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

bool contains(const std::vector<std::string>& names, const std::string& word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

size_t edit_distance(const std::string& a, const std::string& b) {
  auto x = code_points(a);
  auto y = code_points(b);
  // Two rows stand in for the full table: prev holds the distances for one character fewer of `a`.
  // The swap makes the finished row prev, so the result is read there, even when `a` is empty.
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

std::optional<std::string> suggest(const std::string& word) {
  std::vector<std::string> candidates = pillar_names();
  for (auto& m : meta_names()) candidates.push_back(m);
  const std::string* best = nullptr;
  size_t best_distance = 0;
  for (const auto& c : candidates) {
    size_t d = edit_distance(word, c);
    // The strict comparison lets the earlier name win a tie, pillars before meta names.
    if (!best || d < best_distance) {
      best = &c;
      best_distance = d;
    }
  }
  if (!best) return std::nullopt;
  // Short names still get a limit of 2: "zz" is 2 edits from "pr" and is offered it, while "xyz"
  // is 3 from "pkg" and gets nothing. "breadcrumb", with ten characters, allows 5.
  size_t limit = std::max<size_t>(2, code_points(*best).size() / 2);
  if (best_distance <= limit) return *best;
  return std::nullopt;
}

std::optional<int> maybe_handle(const std::vector<std::string>& args) {
  bool want_help = false, all = false, json = false;
  std::vector<std::string> positionals;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") want_help = true;
    if (a == "--all") all = true;
    if (a == "--json") json = true;
    // An empty argument counts as a positional; a lone "-" does not.
    if (a.empty() || a[0] != '-') positionals.push_back(a);
  }

  if (positionals.empty()) {
    if (args.empty()) {
      render::root(false, false);
      return 0;
    }
    if (want_help) {
      render::root(all, json);
      return 0;
    }
    return std::nullopt;
  }

  const std::string& first = positionals[0];
  const auto pillars = pillar_names();
  if (first == "help") {
    if (positionals.size() > 1 && contains(pillars, positionals[1])) {
      render::pillar(positionals[1], json);
    } else {
      render::root(all, json);
    }
    return 0;
  }
  if (contains(pillars, first)) {
    if (positionals.size() == 1) {
      render::pillar(first, json);
      return 0;
    }
    // A pillar followed by a verb is the parser's work, even with --help.
    return std::nullopt;
  }
  if (contains(meta_names(), first)) return std::nullopt;
  // This word is in neither table, so without this branch it would end as an unknown command.
  if (first == "discussion") {
    if (positionals.size() == 1) {
      render::pillar("issue", json);
      return 0;
    }
    return std::nullopt;
  }
  render::unknown_command(first, suggest(first), json);
  return 2;
}

}  // namespace help
