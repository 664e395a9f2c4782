#include "output/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <new>
#include <string_view>

#include "core/json_fields.hpp"
#include "core/json_write.hpp"
#include "hints/catalog.hpp"
#include "hints/error_map.hpp"

namespace output {

bool JSON_MODE = false;

namespace {

namespace json_write = core::json_write;

// The out-of-memory error as print_error_and_exit would print it, written
// out beforehand: once memory has run out, nothing more may be asked of it.
constexpr std::string_view OUT_OF_MEMORY_ENVELOPE =
    "{\n  \"status\": \"error\",\n  \"data\": {\n    \"error\": \"out of memory\"\n  }\n}\n";
constexpr std::string_view OUT_OF_MEMORY_DATA = "{\n  \"error\": \"out of memory\"\n}\n";

// Writes all of `bytes`; 0, or the errno of the write that failed. A stream
// left non-blocking by whoever started the program is waited on, not failed.
int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

// A result that did not reach its stream is no result. When standard output
// failed, standard error says so; when standard error itself failed, the
// exit status is all that is left to say it.
[[noreturn]] void write_failed(bool to_stderr, int err) {
  if (to_stderr) exit_now(1);
  print_error_and_exit(zido::os_error(err, "could not write the result to standard output"));
}

// Anything but memory running out, which has its own ending: the text is
// made from what is at hand and written directly, so that a fault of the
// printer cannot come round again.
[[noreturn]] void unprintable(const char* cause) {
  const json data = {{"error", std::string("could not print the result: ") + cause}};
  std::string text = json_write::text(JSON_MODE ? json{{"status", "error"}, {"data", data}} : data,
                                      json_write::PRETTY) +
                     "\n";
  (void)write_all(STDERR_FILENO, text);
  exit_now(1);
}

HeldResult* holding = nullptr;  // the result being composed, if any
bool held_result_written = false;  // a composed result went out

// One result's text on its way to one stream. Small pieces gather into one
// write; a JSON value goes out in the writer's pieces as it is made, so the
// memory of printing stays the same whatever is printed. A write that fails
// ends the process at once.
class Printer {
 public:
  explicit Printer(bool to_stderr) : to_stderr_(to_stderr), stream_(to_stderr ? stderr : stdout) {
    // What stdio holds for this stream goes first, keeping the order.
    if (std::fflush(stream_) != 0) write_failed(to_stderr_, errno);
    if (!to_stderr_ && std::ferror(stream_)) write_failed(false, EIO);
    pending_.reserve(json_write::PIECE_BYTES);
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  void put(std::string_view text) {
    if (pending_.size() + text.size() > json_write::PIECE_BYTES) flush();
    if (text.size() >= json_write::PIECE_BYTES) {
      send(text);
    } else {
      pending_.append(text);
    }
  }

  // The pretty form of `value`, indented as if `depth` levels deep.
  void value(const json& v, unsigned depth) {
    json_write::write(v, json_write::PRETTY, [this](std::string_view piece) { put(piece); }, depth);
  }

  void flush() {
    if (pending_.empty()) return;
    send(pending_);
    pending_.clear();
  }

 private:
  void send(std::string_view bytes);

  bool to_stderr_;
  std::FILE* stream_;
  std::string pending_;
};

}  // namespace

class HeldSink {
 public:
  static void keep(HeldResult& held, bool to_stderr, std::string_view bytes) {
    (to_stderr ? held.err_ : held.out_).append(bytes);
  }
};

namespace {

void Printer::send(std::string_view bytes) {
  if (holding) {
    HeldSink::keep(*holding, to_stderr_, bytes);
    return;
  }
  if (int err = write_all(::fileno(stream_), bytes)) write_failed(to_stderr_, err);
}

// Prints a value at a depth: the data of an envelope is handed over this way
// so that it is printed where it lies, never copied into the envelope.
using ValueWriter = std::function<void(Printer&, unsigned depth)>;

ValueWriter borrowed(const json& value) {
  return [&value](Printer& out, unsigned depth) { out.value(value, depth); };
}

struct Member {
  const char* key;  // a fixed word that needs no escaping
  ValueWriter write;
};

// An object of members written exactly as the library's pretty form writes
// one standing `depth` levels deep.
void write_object(Printer& out, const std::vector<Member>& members, unsigned depth) {
  if (members.empty()) {
    out.put("{}");
    return;
  }
  const std::string inner(json_write::PRETTY * (depth + 1), ' ');
  out.put("{\n");
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.put(",\n");
    out.put(inner);
    out.put("\"");
    out.put(members[i].key);
    out.put("\": ");
    members[i].write(out, depth + 1);
  }
  out.put("\n");
  out.put(std::string(json_write::PRETTY * depth, ' '));
  out.put("}");
}

void print_hints_for_people(const Hints& hints) {
  if (hints.empty()) return;
  Printer err(true);
  for (const Hint& hint : hints) {
    err.put(hint.render_human());
    err.put("\n");
  }
  err.flush();
}

// Runs a printing step; memory running out in it ends the process with the
// preformatted error, anything else with the printer's own.
template <typename F>
void printing(F&& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    // A result being composed fails as its run does, which is taken back.
    if (holding) throw;
    out_of_memory();
  } catch (const std::exception& e) {
    unprintable(e.what());
  }
}

void print(const std::string& status, const ValueWriter& data, bool data_is_null, const Hints& hints, bool to_stderr) {
  printing([&] {
    if (JSON_MODE) {
      const json status_word = status;
      std::vector<Member> members{{"status", borrowed(status_word)}, {"data", data}};
      json listed;
      if (!hints.empty()) {
        listed = hints;
        members.push_back({"hints", borrowed(listed)});
      }
      Printer out(to_stderr);
      write_object(out, members, 0);
      out.put("\n");
      out.flush();
      return;
    }
    if (!data_is_null) {
      Printer out(to_stderr);
      data(out, 0);
      out.put("\n");
      out.flush();
    }
    print_hints_for_people(hints);
  });
}

}  // namespace

void HeldResult::compose(const std::function<void()>& print) {
  struct Holding {
    explicit Holding(HeldResult* held) { holding = held; }
    ~Holding() { holding = nullptr; }
  } scope(this);
  print();
}

void HeldResult::write() noexcept {
  if (int err = write_all(STDOUT_FILENO, out_)) write_failed(false, err);
  if (write_all(STDERR_FILENO, err_) != 0) exit_now(1);
  held_result_written = true;
  out_.clear();
  err_.clear();
}

void print_envelope(const std::string& status, const json& data, const Hints& hints, bool to_stderr) {
  print(status, borrowed(data), data.is_null(), hints, to_stderr);
}

void print_text(std::string_view text, bool to_stderr) {
  printing([&] {
    Printer out(to_stderr);
    out.put(text);
    out.flush();
  });
}

void print_human_hints(const Hints& hints) { printing([&] { print_hints_for_people(hints); }); }

Hints merge_by_code(Hints first, Hints second) {
  const std::size_t kept = first.size();
  for (Hint& hint : second) {
    bool taken = false;
    for (std::size_t i = 0; i < kept && !taken; ++i) taken = first[i].code == hint.code;
    if (!taken) first.push_back(std::move(hint));
  }
  return first;
}

void emit(const json& data, Hints hints) {
  Hints merged = merge_by_code(std::move(hints), hints::catalog::from_success_body_with(data, std::nullopt));
  print_envelope("ok", data, merged, false);
}

void fail(const json& data, Hints hints) {
  print_envelope("error", data, hints, true);
  exit_now(1);
}

Hints error_hints(std::uint16_t http_status, const json& body) {
  return merge_by_code(hints::error_map::from_response(http_status, body),
                       hints::catalog::from_hints_array(body, std::nullopt));
}

void emit_error(std::uint16_t http_status, const json& body) {
  const json status_number = http_status;
  // The registry's answer is printed where it lies: an answer as large as
  // memory allows is not copied into the envelope.
  const ValueWriter data = [&](Printer& out, unsigned depth) {
    write_object(out, {{"http_status", borrowed(status_number)}, {"response", borrowed(body)}}, depth);
  };
  Hints hints;
  printing([&] { hints = error_hints(http_status, body); });
  print("error", data, false, hints, true);
  exit_now(1);
}

void print_error_and_exit(const zido::Error& error) {
  const std::string& text = error.display();
  json data = json::object();
  data["error"] = text;
  print_envelope("error", data, hints::error_map::from_error(text), true);
  exit_now(1);
}

void finish(std::uint16_t status, const json& body) {
  if (is_success(status)) {
    emit(body);
    return;
  }
  emit_error(status, body);
}

bool not_live_yet(std::uint16_t status, const json& body) {
  return status == 404 && !core::fields::get(body, "code");
}

void print_pending(const Pending& pending) {
  Hint hint = Hint::warn("ENDPOINT_NOT_YET_AVAILABLE", pending.message).with_action(pending.action);
  if (pending.cmd) hint.cmd = *pending.cmd;
  print_envelope("unavailable", pending.data, {std::move(hint)}, false);
}

void finish_or_pending(std::uint16_t status, const json& body, const Pending& pending) {
  if (not_live_yet(status, body)) {
    print_pending(pending);
    return;
  }
  finish(status, body);
}

void out_of_memory() noexcept {
  // The command's result is out and stands: what ran short after it (the
  // process winding down) changes nothing of it.
  if (held_result_written) {
    std::fflush(stdout);
    _exit(0);
  }
  std::fflush(stdout);
  (void)write_all(STDERR_FILENO, JSON_MODE ? OUT_OF_MEMORY_ENVELOPE : OUT_OF_MEMORY_DATA);
  _exit(1);
}

namespace {

std::terminate_handler library_terminate = nullptr;

[[noreturn]] void on_terminate() {
  if (std::exception_ptr ended = std::current_exception()) {
    try {
      std::rethrow_exception(ended);
    } catch (const std::bad_alloc&) {
      out_of_memory();
    } catch (...) {
    }
  }
  if (library_terminate) library_terminate();
  std::abort();
}

}  // namespace

void end_on_memory_failure_anywhere() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) library_terminate = previous;
}

namespace {

// From before the program's own static objects are made, which ask for
// memory too: memory running out there ends the process the same way.
__attribute__((constructor(101))) void end_on_memory_failure_from_the_start() { end_on_memory_failure_anywhere(); }

}  // namespace

void exit_now(int status) {
  // stdio first, so that its failure is seen with its own errno (std::cout
  // shares stdio's buffer and would flush it with the reason lost).
  int err = 0;
  if (std::fflush(stdout) != 0) {
    err = errno;
  } else if (std::ferror(stdout)) {
    err = EIO;
  } else if (status == 0 && ::close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) {
    // A file system that reports a failed write only when the file is
    // closed (a network one) reports it here.
    err = errno;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stderr);
  // The text of a successful command that did not all reach standard output
  // turns the success into an error.
  if (err != 0 && status == 0) write_failed(false, err);
  _exit(status);
}

}  // namespace output
