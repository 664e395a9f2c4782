#pragma once
// Images for issue and pull-request texts: the file is uploaded as an
// attachment of a page, and a Markdown image link to it is added to the text
// before the text itself is sent.

#include <optional>
#include <string>

#include "client/client.hpp"

namespace commands::attach {

// The page (owner/slug) that receives the attachment: `page` unchanged when
// given; otherwise the page.owner and page.slug of the item's view at
// `view_path` (already encoded). `noun` names the item in the error when the
// view does not expose its page. A non-2xx view answer ends the process.
std::string page_for_image(const std::optional<std::string>& page, client::ZidoClient& client,
                           const std::string& view_path, const std::string& noun);

// Uploads the image to "/api/pages/{segment}/attachments" and returns `text`
// with the image link added (the link alone when the text is absent or blank).
// `segment` is inserted unchanged. A non-2xx upload answer ends the process.
std::string embed_image(const std::optional<std::string>& text, client::ZidoClient& client,
                        const std::string& segment, const std::string& image_path);

// The content type for an image path, from its extension; nothing when unknown.
std::optional<std::string> mime_for(const std::string& path);

// The final component of the path, or "image" when it has none ("", "/", "..").
std::string file_name_for(const std::string& path);

// The final component without its extension, or "image" when it has none.
std::string alt_text_for(const std::string& path);

// "![alt](url)" with the characters that would end either part early escaped.
std::string markdown_image(const std::string& alt, const std::string& url);

}  // namespace commands::attach
