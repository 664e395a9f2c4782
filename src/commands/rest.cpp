/*
 * Turns a table row into one HTTP exchange and one printed result. `run` takes the first row whose
 * name matches, and `run_verb` calls the row's functions in a fixed order: validate, method, path,
 * body. The answer then leaves by one of three ways: the pending notice, the row's own hints, or
 * `output::finish`. The query builders return nullopt for an option that was not given, and
 * `join_query` takes such gaps as they are.
 */
#include "commands/rest.hpp"

#include "commands/common.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"

namespace commands::rest {

bool pending_applies(std::uint16_t status, const json& body, Pending405 mode) {
  if (output::not_live_yet(status, body)) return true;
  if (status != 405) return false;
  // A 405 whose body has a "code" gives true under Any but false under WithoutCode; under No,
  // every 405 gives false here.
  return mode == Pending405::Any || (mode == Pending405::WithoutCode && !core::fields::get(body, "code"));
}

void run_verb(const Verb& row, const cli::Matches& verb, client::ZidoClient& client) {
  if (row.validate) row.validate(verb);
  client::HttpMethod method = row.method_of ? row.method_of(verb) : row.method;
  std::string path = row.path(verb);
  std::optional<json> body = row.body ? row.body(verb) : std::nullopt;
  client::Answer answer = client.send_raw(method, path, body);
  // Tested before the success and error paths, since a pending answer would otherwise be printed
  // as a failure by `output::finish`.
  if (row.pending && pending_applies(answer.status, answer.body, row.pending_405)) {
    output::print_pending(row.pending(verb));
    return;
  }
  if (row.hints && output::is_success(answer.status)) {
    output::emit(answer.body, row.hints(verb, answer.body));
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

void emit_get(client::ZidoClient& client, const std::string& path) {
  client::Answer answer = client.send_raw(client::HttpMethod::Get, path);
  output::finish(answer.status, answer.body);
}

std::string required(const cli::Matches& verb, const std::string& id) {
  std::optional<std::string> v = verb.value(id);
  // The dereference below relies on this call not returning, as reading an empty optional is
  // undefined.
  if (!v) cli::usage_error("the following required argument was not provided: " + id);
  return *v;
}

std::optional<std::string> number_item(const cli::Matches& verb, const std::string& id, const std::string& key) {
  std::optional<std::string> v = verb.value(id);
  if (!v) return std::nullopt;
  // The parser admits only digits that fit 64 bits.
  return key + "=" + std::to_string(std::stoull(*v));
}

std::optional<std::string> text_item(const cli::Matches& verb, const std::string& id, const std::string& key) {
  std::optional<std::string> v = verb.value(id);
  if (!v) return std::nullopt;
  return key + "=" + common::percent_encode(*v);
}

std::string search_path(const cli::Matches& verb) {
  return "/api/search" + common::join_query({"q=" + common::percent_encode(required(verb, "query")),
                                             text_item(verb, "type_filter", "type"), text_item(verb, "sort", "sort"),
                                             number_item(verb, "limit", "limit")});
}

}  // namespace commands::rest
