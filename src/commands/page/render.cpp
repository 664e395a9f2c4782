// Page render: probe the site's no-chrome render route for one file and
// report its public address. A 404 is told apart from a missing file by a
// second probe on the page's file API.
#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::page {

void render(client::ZidoClient& client, const std::string& reference, const std::string& path) {
  if (!common::split_ref(reference).owner)
    throw zido::Error("page render needs an owner-qualified page: varu-wiki page render <owner>/<slug> <file>");
  const std::string seg = common::page_segment(reference);
  const std::string file = common::file_address("file path", path);
  const std::string route = "/" + seg + "/render/" + file;

  // Only the size of the page is reported, so it is counted as it arrives
  // rather than held: a render of any length costs no memory.
  std::uint64_t bytes = 0;
  const std::uint16_t status = client.get_stream(route, [&](const char*, std::size_t len) {
    bytes += len;
    return true;
  });
  if (output::is_success(status)) {
    json data = json::object();
    data["render_url"] = client.base_url() + route;
    data["path"] = path;
    data["bytes"] = bytes;
    data["status"] = "live";
    output::emit(data);
    return;
  }
  if (status != 404)
    throw zido::Error("render " + reference + " " + path + " returned HTTP " + std::to_string(status));

  // A transport failure of the probe says nothing about the file, so it is
  // the verb's error rather than a "not found". Only the status counts: the
  // file goes by unkept, whatever its size.
  const std::uint16_t probe_status =
      client.get_stream("/api/pages/" + seg + "/files/" + file, [](const char*, std::size_t) { return true; });
  if (output::is_success(probe_status)) {
    output::print_pending(output::Pending{
        json{{"endpoint", route}},
        "the no-chrome render route (GET /:owner/:slug/render/:path) is not live on this registry yet",
        "the file is reachable via the wiki UI; the clean render URL lights up when the route ships", std::nullopt});
    return;
  }
  json data = json::object();
  data["reference"] = reference;
  data["path"] = path;
  data["http_status"] = probe_status;
  output::fail(data, {hints::Hint::warn("RENDER_NOT_FOUND", "render 404: '" + path +
                                                               "' was not found, or its source is private and not "
                                                               "readable by you")
                          .with_action("check the path; rendering a private-source page's source files needs read "
                                       "access")});
}

}  // namespace commands::page
