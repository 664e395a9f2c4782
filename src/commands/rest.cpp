#include "commands/rest.hpp"

namespace commands::rest {

bool pending_applies(std::uint16_t status, const json& body, Pending405 mode) {
  bool has_code = body.is_object() && body.contains("code");
  if (status == 404) return !has_code;
  if (status == 405) {
    if (mode == Pending405::Any) return true;
    if (mode == Pending405::WithoutCode) return !has_code;
  }
  return false;
}

void run_verb(const Verb& row, const cli::Matches& verb, client::ZidoClient& client) {
  if (row.validate) row.validate(verb);
  std::string path = row.path(verb);
  std::optional<json> body = row.body ? row.body(verb) : std::nullopt;
  client::Answer answer = client.send_raw(row.method, path, body);
  if (row.pending && pending_applies(answer.status, answer.body, row.pending_405)) {
    output::print_pending(row.pending(verb));
    return;
  }
  output::finish(answer.status, answer.body);
}

bool run(const std::vector<Verb>& table, const cli::Matches& verb, client::ZidoClient& client) {
  for (const Verb& row : table) {
    if (row.name == verb.name) {
      run_verb(row, verb, client);
      return true;
    }
  }
  return false;
}

}  // namespace commands::rest
