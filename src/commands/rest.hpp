#pragma once
// The request-and-print layer: verbs that are one request and one printed
// answer are rows of a table, read by one runner.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "client/client.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace commands::rest {

using json = nlohmann::ordered_json;

// Which 405 answers also count as "not live yet" for a verb that applies the
// pending-endpoint rule (a 404 without "code" always does).
enum class Pending405 { No, WithoutCode, Any };

struct Verb {
  std::string name;  // the verb as typed
  client::HttpMethod method = client::HttpMethod::Get;
  // Request path (already encoded), from the verb's matches.
  std::function<std::string(const cli::Matches&)> path;
  // Request body; nullopt sends none.
  std::function<std::optional<json>(const cli::Matches&)> body = {};
  // Set for verbs that apply the pending-endpoint rule.
  std::function<output::Pending(const cli::Matches&)> pending = {};
  Pending405 pending_405 = Pending405::No;
  // Checks that run before any request (e.g. finite numbers); throw zido::Error
  // or end the process with a usage error.
  std::function<void(const cli::Matches&)> validate = {};
  // When set, chooses the method from the matches instead of `method` (e.g.
  // DELETE instead of POST with --remove).
  std::function<client::HttpMethod(const cli::Matches&)> method_of = {};
  // The verb's own hints for a 2xx answer, given the matches and the answer
  // body; `output::emit` still adds the hints the body carries.
  std::function<hints::Hints(const cli::Matches&, const json&)> hints = {};
};

// Finds the row named like `verb.name` and runs it; false when no row matches
// (the caller then runs its hand-written verbs).
bool run(const std::vector<Verb>& table, const cli::Matches& verb, client::ZidoClient& client);

// Runs one row.
void run_verb(const Verb& row, const cli::Matches& verb, client::ZidoClient& client);

// True when the answer counts as "not live yet" under `mode`.
bool pending_applies(std::uint16_t status, const json& body, Pending405 mode);

// GET `path` without a body, then `output::finish`. Transport failures are
// thrown unchanged.
void emit_get(client::ZidoClient& client, const std::string& path);

// A value the parser has made required; its absence is a usage error (exit 2)
// naming the argument, never a request with a hole in it.
std::string required(const cli::Matches& verb, const std::string& id);

// "key=N" for an unsigned number option that was given, with N in plain
// decimal whatever the spelling typed ("007" is sent as 7).
std::optional<std::string> number_item(const cli::Matches& verb, const std::string& id, const std::string& key);

// "key=V" for a text option that was given, with V percent-encoded.
std::optional<std::string> text_item(const cli::Matches& verb, const std::string& id, const std::string& key);

// The registry's full-text search, shared by `pkg search` and `discover
// search`: "/api/search?q=..", then type, sort and limit where given. The q
// item is always sent, also for an empty query.
std::string search_path(const cli::Matches& verb);

}  // namespace commands::rest
