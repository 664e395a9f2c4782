#include "output/output.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "hints/catalog.hpp"
#include "hints/error_map.hpp"
#include "core/json_fields.hpp"

namespace output {

bool JSON_MODE = false;

namespace {

// Invalid UTF-8 in data from the registry or the disk must never throw here:
// a throw would turn a good result into a spurious error.
std::string pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

void print_line(const std::string& text, bool to_stderr) {
  std::FILE* stream = to_stderr ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

// A result that cannot be written out (memory ran short while formatting
// it, or anything else went wrong) is no result: printing nothing and
// exiting 0 would report a failure as success. Nothing of the result has
// been printed yet when this runs.
[[noreturn]] void unprintable(const std::exception& cause) {
  const std::string text = std::string("could not print the result: ") + cause.what();
  std::string line;
  try {
    if (JSON_MODE) {
      json envelope = json::object();
      envelope["status"] = "error";
      envelope["data"] = json{{"error", text}};
      line = pretty(envelope);
    } else {
      line = "error: " + text;
    }
  } catch (const std::exception&) {
    line = JSON_MODE ? "{\"status\":\"error\"}" : "error: could not print the result";
  }
  std::fflush(stdout);
  print_line(line, true);
  exit_now(1);
}

}  // namespace

void print_envelope(const std::string& status, const json& data, const Hints& hints, bool to_stderr) {
  if (JSON_MODE) {
    std::string text;
    try {
      json envelope = json::object();
      envelope["status"] = status;
      envelope["data"] = data;
      if (!hints.empty()) envelope["hints"] = hints;
      text = pretty(envelope);
    } catch (const std::exception& e) {
      unprintable(e);
    }
    print_line(text, to_stderr);
    std::fflush(to_stderr ? stderr : stdout);
    return;
  }

  if (!data.is_null()) {
    std::string text;
    try {
      text = pretty(data);
    } catch (const std::exception& e) {
      unprintable(e);
    }
    print_line(text, to_stderr);
  }
  // Stdout may be a pipe while hints go to the terminal; keep their order.
  std::fflush(stdout);
  for (const Hint& hint : hints) print_line(hint.render_human(), true);
  std::fflush(stderr);
}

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
  json data = json::object();
  data["http_status"] = http_status;
  data["response"] = body;
  print_envelope("error", data, error_hints(http_status, body), true);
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

void exit_now(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace output
