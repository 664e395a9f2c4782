#include "commands/attach.hpp"

#include <memory>

#include "core/segment.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::attach {

using json = nlohmann::ordered_json;

namespace {

// The last component of the path the way a path library sees it: trailing
// slashes and "." components do not count; "", "/", "." and a final ".."
// give none that can stand as a file name.
std::optional<std::string> final_component(std::string p) {
  while (true) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.ends_with("/.")) {
      p.resize(p.size() - 2);
      continue;
    }
    break;
  }
  auto slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  // The name goes on as the uploaded file's name: it must be one plain one.
  if (core::segment::problem(last)) return std::nullopt;
  return last;
}

// Backslash-escapes what would close the link's text or address early (or
// turn a following character into an escape).
std::string escape_markdown(const std::string& text, bool flatten_lines) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == '(' || c == ')') out += '\\';
    // A line break inside the alternative text would break the link apart.
    if (flatten_lines && (c == '\r' || c == '\n')) c = ' ';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> mime_for(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = core::text::ascii_lower(dot == std::string::npos ? path : path.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

std::string file_name_for(const std::string& path) { return final_component(path).value_or("image"); }

std::string alt_text_for(const std::string& path) {
  std::optional<std::string> name = final_component(path);
  if (!name) return "image";
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return *name;
  return name->substr(0, dot);
}

std::string markdown_image(const std::string& alt, const std::string& url) {
  return "![" + escape_markdown(alt, true) + "](" + escape_markdown(url, false) + ")";
}

std::string page_for_image(const std::optional<std::string>& page, client::ZidoClient& client,
                           const std::string& view_path, const std::string& noun) {
  if (page) return *page;
  client::Answer view = client.send_raw(client::HttpMethod::Get, view_path);
  output::require_success(view.status, view.body);
  const json* p = core::fields::get(view.body, "page");
  const json* owner = p ? core::fields::get(*p, "owner") : nullptr;
  const json* slug = p ? core::fields::get(*p, "slug") : nullptr;
  if (!owner || !slug || !owner->is_string() || !slug->is_string())
    throw zido::Error("--image needs the page for this " + noun +
                      ": pass --page <owner>/<slug> (its view does not expose the page)");
  return owner->get<std::string>() + "/" + slug->get<std::string>();
}

std::string embed_image(const std::optional<std::string>& text, client::ZidoClient& client,
                        const std::string& segment, const std::string& image_path) {
  // Opened (and a pipe drained) before anything is sent, so a file that
  // cannot be read stops the command with nothing uploaded.
  auto source = std::make_shared<core::fsutil::InputFile>(image_path, "reading image " + image_path);

  // The client hands the file name to curl, which writes quotes, CR and LF in
  // it as %22, %0D and %0A in the part header, so a hostile name cannot end
  // the header early.
  client::MultipartForm form;
  form.add(client::Part::file("file", file_name_for(image_path), source, mime_for(image_path)));
  client::Answer answer = client.post_multipart("/api/pages/" + segment + "/attachments", form);
  output::require_success(answer.status, answer.body);

  const json* url = core::fields::get(answer.body, "url");
  if (!url || !url->is_string()) throw zido::Error("attachment upload succeeded but returned no url");
  std::string link = markdown_image(alt_text_for(image_path), url->get<std::string>());

  if (!text || core::text::trim(*text).empty()) return link;
  return *text + "\n\n" + link;
}

}  // namespace commands::attach
