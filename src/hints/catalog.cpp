/*
 * Turns the hint fields of a server's reply into a list of Hint values. from_success_body_with
 * takes the code at the top level first and then the "hints" array; both paths ask
 * from_success_code for local wording and, for a code it does not know, build a plain hint from
 * the reply's own fields. The page reference, when given, completes the suggested commands. Absent
 * fields fall back to defaults.
 */
#include "hints/catalog.hpp"

#include "core/json_fields.hpp"

namespace hints::catalog {

namespace fields = core::fields;

namespace {

using fields::get;

// Fills the page's place in a suggested command when the caller has no reference.
const char* const PLACEHOLDER = "<owner>/<slug>";

std::string first_text(const json* data, std::initializer_list<const char*> keys, const char* fallback) {
  // The keys are tried in order of preference, and the first that yields text wins.
  for (const char* key : keys)
    if (auto t = fields::text(data, key)) return *t;
  return fallback;
}

HintLevel item_level(const json& item) {
  // A missing level is an empty optional, which equals none of these strings and so ends as Info,
  // as does an unknown level.
  auto level = fields::text(&item, "level");
  if (level == "warn" || level == "warning") return HintLevel::Warn;
  if (level == "error") return HintLevel::Error;
  return HintLevel::Info;
}

}  // namespace

std::optional<std::string> scalar(const json* value) { return fields::scalar_text(value); }

// nullopt means that the code has no wording here, and the caller then decides what to show.
std::optional<Hint> from_success_code(const std::string& code, const json* data,
                                      const std::optional<std::string>& server_message,
                                      const std::optional<std::string>& reference) {
  std::string ref = reference.value_or(PLACEHOLDER);

  if (code == "REPO_NOT_MATERIALIZED")
    return Hint::warn(code, server_message.value_or(
                                "published, but the browsable page repo (Files tab) did not build -- the "
                                "release and install tarball are fine, but source won't render on the page"))
        .with_action("re-publish to rebuild the page repo; if it keeps failing, tell the wiki maintainers")
        .with_cmd("varu-wiki pkg publish");

  if (code == "BREADCRUMBS_AVAILABLE") {
    // A count of 3 gives "3 approved breadcrumb(s) ..."; without a usable count, the sentence has
    // no number.
    auto count = fields::non_negative_integer(get(data, "count"));
    return Hint::info(code, count ? std::to_string(*count) + " approved breadcrumb(s) point to related pages here"
                                  : "this page has approved breadcrumbs to related pages")
        .with_action("see what others linked here")
        .with_cmd("varu-wiki breadcrumb list " + ref);
  }

  if (code == "DISCOVERY_PREVIEW") {
    auto rank = scalar(get(data, "your_rank"));
    auto results = scalar(get(data, "results_returned"));
    std::string message;
    // Both numbers are needed: rank 2 of 14 reads "you rank #2 among 14 results". With either one
    // absent, the server's message is used, then the fixed text.
    if (rank && results)
      message = "discovery preview: you rank #" + *rank + " among " + *results + " results for your triggers";
    else
      message = server_message.value_or("discovery preview for your triggers");
    Hint h = Hint::info(code, std::move(message))
                 .with_action("drop generic triggers that collide; lean into the unique wins where you rank #1");
    if (data != nullptr) h.data = *data;
    return h;
  }

  if (code == "README_SHADOWED") {
    // With no data, the warning says that readme.html is what renders and that the README.md
    // change will not be visible.
    std::string edited = first_text(data, {"file", "edited"}, "README.md");
    std::string rendered = first_text(data, {"rendered_by", "render_path", "rendered"}, "readme.html");
    return Hint::warn(code, rendered + " is what renders on the page, so your " + edited +
                                " change will not be visible")
        .with_action("edit " + rendered + ", or delete it to fall back to " + edited)
        .with_cmd("varu-wiki repo show " + ref + " " + rendered);
  }

  return std::nullopt;
}

Hints from_hints_array(const json& body, const std::optional<std::string>& reference) {
  Hints out;
  const json* items = get(body, "hints");
  if (items == nullptr || !items->is_array()) return out;
  for (const json& item : *items) {
    auto code = fields::text(&item, "code");
    std::optional<std::string> message;
    // A message that is present but not a string becomes empty text, and "hint" is then not
    // consulted.
    if (const json* m = get(item, "message")) message = m->is_string() ? m->get<std::string>() : std::string();
    else message = fields::text(&item, "hint");
    const json* data = get(item, "data");

    if (code) {
      // For a known code the item's own level, action and cmd are dropped in favour of the local
      // ones.
      if (auto known = from_success_code(*code, data, message, reference)) {
        out.push_back(std::move(*known));
        continue;
      }
    }
    Hint h = Hint::make(item_level(item), code.value_or("SERVER_HINT"), message.value_or(""));
    if (auto action = fields::text(&item, "action")) h.action = *action;
    if (auto cmd = fields::text(&item, "cmd")) h.cmd = *cmd;
    if (data != nullptr) h.data = *data;
    out.push_back(std::move(h));
  }
  return out;
}

Hints from_success_body_with(const json& body, const std::optional<std::string>& reference) {
  Hints out;
  if (auto code = fields::text(&body, "code")) {
    auto hint = fields::text(&body, "hint");
    if (auto known = from_success_code(*code, get(body, "data"), hint, reference))
      out.push_back(std::move(*known));
    else if (hint)
      out.push_back(Hint::info(*code, *hint));
  }
  // The array's hints follow the top-level one, and a code found in both places appears twice.
  Hints array = from_hints_array(body, reference);
  out.insert(out.end(), std::make_move_iterator(array.begin()), std::make_move_iterator(array.end()));
  return out;
}

}  // namespace hints::catalog
