#include "commands/api.hpp"

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::api {

using json = nlohmann::ordered_json;

void run(const cli::Matches& matches, client::ZidoClient& client) {
  std::string method = matches.value_or("method", "GET");
  std::string path = matches.required("path");
  std::optional<json> body;
  if (std::optional<std::string> text = matches.value("body")) {
    body = zido::with_context("--body must be valid JSON", [&] { return core::json_read::parse(*text); });
  }
  // The path goes out as typed; the client refuses one that cannot (after
  // the method).
  client::Answer answer = client.request_raw(method, path, body);
  output::finish(answer.status, answer.body);
}

}  // namespace commands::api
