/*
 * Sets, lists and removes the secrets of a page. `run` sends list and rm through the request
 * table, while `set` is handled apart: its value may come from standard input, and its printed
 * result is built anew from the name and two fields of the answer. All three verbs start from the
 * path that `secrets_path` builds.
 */
#include "commands/secret.hpp"

#include <cerrno>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands/common.hpp"
#include "commands/rest.hpp"
#include "core/text.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::secret {

using json = nlohmann::ordered_json;
using client::HttpMethod;
using hints::Hint;

namespace {

std::string read_stdin_value() {
  return zido::with_context("reading secret value from stdin", [] {
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        // A signal arrived before any byte was read, so nothing is lost by reading again.
        if (errno == EINTR) continue;
        throw zido::os_error(errno);
      }
      text.append(buf, static_cast<size_t>(n));
    }
    // Checked on the whole text, because a multibyte character may be split between two reads of
    // the buffer.
    if (!core::text::is_valid_utf8(text)) throw zido::Error("stream did not contain valid UTF-8");
    return trim_line_endings(std::move(text));
  });
}

std::string secrets_path(const cli::Matches& m) {
  return "/api/pages/" + common::page_segment(m.required("reference")) + "/secrets";
}

void set(const cli::Matches& m, client::ZidoClient& client) {
  std::string path = secrets_path(m);
  std::string name = m.required("name");
  std::optional<std::string> given = m.value("value");
  // Only a piped value loses its trailing line endings; one given as an option is sent unchanged.
  std::string value = given ? *given : read_stdin_value();

  client::Answer answer = client.send_raw(HttpMethod::Post, path, json{{"name", name}, {"value", value}});
  output::require_success(answer.status, answer.body);

  // Only a JSON true counts as updated: an answer with "updated": 1 is reported as "set". The
  // count is passed on with whatever type it has, or as null when absent.
  bool updated = false;
  json count = nullptr;
  if (answer.body.is_object()) {
    auto u = answer.body.find("updated");
    updated = u != answer.body.end() && u->is_boolean() && u->get<bool>();
    auto c = answer.body.find("count");
    if (c != answer.body.end()) count = *c;
  }
  output::emit(json{{"ok", true}, {"name", name}, {"updated", updated}, {"count", count}},
               {Hint::info("SECRET_SET",
                           "secret '" + name + "' " + (updated ? "updated" : "set") + " (value not echoed)")});
}

const std::vector<rest::Verb>& table() {
  static const std::vector<rest::Verb> rows = {
      {.name = "list", .method = HttpMethod::Get, .path = secrets_path},
      {.name = "rm",
       .method = HttpMethod::Delete,
       .path = [](const cli::Matches& m) { return secrets_path(m) + "/" + common::segment("secret name", m.required("name")); }},
  };
  return rows;
}

}  // namespace

// "ab\r\n\n" becomes "ab", and a text of line endings alone becomes empty. The emptiness test must
// come first, as `back()` on an empty string is undefined.
std::string trim_line_endings(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void run(const cli::Matches& matches, client::ZidoClient& client) {
  const cli::Matches& v = matches.verb();
  if (v.name == "set") {
    set(v, client);
    return;
  }
  if (!rest::run(table(), v, client)) cli::unrecognized_subcommand(v.name);
}

}  // namespace commands::secret
