#pragma once
// The only way the program talks to the registry: one libcurl handle bound to
// the registry base URL and, for trusted hosts only, the bearer token.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/json_read.hpp"

namespace core::fsutil {
class InputFile;
}

namespace client {

using json = nlohmann::ordered_json;

// The most of a file (a package or source tarball, a stored file, a release
// binary) held in memory as a whole: far above what these are, far below
// what would exhaust a machine.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{512} << 20;

// A read (GET, and the other methods that change nothing) that moves less
// than a byte a second for this long is given up: a server that stops in the
// middle of an answer would otherwise hold the command for ever. A write
// (POST, PUT, PATCH, DELETE) has no such limit: the server may work on it a
// long while (a large publish), and a write given up on is one a retry
// would send twice.
inline constexpr long STALL_SECONDS = 300;

enum class HttpMethod { Get, Post, Put, Delete, Patch };
const char* method_name(HttpMethod m);

// Status and decoded body: empty -> {"status": N}; JSON -> the value;
// anything else -> {"raw": text}. Invalid UTF-8 becomes U+FFFD.
struct Answer {
  std::uint16_t status = 0;
  json body;

  Answer() = default;
  Answer(const Answer&) = default;
  Answer(Answer&&) = default;
  Answer& operator=(const Answer&) = default;
  Answer& operator=(Answer&&) = default;
  // An answer is let go of without asking for memory (core::json_read::discard):
  // one as large as memory allowed may end while memory is short.
  ~Answer();
};

struct BytesAnswer {
  std::uint16_t status = 0;
  std::string bytes;
};

// One part of a multipart form. Either `bytes` or `source` (a file the user
// named, opened once and streamed while sending) supplies the content.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string bytes;
  std::shared_ptr<core::fsutil::InputFile> source;

  static Part text(std::string name, std::string value);
  static Part data(std::string name, std::string filename, std::string bytes,
                   std::optional<std::string> content_type = std::nullopt);
  static Part file(std::string name, std::string filename, std::shared_ptr<core::fsutil::InputFile> source,
                   std::optional<std::string> content_type = std::nullopt);
};

struct MultipartForm {
  std::vector<Part> parts;
  MultipartForm& add(Part p) {
    parts.push_back(std::move(p));
    return *this;
  }
};

// Receives body bytes of a streamed download; return false to abort.
using ByteSink = std::function<bool(const char* data, size_t len)>;

class ZidoClient {
 public:
  // Throws zido::Error (dead mirror, HTTP client cannot be built). Prints the
  // untrusted-host warning when a token is withheld.
  static ZidoClient from_config(const config::Config& cfg);

  ZidoClient(ZidoClient&&) noexcept;
  ZidoClient& operator=(ZidoClient&&) noexcept;
  ~ZidoClient();

  const std::string& base_url() const;
  const std::optional<std::string>& token() const;

  // The stall limit of reads (STALL_SECONDS unless changed here).
  void set_stall_seconds(long seconds);

  // Header lines, "Name: value".
  std::vector<std::string> headers() const;
  std::vector<std::string> auth_headers() const;

  // Every request operation refuses a path that does not begin with "/"
  // before anything is sent. One connection is kept open and reused.
  //
  // Never fails on a status outside 200..=299; throws zido::Error on transport
  // failure with context "{METHOD} {url}".
  Answer send_raw(HttpMethod method, const std::string& path, const std::optional<json>& body = std::nullopt);
  Answer send_raw(const std::string& method_token, const std::string& path, const std::optional<json>& body);
  // 2xx value, else zido::Error "{METHOD} {path} returned {status}: {message}".
  json send(HttpMethod method, const std::string& path, const std::optional<json>& body = std::nullopt);
  json get(const std::string& path);
  json put(const std::string& path, const json& body);
  // Method by name (upper-cased, validated as an RFC 9110 token).
  Answer request_raw(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt);
  Answer post_raw(const std::string& path, const json& body);
  Answer post_multipart(const std::string& path, const MultipartForm& form);
  // The whole body whatever the status, at most `limit` bytes of it: a
  // longer one ends the transfer with an error naming the limit.
  BytesAnswer get_bytes(const std::string& path, std::size_t limit = core::json_read::MAX_BYTES);
  // Streams a GET body into `sink` whatever the status; returns the status.
  // An exception thrown by the sink leaves unchanged; a sink returning false
  // ends the transfer with an error, and so does `cancelled` once set, within
  // about a second, whether bytes are moving or not.
  std::uint16_t get_stream(const std::string& path, const ByteSink& sink,
                           const std::atomic<bool>* cancelled = nullptr);

  struct Impl;

 private:
  explicit ZidoClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Host text of a URL as the trust decision sees it (lower-cased, IPv6 in
// brackets); empty when it does not parse or has no host.
std::string url_host(const std::string& url);
bool is_trusted_host(const std::string& host);

// The cause text of a transport failure, written from curl's result code so
// that it carries the words the error-to-hint map looks for ("connect",
// "DNS", "timed out"). `host` names the host a DNS failure is about.
std::string transport_error_text(int curl_code, const std::string& host);

// What came of one step of setting up a request (an option, a form part),
// given as libcurl's result code: memory running out throws std::bad_alloc;
// any other failure throws zido::Error naming `what`, and the request is not
// sent.
void require_set_up(int curl_code, const std::string& what);
// The same for setting the option of that number, named as libcurl names it
// ("option CURLOPT_URL").
void require_option(int curl_code, int option);

// Decodes UTF-8, replacing invalid sequences with U+FFFD.
std::string sanitize_utf8(const std::string& bytes);
// The Answer-table decoding of a body. The bytes are taken, not copied: a
// body kept as text is that string, and a valid UTF-8 body is decoded
// where it lies.
json decode_body(std::uint16_t status, std::string bytes);

// Sets libcurl up, once per process, before its first handle; throws
// zido::Error when it cannot be (and leaves it unused).
void global_init();

}  // namespace client
