#pragma once
// Where every command's result reaches the user: the envelope, its stream and
// the exit status, the JSON-mode flag, `finish` and the pending-endpoint rule.
//
// Every result goes out through here, printed as it is made (a value of any
// size or shape costs the same small memory to print). A result that cannot
// be written whole is an error: a write or the final flush of standard
// output that fails ends the process with status 1 and says so on standard
// error; one of standard error ends it with status 1 alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hints/hint.hpp"
#include "util/error.hpp"

namespace output {

using json = nlohmann::ordered_json;
using hints::Hint;
using hints::Hints;

// Set once at start-up, before any other thread exists; read-only afterwards.
extern bool JSON_MODE;

// Prints one envelope {status, data, hints}; does not end the process.
void print_envelope(const std::string& status, const json& data, const Hints& hints, bool to_stderr);

// A result's text exactly as given (a stored file, a summary line, help),
// on standard output or standard error.
void print_text(std::string_view text, bool to_stderr = false);

// Each hint's line for people on standard error, as the human envelope
// prints them, for a command that prints its own summary line.
void print_human_hints(const Hints& hints);

// Adds the hints the body carries after the caller's (caller wins), prints "ok".
void emit(const json& data, Hints hints = {});

// Prints status "error" with exactly these hints on stderr and exits 1.
[[noreturn]] void fail(const json& data, Hints hints = {});

// Whether a registry answer's status is in 200..=299.
inline bool is_success(std::uint16_t http_status) { return http_status >= 200 && http_status <= 299; }

// Error envelope for a registry answer outside 200..=299; exits 1.
[[noreturn]] void emit_error(std::uint16_t http_status, const json& body);

// Returns when the answer is a success; otherwise emit_error.
inline void require_success(std::uint16_t http_status, const json& body) {
  if (!is_success(http_status)) emit_error(http_status, body);
}

// The hints for a failed registry answer.
Hints error_hints(std::uint16_t http_status, const json& body);

// Error envelope for an error that ended a command; exits 1.
[[noreturn]] void print_error_and_exit(const zido::Error& error);

// Merges `second` after `first`, dropping hints whose code `first` already uses.
Hints merge_by_code(Hints first, Hints second);

// The standard ending of a command with one registry answer.
void finish(std::uint16_t status, const json& body);

// What a verb names when the registry has not deployed its endpoint yet.
struct Pending {
  json data;                         // what was asked, e.g. {"endpoint": ...}
  std::string message;
  std::string action;
  std::optional<std::string> cmd;
};

// True when a 404 answer has no "code" key at all (a body that is not an
// object, or an object without "code").
bool not_live_yet(std::uint16_t status, const json& body);

// Prints the "unavailable" envelope with the ENDPOINT_NOT_YET_AVAILABLE hint.
void print_pending(const Pending& pending);

// The pending-endpoint rule with the usual 404 test, then `finish`:
// prints "unavailable" and returns when the endpoint is not live yet.
void finish_or_pending(std::uint16_t status, const json& body, const Pending& pending);

// A result composed before the moment it may be printed (an install's,
// before its records are committed, after which nothing may fail for want
// of memory): while compose() runs, what the printing functions print is
// kept instead of written. write() then sends it out asking for no memory;
// one never written is dropped. Once one is written, memory running out
// as the process winds down ends it with status 0 (out_of_memory).
class HeldResult {
 public:
  HeldResult() = default;
  HeldResult(const HeldResult&) = delete;
  HeldResult& operator=(const HeldResult&) = delete;
  void compose(const std::function<void()>& print);
  void write() noexcept;

 private:
  friend class HeldSink;
  std::string out_, err_;
};

// Flushes both streams and ends the process at once, without running static
// destructors under a still-running background thread. Standard output that
// cannot be flushed (or closed) turns a status of 0 into an error.
[[noreturn]] void exit_now(int status);

// Ends the process with status 1 and a short error on standard error
// ("out of memory", as an envelope in JSON mode), asking for no memory:
// the text is written out beforehand.
[[noreturn]] void out_of_memory() noexcept;

// Makes memory that runs out where no failure can travel up (a destructor,
// a function that may not throw, another thread) end the process as
// out_of_memory does, rather than with an abort. Any other fault that ends
// the process keeps the library's report and abort.
void end_on_memory_failure_anywhere();

}  // namespace output
