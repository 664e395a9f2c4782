// The `pkg` verbs that change package metadata on the registry: vouch,
// dist-tag, deprecate and notes. One request each; only `notes` may read a
// local file.
#include "client/client.hpp"
#include "commands/common.hpp"
#include "commands/pkg/author.hpp"
#include "commands/rest.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::pkg::manage {

namespace {

using json = nlohmann::ordered_json;
using client::HttpMethod;
using commands::common::page_segment;
using commands::common::parse_slug_spec;
using commands::common::percent_encode;

// Only the slug of the reference is used, so a version typed after it does not reach the path.
std::string vouch_path(const cli::Matches& m) {
  return "/api/packages/" + page_segment(parse_slug_spec(m.required("reference")).slug) + "/vouch";
}

// The row is built on the first call and lives until the program ends, so the returned reference
// stays good. Its lambdas capture nothing and read everything from the matches they are handed,
// which lets one row serve both vouching and retracting.
const rest::Verb& vouch_row() {
  static const rest::Verb row{
      .name = "vouch",
      .method = HttpMethod::Post,
      .path = vouch_path,
      .body = [](const cli::Matches& m) -> std::optional<json> {
        // Must test the same flag as method_of below: a retraction is a DELETE with no body, a
        // vouch a POST with an empty object.
        if (m.flag("remove")) return std::nullopt;
        return json::object();
      },
      .method_of = [](const cli::Matches& m) { return m.flag("remove") ? HttpMethod::Delete : HttpMethod::Post; },
      .hints = [](const cli::Matches& m, const json& body) -> hints::Hints {
        std::string slug = parse_slug_spec(m.required("reference")).slug;
        return {hints::Hint::info("VOUCHED", vouch_message(slug, m.flag("remove"), body))};
      }};
  return row;
}

// A version (or range) and a tag go into the path as one segment each; an empty,
// "." or ".." one would address another route.
std::string version_segment(const std::string& version) { return commands::common::segment("version", version); }
std::string tag_segment(const std::string& tag) { return commands::common::segment("tag", tag); }

// "add" and "rm" each return from their own branch; whatever else the verb is named falls through
// to the listing at the end, so a new one needs its branch before that.
void dist_tag(const cli::Matches& level, client::ZidoClient& client) {
  const cli::Matches& sub = level.verb();
  const std::string reference = sub.required("reference");
  if (sub.name == "add") {
    const std::string tag = sub.required("tag");
    // Tested on the raw text before anything is parsed or sent, so a reference naming no version
    // ends here with the tags untouched.
    if (reference.find('@') == std::string::npos)
      throw zido::Error("dist-tag add requires an explicit version: <owner>/<slug>@<version>");
    auto spec = parse_slug_spec(reference);
    json body = json::object();
    body["version"] = spec.spec;
    json answer = client.put("/api/packages/" + page_segment(spec.slug) + "/dist-tags/" + tag_segment(tag), body);
    json data = json::object();
    data["tagged"] = spec.slug + "@" + spec.spec;
    data["tag"] = tag;
    data["response"] = answer;
    output::emit(data);
    return;
  }
  if (sub.name == "rm") {
    const std::string tag = sub.required("tag");
    // Unlike in "add", the reference is passed on whole, without parse_slug_spec; the listing
    // below does the same.
    json answer =
        client.send(HttpMethod::Delete, "/api/packages/" + page_segment(reference) + "/dist-tags/" + tag_segment(tag));
    json data = json::object();
    data["removed_tag"] = tag;
    data["from"] = reference;
    data["response"] = answer;
    output::emit(data);
    return;
  }
  output::emit(client.get("/api/packages/" + page_segment(reference) + "/dist-tags"));
}

// PUT on one version's own resource ("deprecate", "notes"): the answer body.
json put_on_version(client::ZidoClient& client, const commands::common::SlugSpec& spec, const std::string& what,
                    const json& body) {
  // `what` enters the path as it is, without the segment helpers, so callers must pass a fixed
  // word and not user input.
  return client.put("/api/packages/" + page_segment(spec.slug) + "/" + version_segment(spec.spec) + "/" + what, body);
}

// An empty message is what lifts a deprecation. The words "use" and "v2" become "use v2"; no
// words, or only blanks, trim to "", which is still sent, and the result then reads
// "un-deprecated".
void deprecate(const std::string& reference, const std::vector<std::string>& words, client::ZidoClient& client) {
  const std::string message = core::fields::trim_unicode(core::fields::join(words, " "));
  if (reference.find('@') == std::string::npos)
    throw zido::Error("deprecate requires an explicit version: <owner>/<slug>@<version>");
  auto spec = parse_slug_spec(reference);
  // The nested braces give an object with one member, since nlohmann turns a list of pairs that
  // start with a string into an object.
  json answer = put_on_version(client, spec, "deprecate", json{{"message", message}});
  std::string result = (message.empty() ? "un-deprecated " : "deprecated ") + spec.slug + "@" + spec.spec;
  json data = json::object();
  data["result"] = result;
  data["response"] = answer;
  output::emit(data, {hints::Hint::info("OK", result)});
}

// The file wins when both sources are given. Presence is tested, not content, so an empty message
// is sent as empty notes, while having neither throws before any request.
void notes(const std::string& reference, const std::optional<std::string>& message,
           const std::optional<std::string>& file, client::ZidoClient& client) {
  std::string text;
  if (file) {
    text = read_notes_file(*file);
  } else if (message) {
    text = *message;
  } else {
    throw zido::Error("provide --message \"...\" or --file notes.md");
  }
  auto spec = parse_slug_spec(reference);
  json answer = put_on_version(client, spec, "notes", json{{"notes", text}});
  json data = json::object();
  data["updated"] = spec.slug + "@" + spec.spec;
  data["response"] = answer;
  output::emit(data);
}

}  // namespace

// The answer outranks the flag: a boolean "vouched" in it decides the wording, and `remove` counts
// only when there is none. With count 3 and vouched true, acme/tool gives "vouched for acme/tool
// (3 total)"; without a usable count the suffix is left out.
std::string vouch_message(const std::string& slug, bool remove, const json& answer) {
  std::string suffix;
  if (auto n = core::fields::non_negative_integer(core::fields::get(answer, "count")))
    suffix = " (" + std::to_string(*n) + " total)";
  bool vouched = !remove;
  if (const json* v = core::fields::get(answer, "vouched"); v && v->is_boolean()) vouched = v->get<bool>();
  return vouched ? "vouched for " + slug + suffix : "retracted your vouch from " + slug + suffix;
}

std::string read_notes_file(const std::string& path) {
  std::string text;
  try {
    text = core::fsutil::read_user_file(path, "reading " + path);
  } catch (const zido::Error& e) {
    // Thrown anew with the full display text as its message, so only that text goes on to the
    // caller.
    throw zido::Error(e.display());
  }
  // The text becomes a JSON string, which has to be UTF-8; other bytes are refused here, before a
  // request is made.
  if (!core::text::is_valid_utf8(text))
    throw zido::Error("reading " + path + ": stream did not contain valid UTF-8");
  return text;
}

}  // namespace commands::pkg::manage

namespace commands::pkg::author {

void vouch(const cli::Matches& verb, client::ZidoClient& client) {
  rest::run_verb(manage::vouch_row(), verb, client);
}
void dist_tag(const cli::Matches& verb, client::ZidoClient& client) { manage::dist_tag(verb, client); }
// The message arrives as a list of words, so it need not be quoted on the command line; the inner
// function joins them.
void deprecate(const cli::Matches& verb, client::ZidoClient& client) {
  manage::deprecate(verb.required("reference"), verb.all("message"), client);
}
// Both sources are passed as optionals, which keeps an option that was not given apart from one
// given empty.
void notes(const cli::Matches& verb, client::ZidoClient& client) {
  manage::notes(verb.required("reference"), verb.value("message"), verb.value("file"), client);
}

}  // namespace commands::pkg::author
