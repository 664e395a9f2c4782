// The `admin` command tree and its runner. Every verb but the two maintenance
// jobs is one request and one printed answer, so they are rows of the table.
#include "commands/admin/admin.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "commands/common.hpp"
#include "commands/rest.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::admin {

using client::HttpMethod;
using hints::Hint;

namespace {


cli::Arg reference_arg() { return cli::positional("reference", "REFERENCE"); }

// Shared by the maintenance verbs and action-log. The maintenance branch of run() passes the value
// to std::stoull, which throws a standard exception rather than zido::Error on text that holds no
// number, so the check has to stay attached to the option.
cli::Arg limit_arg() {
  cli::Arg a = cli::option("limit", "limit", "LIMIT");
  a.check = cli::unsigned_number;
  return a;
}

// An engaged optional holding {} is not the same as std::nullopt: rows using this have a JSON
// body, while scoring returns nullopt when it has none.
std::optional<json> empty_object(const cli::Matches&) { return json::object(); }

std::string page_seg(const cli::Matches& m) { return common::page_segment(rest::required(m, "reference")); }

// The slug part of a reference (all after the first "/"), as one segment.
std::string slug_seg(const std::string& reference) {
  // The reference is checked as a whole before it is split, because the owner is dropped from the
  // path here; score_body puts it back into the request as a body field.
  common::check_reference(reference);
  return common::segment("slug", common::split_ref(reference).rest);
}

// A word of the decimal grammar: [+-] (digits [. digits*] | . digits) [e [+-] digits].
bool decimal_form(const std::string& s) {
  // A single left-to-right scan: `i` is shared with the lambda by reference, so each call to
  // digits() consumes a run and reports its length. The word is accepted only if the scan reaches
  // its end.
  std::size_t i = 0, n = s.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = digits();
  std::size_t frac = 0;
  if (i < n && s[i] == '.') {
    ++i;
    frac = digits();
  }
  // One side of the point may be empty but not both: "5." and ".5" pass, while ".", "+" and the
  // empty string stop here.
  if (whole == 0 && frac == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent marker needs digits after it, so "1e" and "1e+" are refused.
    if (digits() == 0) return false;
  }
  // Leftover text fails the word: "12px" stops at 2 of 4, and "0x10" stops at the x although
  // strtod would read it as hexadecimal.
  return i == n;
}

// inf, infinity and nan in any case, with an optional sign: numbers, but not
// ones the registry can store.
bool non_finite_word(const std::string& s) {
  std::string w = s;
  // Only one sign is taken off, so "-inf" matches below and "--inf" does not.
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) w.erase(0, 1);
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return w == "inf" || w == "infinity" || w == "nan";
}

std::optional<std::int64_t> whole_number(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Catches both the empty string and a lone sign. It also makes reading s[0] further down valid.
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  // std::from_chars understands a leading minus but not a plus, so "+7" is parsed from the 7 and
  // "-7" from its sign.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
  // Digits beyond the 64-bit range end here as nullopt: 9223372036854775808 is one too many.
  // scoring_weights then stores such a value as a double instead of refusing it.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// An empty result means the value is accepted. "1e999" has the form of a number but overflows and
// gets the finite-number message, as "nan" does; "abc" gets the literal message.
std::string adjust_check(const std::string& value) {
  if (finite_decimal(value)) return {};
  if (decimal_form(value) || non_finite_word(value)) return "the adjustment must be a finite number";
  return "invalid float literal";
}

json score_body(const cli::Matches& m) {
  const std::string reference = rest::required(m, "reference");
  // Parsed by the same function adjust_check relies on, so the option check and the body agree on
  // which values are numbers.
  std::optional<double> adjust = finite_decimal(rest::required(m, "adjust"));
  if (!adjust) throw zido::Error("the adjustment must be a finite number, got '" + rest::required(m, "adjust") + "'");
  json body = json::object();
  body["adjustment"] = *adjust;
  if (auto reason = m.value("reason")) body["reason"] = *reason;
  // The score path carries only the slug, so the owner, when the reference has one, travels in the
  // body.
  if (auto owner = common::split_ref(reference).owner) body["owner"] = *owner;
  return body;
}

output::Pending score_list_pending(const cli::Matches&) {
  return output::Pending{
      json{{"endpoint", "/api/admin/score"}}, "the scoring dashboard (GET /api/admin/score) is not live yet",
      "use `varu-wiki admin score <slug> --adjust N` to set a manual score; the list/sort view is server-pending",
      std::nullopt};
}

output::Pending feature_pending(const cli::Matches& m) {
  return output::Pending{json{{"reference", rest::required(m, "reference")}},
                         "featuring (POST /api/pages/:owner/:slug/feature) is not live yet",
                         "use `varu-wiki admin score` to nudge ranking via the manual score adjustment for now",
                         std::nullopt};
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The lambdas capture nothing and read everything from the Matches they are given, so no
// row keeps state between requests. Row names must equal the verb names in command(), or run()
// ends at unrecognized_subcommand. Designated initializers must keep the order in which rest::Verb
// declares its fields.
const std::vector<rest::Verb>& table() {
  static const std::vector<rest::Verb> rows = {
      {.name = "score",
       .method = HttpMethod::Post,
       .path =
           [](const cli::Matches& m) {
             return "/api/admin/pages/" + slug_seg(rest::required(m, "reference")) + "/score";
           },
       .body = [](const cli::Matches& m) -> std::optional<json> { return score_body(m); }},
      {.name = "hard-delete",
       .method = HttpMethod::Delete,
       .path =
           [](const cli::Matches& m) {
             // The query repeats the reference as typed, percent-encoded because it may contain
             // "/" or characters with a meaning in a query.
             return "/api/pages/" + page_seg(m) +
                    "?hard=true&confirm=" + common::percent_encode(rest::required(m, "reference"));
           },
       .validate =
           [](const cli::Matches& m) {
             // The confirm parameter in the path is filled in with or without the flag, so this
             // refusal is the only part of the row that depends on --confirm.
             if (!m.flag("confirm")) throw zido::Error("refusing to hard-delete without --confirm");
           }},
      {.name = "crawl",
       .method = HttpMethod::Post,
       .path = [](const cli::Matches&) { return std::string("/api/admin/crawl"); },
       .body = empty_object},
      {.name = "health", .method = HttpMethod::Get, .path = [](const cli::Matches&) { return std::string("/api/admin/health"); }},
      {.name = "duplicate-slugs",
       .method = HttpMethod::Get,
       .path = [](const cli::Matches&) { return std::string("/api/admin/duplicate-slugs"); }},
      {.name = "owners-audit",
       .method = HttpMethod::Get,
       .path = [](const cli::Matches&) { return std::string("/api/admin/owners/audit"); }},
      {.name = "reindex",
       .method = HttpMethod::Post,
       // Only the last "/"-separated part names the page to reindex.
       .path =
           [](const cli::Matches& m) {
             const std::string reference = rest::required(m, "reference");
             // "ann/docs/guide" gives "guide", and a reference without a slash is used whole.
             // slug_seg differs: it keeps all that follows the first slash.
             auto slash = reference.rfind('/');
             std::string last = slash == std::string::npos ? reference : reference.substr(slash + 1);
             return "/api/admin/reindex/" + common::segment("slug", last);
           },
       .body = empty_object},
      {.name = "lint",
       .method = HttpMethod::Get,
       .path = [](const cli::Matches& m) { return "/api/pages/" + page_seg(m) + "/health"; }},
      {.name = "score-list",
       .method = HttpMethod::Get,
       .path =
           [](const cli::Matches& m) {
             return "/api/admin/score" +
                    common::join_query({rest::text_item(m, "sort", "sort"), rest::text_item(m, "filter", "filter")});
           },
       .pending = score_list_pending},
      {.name = "scoring",
       .path = [](const cli::Matches&) { return std::string("/api/admin/scoring"); },
       .body = [](const cli::Matches& m) -> std::optional<json> {
         // No --set means reading the configuration, so there is no body. method_of below makes
         // the same emptiness test, and the two must stay in step: PUT goes with weights, GET with
         // nothing.
         std::vector<std::string> set = m.all("set");
         if (set.empty()) return std::nullopt;
         return json{{"weights", scoring_weights(set)}};
       },
       .method_of = [](const cli::Matches& m) { return m.all("set").empty() ? HttpMethod::Get : HttpMethod::Put; }},
      {.name = "feature",
       .method = HttpMethod::Post,
       .path = [](const cli::Matches& m) { return "/api/pages/" + page_seg(m) + "/feature"; },
       .body = [](const cli::Matches& m) -> std::optional<json> {
         // With none of the flags the action is "boost", so --boost only spells out the default.
         const char* action = m.flag("clear") ? "clear" : m.flag("suppress") ? "suppress" : "boost";
         return json{{"action", action}};
       },
       .pending = feature_pending,
       .validate =
           [](const cli::Matches& m) {
             // Each flag counts as 0 or 1; a sum of 2 or 3 is refused, since the body has room for
             // one action and would otherwise silently favour clear, then suppress.
             int given = int(m.flag("boost")) + int(m.flag("suppress")) + int(m.flag("clear"));
             if (given > 1) throw zido::Error("pass only one of --boost / --suppress / --clear");
           }},
      {.name = "action-log",
       .method = HttpMethod::Get,
       .path =
           [](const cli::Matches& m) {
             // The parser gives --limit its default, so the limit is always sent.
             return "/api/admin/action-log" +
                    common::join_query(
                        {rest::number_item(m, "limit", "limit"), rest::text_item(m, "reference", "target")});
           }},
  };
  return rows;
}

}  // namespace

std::optional<double> finite_decimal(const std::string& text) {
  // The form is tested first because strtod alone also takes leading spaces, hexadecimal, "inf"
  // and "nan".
  if (!decimal_form(text)) return std::nullopt;
  // strtod reads the C locale's decimal point: the program never changes it.
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  // Overflow comes back from strtod as infinity, so "1e999" is refused here. A value too small for
  // a double yields a finite result and is accepted.
  if (end != begin + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

json scoring_weights(const std::vector<std::string>& entries) {
  json weights = json::object();
  for (const std::string& entry : entries) {
    // The first "=" splits the entry, so "a=b=c" has the key "a" and the value "b=c", which then
    // fails as a number.
    auto eq = entry.find('=');
    if (eq == std::string::npos) throw zido::Error("--set expects key=value, got '" + entry + "'");
    const std::string key = entry.substr(0, eq);
    const std::string value = entry.substr(eq + 1);
    // Whole numbers are tried first so that "3" is kept as the integer 3, while "3.0" becomes a
    // double. A repeated key keeps its last value: stars=3 then stars=5 leaves 5. One bad entry
    // throws and discards the weights gathered so far.
    if (auto whole = whole_number(value)) {
      weights[key] = *whole;
    } else if (auto real = finite_decimal(value)) {
      weights[key] = *real;
    } else if (decimal_form(value) || non_finite_word(value)) {
      throw zido::Error("weight '" + key + "' must be a finite number, got '" + value + "'");
    } else {
      throw zido::Error("weight '" + key + "' must be a number, got '" + value + "'");
    }
  }
  return weights;
}

void maintenance(std::optional<std::uint64_t> limit, client::ZidoClient& client, const std::string& path,
                 bool execute) {
  // Both parts stay empty unless asked for; --execute with --limit 20 gives execute=true and
  // limit=20.
  std::optional<std::string> run, cap;
  if (execute) run = "execute=true";
  if (limit) cap = "limit=" + std::to_string(*limit);
  client::Answer answer = client.send_raw(HttpMethod::Post, path + common::join_query({run, cap}), json::object());
  // send_raw returns an error status like any other answer, so it is checked here, before the
  // dry-run hint is added and the body printed.
  output::require_success(answer.status, answer.body);
  hints::Hints found;
  // Nothing in the request says "dry run": leaving out execute=true is what
  // makes it one.
  if (!execute) found.push_back(Hint::info("DRY_RUN", "this was a dry run; re-run with --execute to apply"));
  output::emit(answer.body, std::move(found));
}

cli::Command command() {
  cli::Command c;
  c.name = "admin";
  c.about = "Moderation, scoring, maintenance (superuser)";
  c.subcommand_required = true;

  cli::Arg adjust = cli::option("adjust", "adjust", "ADJUST", "Score delta; negative values suppress (e.g. --adjust -50)");
  adjust.required = true;
  // Negative scores start with a hyphen, which would otherwise look like another option.
  adjust.allow_hyphen_values = true;
  adjust.check = adjust_check;
  c.sub(cli::verb("score", "Adjust a page's manual score")
            .arg(reference_arg())
            .arg(adjust)
            .arg(cli::option("reason", "reason", "REASON")));
  c.sub(cli::verb("hard-delete", "Permanently delete a page (owner/admin)").arg(reference_arg()).arg(cli::flag("confirm", "confirm")));
  c.sub(cli::verb("crawl", "Run the health crawler"));
  c.sub(cli::verb("health", "Registry health metrics"));
  c.sub(cli::verb("duplicate-slugs", "Report cross-owner slug collisions"));
  c.sub(cli::verb("owners-audit", "Owner attribution audit"));
  c.sub(cli::verb("materialize-repos", "Backfill browsable repos for tarball-only pages (dry-run unless --execute)")
            .arg(cli::flag("execute", "execute"))
            .arg(limit_arg()));
  c.sub(cli::verb("reattribute-commits", "Re-attribute historical publish commits (dry-run unless --execute)")
            .arg(cli::flag("execute", "execute"))
            .arg(limit_arg()));
  c.sub(cli::verb("reindex", "Reindex a page from its repo").arg(reference_arg()));
  c.sub(cli::verb("lint", "Show a page's unresolved health issues").arg(reference_arg()));
  c.sub(cli::verb("score-list", "Sortable/filterable scoring dashboard")
            .arg(cli::option("sort", "sort", "SORT", "score (default) | adjustment | installs | stars"))
            .arg(cli::option("filter", "filter", "FILTER", "all (default) | boosted | suppressed | featured")));
  cli::Arg set = cli::option("set", "set", "KEY=VALUE", "Set weights, e.g. --set stars=3 installs=5 (shows the config if omitted)");
  // Lets one --set take several pairs; the scoring row reads them together through m.all("set").
  set.many = true;
  c.sub(cli::verb("scoring", "Show the scoring weight config, or set weights with --set k=v ... (admin)").arg(set));
  c.sub(cli::verb("feature", "Boost, suppress, or clear a page's feature flag (admin)")
            .arg(reference_arg())
            .arg(cli::flag("boost", "boost"))
            .arg(cli::flag("suppress", "suppress"))
            .arg(cli::flag("clear", "clear")));
  // The default is set on this copy only. The maintenance verbs have none, so leaving out --limit
  // there sends no limit.
  cli::Arg log_limit = limit_arg();
  log_limit.default_value = "50";
  c.sub(cli::verb("action-log", "Show the admin action log, optionally scoped to a page (admin)")
            .arg(cli::positional("reference", "REFERENCE", "Filter to a target page (owner/slug)", false))
            .arg(log_limit));
  return c;
}

void run(const cli::Matches& matches, client::ZidoClient& client) {
  // Checked before matches.verb() is called, which needs a chosen subcommand.
  if (!matches.sub) cli::missing_subcommand();
  const cli::Matches& m = matches.verb();
  // These two verbs are not in the table. Their names double as the last part of the endpoint, so
  // renaming one in command() changes the URL as well as this test.
  if (m.name == "materialize-repos" || m.name == "reattribute-commits") {
    std::optional<std::uint64_t> limit;
    if (auto v = m.value("limit")) limit = std::stoull(*v);
    return maintenance(limit, client, "/api/admin/" + m.name, m.flag("execute"));
  }
  // A false result means no row has this name, as when a verb was added to command() but not to
  // table().
  if (!rest::run(table(), m, client)) cli::unrecognized_subcommand(m.name);
}

}  // namespace commands::admin
