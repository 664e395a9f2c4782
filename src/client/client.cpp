#include "client/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <exception>
#include <new>
#include <string_view>

#include "client/curl_setup.hpp"
#include "constants.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/crypto.hpp"
#include "core/fsutil.hpp"
#include "core/once.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace client {

namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 30;

std::string ascii_upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// A URL as the trust decision and every transfer read it: one parse, and
// never a guessed scheme. Without a scheme ("localhost:8080",
// "registry.example") a URL does not parse at all, so it is neither trusted
// nor contacted over a plain http that nobody asked for.
struct UrlParts {
  UrlHandle handle;  // empty when the text does not parse
  std::string scheme;
  std::string host;
  std::string text;  // the whole URL as the parse reads it
  // Why no request may go to this URL; nothing when one may.
  std::optional<std::string> refusal;
};

UrlParts parse_url(const std::string& url) {
  UrlParts out;
  global_init();
  // Memory running out as the URL is read is no verdict on the URL.
  out.handle.reset(curl_url());
  if (!out.handle) throw std::bad_alloc();
  const CURLUcode set = curl_url_set(out.handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (set != CURLUE_OK) {
    out.handle.reset();
    out.refusal = "invalid URL: a registry address begins with https:// (or http://) and names a host";
    return out;
  }
  auto get = [&](CURLUPart which) {
    char* part = nullptr;
    const CURLUcode rc = curl_url_get(out.handle.get(), which, &part, 0);
    const std::unique_ptr<char, PartDeleter> held(part);
    if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
    return rc == CURLUE_OK && part ? std::string(part) : std::string();
  };
  out.host = core::text::ascii_lower(get(CURLUPART_HOST));
  out.scheme = core::text::ascii_lower(get(CURLUPART_SCHEME));
  out.text = get(CURLUPART_URL);
  // A URL no request may go to has no host to trust either.
  if (out.scheme != "http" && out.scheme != "https") {
    out.refusal = "unsupported URL scheme (only http and https are used)";
    out.host.clear();
  }
  return out;
}

void warn(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Where a token came from, as the user would look for it: "config.json",
// the variable's name, or the container's file.
std::string token_origin(const std::string& source) {
  if (source == "config") return "config.json";
  auto colon = source.find(':');
  return colon == std::string::npos ? source : source.substr(colon + 1);
}

// Methods that change nothing on the server: reads. Only these may be sent
// again by the transport when a reused connection turns out to be dead, and
// only these are given up when they stall.
bool is_safe_method(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Hosts that never leave this machine: a token sent to them in clear text
// cannot be read off the network.
bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// Why a path appended to a registry address that parses does not make a URL
// with it: the path is what is wrong, and the message names it.
std::string path_refusal(const std::string& path) {
  for (unsigned char c : path) {
    if (c == ' ')
      return "invalid request path '" + path + "': a space cannot stand in a URL (write it as %20)";
    if (c < 0x20 || c == 0x7f) {
      static const char digits[] = "0123456789ABCDEF";
      const std::string hex = {'0', 'x', digits[c >> 4], digits[c & 0xf]};
      return "invalid request path '" + path + "': the control character " + hex + " cannot stand in a URL";
    }
  }
  return "invalid request path '" + path + "': it does not form a URL with the registry address";
}

bool valid_header_value(const std::string& v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return false;
  return true;
}

bool is_token_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Cause texts written from the result code, carrying the words the error
// map looks for ("DNS", "connect", "timed out"), whatever curl's own wording.
std::string transport_text(CURLcode rc, const std::string& host) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL: return "unsupported URL scheme (only http and https are used)";
    case CURLE_URL_MALFORMAT: return "invalid URL";
    case CURLE_COULDNT_RESOLVE_PROXY: return "DNS lookup failed: could not resolve the proxy host";
    case CURLE_COULDNT_RESOLVE_HOST: return "DNS lookup failed: could not resolve host '" + host + "'";
    case CURLE_COULDNT_CONNECT: return "could not connect to the server: connection refused or host unreachable";
    case CURLE_OPERATION_TIMEDOUT:
      return "could not connect: the connection attempt timed out after " +
             std::to_string(CONNECT_TIMEOUT_SECONDS) + " seconds";
    case CURLE_SEND_ERROR: return "connection failed while sending the request";
    case CURLE_RECV_ERROR: return "connection failed while receiving the answer";
    case CURLE_GOT_NOTHING: return "connection closed by the server without an answer";
    case CURLE_PARTIAL_FILE: return "connection closed before the whole answer arrived";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "connection failed: HTTP/2 protocol error";
    case CURLE_SSL_CONNECT_ERROR: return "could not connect securely: the TLS handshake failed";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "could not connect securely: the server's TLS certificate could not be verified";
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
      return "could not connect securely: the TLS setup failed";
    case CURLE_TOO_MANY_REDIRECTS: return "too many redirects";
    case CURLE_READ_ERROR: return "could not read the data to upload";
    case CURLE_WRITE_ERROR: return "could not store the answer";
    case CURLE_BAD_CONTENT_ENCODING: return "could not decode the answer";
    case CURLE_OUT_OF_MEMORY: return "out of memory";
    case CURLE_WEIRD_SERVER_REPLY: return "the server's reply is not HTTP";
    default: return "transfer failed (curl error " + std::to_string(static_cast<int>(rc)) + ")";
  }
}

bool is_reading_failure(CURLcode rc) {
  return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR ||
         rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_HTTP2_STREAM;
}

struct Sink {
  const ByteSink* sink = nullptr;
  std::exception_ptr error;
  bool stopped = false;
  const std::atomic<bool>* cancelled = nullptr;
};

// The sockets a transfer opens are made here, so that one that cannot be
// made keeps its reason: libcurl reports no descriptor left (EMFILE) as a
// server it could not connect to, and keeps no errno of it.
curl_socket_t open_socket(void* failed, curlsocktype, struct curl_sockaddr* address) {
  const curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // The last attempt's: an address that got a socket clears an earlier
  // one's want, and its failure to connect is the server's.
  *static_cast<int*>(failed) = s == CURL_SOCKET_BAD ? errno : 0;
  return s;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * count;
  try {
    if (!(*s->sink)(data, len)) {
      s->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    s->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Called by curl about once a second even while no byte moves, so that a
// transfer stalled in the middle is cut as soon as it is cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  if (!*s->cancelled) return 0;
  s->stopped = true;
  return 1;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

struct Mime {
  curl_mime* mime = nullptr;
  ~Mime() { curl_mime_free(mime); }
};

// A form text inside a quoted header parameter, escaped the way curl escapes
// the names it writes itself.
std::string quoted_param(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// A file sent as a part's content while the request goes out, read through
// the one reader of user-named files: its length was fixed when it was
// opened, and a file that no longer has it fails the request rather than
// going out short. Its descriptor is let go once the last byte is read, so
// that a form of thousands of files holds one at a time. Called from inside
// the library, which nothing may be thrown through: what stopped the read
// (memory running out too) is kept for the request to throw.
struct FileSource {
  std::shared_ptr<core::fsutil::InputFile> file;
  std::shared_ptr<std::exception_ptr> failure;
  std::uint64_t offset = 0;

  static size_t read(char* buffer, size_t size, size_t nitems, void* arg) {
    auto* src = static_cast<FileSource*>(arg);
    try {
      size_t n = src->file->read_at(src->offset, buffer, size * nitems);
      src->offset += n;
      if (src->offset >= src->file->size()) src->file->park();
      return n;
    } catch (...) {
      *src->failure = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* src = static_cast<FileSource*>(arg);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_FAIL;
    src->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  static void release(void* arg) { delete static_cast<FileSource*>(arg); }
};

// libcurl's allocations, which count those that find no memory.
std::atomic<unsigned long> curl_failures{0};

void* curl_watched_malloc(size_t n) {
  void* p = std::malloc(n);
  if (!p && n) ++curl_failures;
  return p;
}

void* curl_watched_realloc(void* old, size_t n) {
  void* p = std::realloc(old, n);
  if (!p && n) ++curl_failures;
  return p;
}

void curl_watched_free(void* p) { std::free(p); }

char* curl_watched_strdup(const char* text) {
  char* p = ::strdup(text);
  if (!p) ++curl_failures;
  return p;
}

void* curl_watched_calloc(size_t n, size_t size) {
  void* p = std::calloc(n, size);
  if (!p && n && size) ++curl_failures;
  return p;
}

}  // namespace

unsigned long curl_allocation_failures() noexcept { return curl_failures.load(); }

void global_init() {
  static core::Once once;
  // Set when libcurl took itself for set up while memory ran out as it set
  // the TLS library up: it does not look, and it never sets itself up again.
  static std::atomic<bool> half_set_up{false};
  if (half_set_up) throw std::bad_alloc();
  // A library that could not set itself up (the TLS library, when memory
  // runs out as it starts) is left alone: using it would crash. The flag
  // stays unset, so a later call tries again.
  once.run([] {
    // The crypto library makes its default context once: one it could not
    // make (memory ran out) it never makes again, and what uses it later
    // crashes. Made first here, so that its failure is memory running out.
    if (OPENSSL_init_crypto(0, nullptr) != 1 || !OSSL_LIB_CTX_get0_global_default()) throw std::bad_alloc();
    const core::crypto::LibraryCall tls;
    const CurlCall curl_setup;
    if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_watched_malloc, curl_watched_free, curl_watched_realloc,
                             curl_watched_strdup, curl_watched_calloc) != CURLE_OK)
      throw zido::Error("libcurl could not be set up");
    if (tls.ran_out() || curl_setup.ran_out()) {
      half_set_up = true;
      throw std::bad_alloc();
    }
  });
}

// ---- free functions ------------------------------------------------------

const char* method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Patch: return "PATCH";
  }
  return "GET";
}

std::string url_host(const std::string& url) { return parse_url(url).host; }

void require_set_up(int curl_code, const std::string& what) {
  const auto rc = static_cast<CURLcode>(curl_code);
  if (rc == CURLE_OK) return;
  if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  throw zido::Error(std::string("the request could not be set up: ") + what + ": " + curl_easy_strerror(rc));
}

void require_option(int curl_code, int option) {
  if (curl_code == CURLE_OK) return;
  const curl_easyoption* known = curl_easy_option_by_id(static_cast<CURLoption>(option));
  require_set_up(curl_code, known ? std::string("option CURLOPT_") + known->name
                                  : "option number " + std::to_string(option));
}

std::string transport_error_text(int curl_code, const std::string& host) {
  return transport_text(static_cast<CURLcode>(curl_code), host);
}

bool is_trusted_host(const std::string& host) {
  if (host.empty()) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  const std::string pub = constants::PUBLIC_DOMAIN;
  if (host == pub || host.ends_with("." + pub)) return true;
  if (host.ends_with(std::string(".") + constants::INTERNAL_DOMAIN)) return true;
  std::optional<std::string> extra = core::text::env_text("VARU_ZIDO_TRUSTED_REGISTRY_HOSTS");
  if (!extra) extra = core::text::env_text("ZEVEREV_TRUSTED_REGISTRY_HOSTS");
  if (!extra) return false;
  size_t start = 0;
  while (true) {
    size_t comma = extra->find(',', start);
    std::string entry = extra->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (core::text::ascii_lower(core::text::trim(entry)) == host) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

std::string sanitize_utf8(const std::string& bytes) { return core::text::lossy_utf8(bytes); }

json decode_body(std::uint16_t status, std::string bytes) {
  if (bytes.empty()) return json{{"status", status}};
  if (!core::text::is_valid_utf8(bytes)) bytes = sanitize_utf8(bytes);
  // Text that is not one JSON value within the reader's bounds stays text,
  // so nothing later copies or prints a value nested without end.
  std::optional<json> value = core::json_read::try_parse(bytes);
  if (!value) {
    json raw = json::object();
    raw["raw"] = std::move(bytes);
    return raw;
  }
  return std::move(*value);
}

Answer::~Answer() { core::json_read::discard(body); }

// ---- Part ----------------------------------------------------------------

Part Part::text(std::string name, std::string value) {
  Part p;
  p.name = std::move(name);
  p.bytes = std::move(value);
  return p;
}

Part Part::data(std::string name, std::string filename, std::string bytes, std::optional<std::string> content_type) {
  Part p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.bytes = std::move(bytes);
  p.content_type = std::move(content_type);
  return p;
}

Part Part::file(std::string name, std::string filename, std::shared_ptr<core::fsutil::InputFile> source,
                std::optional<std::string> content_type) {
  Part p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.source = std::move(source);
  p.content_type = std::move(content_type);
  return p;
}

// ---- ZidoClient ----------------------------------------------------------

struct ZidoClient::Impl {
  std::string base_url;
  // Why the registry address itself makes no URL; nothing when it does.
  std::optional<std::string> base_refusal;
  std::optional<std::string> token;
  bool insecure = false;
  bool https_base = false;
  long stall_seconds = STALL_SECONDS;
  std::string host;
  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  struct Request {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    const std::string* body = nullptr;  // compact JSON
    curl_mime* mime = nullptr;
    const ByteSink* sink = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    const char* reading_context = "reading response from";
  };

  std::string url_for(const std::string& path) const {
    // Appended to the base URL, a path that does not begin with "/" would
    // change the host ("@evil.example/x", ".evil.example/x").
    if (path.empty() || path[0] != '/')
      throw zido::Error("refusing request path '" + path + "': it must begin with \"/\"");
    // A "#" would begin a fragment, which no request carries: what follows it
    // would be dropped without a word, whether the path was typed or came
    // from the registry (a download link), so the path is refused.
    if (path.find('#') != std::string::npos)
      throw zido::Error("invalid request path '" + path +
                        "': \"#\" begins a fragment, which is never sent to the registry (write it as %23 to send it)");
    return base_url + path;
  }

  std::uint16_t perform(const Request& r) {
    const std::string url = url_for(r.path);
    // The request's URL goes to curl as the text of the same parse that
    // decided the trust: it names its scheme, so curl never guesses one.
    // (A parsed handle is rendered again inside the transfer, where memory
    // running out there is reported as a malformed URL.)
    if (base_refusal) throw zido::Error(*base_refusal).context(r.method + " " + url);
    UrlParts target = parse_url(url);
    if (target.refusal) throw zido::Error(path_refusal(r.path)).context(r.method + " " + url);
    {
      const CurlCall reset;
      curl_easy_reset(curl);  // keeps the open connection for the next request
      // A reset that ran out of memory left the handle with half its
      // defaults, and says nothing.
      if (reset.ran_out()) throw std::bad_alloc();
    }
    errbuf[0] = '\0';
    int socket_errno = 0;
    SList headers;
    Sink sink{r.sink, nullptr, false, r.cancelled};
    const bool reads = is_safe_method(r.method);
    // A step that fails leaves the request unsent, and the handle holding
    // nothing of it.
    try {
      for (const auto& h : r.headers) headers.add(h);

      set_option(curl, CURLOPT_URL, target.text.c_str());
      // curl sends a request again, unasked, when a reused connection dies
      // before the answer. A request that changes something must reach the
      // server at most once, so it always goes on a connection of its own:
      // should that one die, the command fails instead.
      if (!is_safe_method(r.method)) set_option(curl, CURLOPT_FRESH_CONNECT, 1L);
      set_option(curl, CURLOPT_USERAGENT, constants::USER_AGENT);
      set_option(curl, CURLOPT_NOSIGNAL, 1L);
      set_option(curl, CURLOPT_ERRORBUFFER, errbuf);
      set_option(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
      set_option(curl, CURLOPT_OPENSOCKETDATA, &socket_errno);
      set_option(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
      // A read that stalls is given up; a write waits for its answer however
      // long the server works on it.
      if (reads) {
        set_option(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        set_option(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
      }
      set_option(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      set_option(curl, CURLOPT_FOLLOWLOCATION, 1L);
      set_option(curl, CURLOPT_MAXREDIRS, 10L);
      // Never follow an https registry down to plain http.
      set_option(curl, CURLOPT_REDIR_PROTOCOLS_STR, https_base ? "https" : "http,https");
      if (insecure) {
        set_option(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        set_option(curl, CURLOPT_SSL_VERIFYHOST, 0L);
      }
      set_option(curl, CURLOPT_HTTPHEADER, headers.list);

      static const std::string EMPTY;
      if (r.mime) {
        set_option(curl, CURLOPT_MIMEPOST, r.mime);
      } else if (r.method == "GET" && !r.body) {
        set_option(curl, CURLOPT_HTTPGET, 1L);
      } else if (r.method == "HEAD") {
        set_option(curl, CURLOPT_NOBODY, 1L);
      } else {
        if (r.method != "POST") set_option(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        // POST, PUT and PATCH always carry a body, if only an empty one.
        const std::string* body = r.body;
        if (!body && (r.method == "POST" || r.method == "PUT" || r.method == "PATCH")) body = &EMPTY;
        if (body) {
          set_option(curl, CURLOPT_POSTFIELDS, body->data());
          set_option(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
      }

      set_option(curl, CURLOPT_WRITEFUNCTION, on_body);
      set_option(curl, CURLOPT_WRITEDATA, &sink);
      if (r.cancelled) {
        set_option(curl, CURLOPT_NOPROGRESS, 0L);
        set_option(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        set_option(curl, CURLOPT_XFERINFODATA, &sink);
      }
    } catch (zido::Error& e) {
      curl_easy_reset(curl);
      e.context(r.method + " " + url);
      throw;
    } catch (...) {
      curl_easy_reset(curl);
      throw;
    }

    const CurlCall transfer;
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A time-out after the request went out is a stalled transfer, not a
    // connection attempt that failed.
    long request_size = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
    const bool stalled = reads && rc == CURLE_OPERATION_TIMEDOUT && request_size > 0;
    // Taking back what this request lent the handle sets nothing new, and
    // cannot fail.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);

    if (sink.error) std::rethrow_exception(sink.error);
    // Memory that ran out inside the library is no failed transfer, whatever
    // the library called it: it ends the run as it does anywhere else.
    if (transfer.ran_out(rc)) throw std::bad_alloc();
    if (sink.stopped)
      throw zido::Error("the download was stopped by its receiver").context(std::string(r.reading_context) + " " + url);
    if (rc != CURLE_OK) {
      // The registry was reached and took the request: the words say so, and
      // carry none of those that the error map reads as an unreachable host.
      std::string cause = stalled ? "the transfer stalled: the request went out, then under one byte a second "
                                    "came back for " +
                                        std::to_string(stall_seconds) + " seconds"
                                  : transport_text(rc, host);
      if (errbuf[0]) cause += std::string(" (") + errbuf + ")";
      // No descriptor for a socket: the machine's want, not the server's,
      // whatever address was tried.
      if (!zido::machines_want(socket_errno)) socket_errno = 0;
      if (socket_errno != 0) cause = "no socket could be had to connect: " + zido::os_error_text(socket_errno);
      zido::Error e(cause, socket_errno);
      if (status >= 200 && (is_reading_failure(rc) || stalled)) e.context(std::string(r.reading_context) + " " + url);
      else e.context(r.method + " " + url);
      throw e;
    }
    return static_cast<std::uint16_t>(status);
  }

  // Performs the request with the whole body collected into `bytes`, at most
  // `limit` of them: an answer past it ends the transfer before memory runs
  // short, however long it goes on.
  std::uint16_t collect(Request r, std::size_t limit, std::string& bytes) {
    bool too_large = false;
    ByteSink sink = [&](const char* data, size_t len) {
      if (len > limit - bytes.size()) {
        too_large = true;
        return false;
      }
      bytes.append(data, len);
      return true;
    };
    r.sink = &sink;
    try {
      return perform(r);
    } catch (const zido::Error&) {
      if (!too_large) throw;
      throw zido::Error("the answer is larger than " + core::text::size_text(limit) +
                        ", the most this program reads into memory")
          .context(std::string(r.reading_context) + " " + url_for(r.path));
    }
  }

  // The whole body decoded, within the most the JSON reader takes.
  Answer answer(Request r) {
    std::string bytes;
    Answer a;
    a.status = collect(std::move(r), core::json_read::MAX_BYTES, bytes);
    a.body = decode_body(a.status, std::move(bytes));
    return a;
  }

  Answer send_text(const std::string& method, const std::string& path, const std::optional<json>& body,
                   const std::vector<std::string>& headers) {
    std::string compact;
    Request r;
    r.method = method;
    r.path = path;
    r.headers = headers;
    if (body) {
      compact = core::json_write::text(*body);
      r.body = &compact;
    }
    return answer(std::move(r));
  }
};

ZidoClient::ZidoClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZidoClient::ZidoClient(ZidoClient&&) noexcept = default;
ZidoClient& ZidoClient::operator=(ZidoClient&&) noexcept = default;
ZidoClient::~ZidoClient() = default;

ZidoClient ZidoClient::from_config(const config::Config& cfg) {
  auto impl = std::make_unique<Impl>();
  impl->base_url = cfg.registry_base_url();
  UrlParts parts = parse_url(impl->base_url);
  // Every request's path goes after the address, so a query or a fragment
  // in it would take the path in: "http://host/#x" + "/api/y" asks for "/".
  // Such an address is never contacted, so its refusal is all there is to
  // say: no word about the trust of a host it will not reach.
  bool never_contacted = false;
  if (!parts.refusal && impl->base_url.find_first_of("?#") != std::string::npos) {
    parts.refusal = "invalid URL: a registry address holds no query (\"?\") or fragment (\"#\"), which would cut "
                    "every request's path short";
    parts.host.clear();
    never_contacted = true;
  }
  impl->base_refusal = parts.refusal;
  impl->host = parts.host;
  const std::string default_url = constants::DEFAULT_REGISTRY;
  // "mirror.example." is the same host as "mirror.example" to the resolver.
  std::string_view bare_host = parts.host;
  if (bare_host.ends_with('.')) bare_host.remove_suffix(1);
  if (!parts.host.empty() && bare_host == constants::DEAD_MIRROR_HOST)
    throw zido::Error("'" + parts.host +
                      "' is a DEAD registry mirror: reads are stale and a publish there goes nowhere (this is how "
                      "installs got silently downgraded). Use the live registry: unset VARU_ZIDO_REGISTRY "
                      "(defaults to " +
                      default_url + ") or set VARU_ZIDO_REGISTRY=" + default_url);

  global_init();
  impl->curl = curl_easy_init();
  // Once the library is set up, all that keeps a handle from being made is
  // memory running out.
  if (!impl->curl) throw std::bad_alloc();
  impl->insecure = cfg.is_insecure();
  impl->https_base = parts.scheme == "https";

  // A token goes only to a trusted host, and never in clear text over the
  // network: plain http is allowed for this machine alone. Each warning says
  // what would let the token go, and nothing that would not.
  const bool clear_text = parts.scheme == "http" && !is_loopback(parts.host);
  const bool trusted = is_trusted_host(parts.host);
  if (trusted && !clear_text) {
    impl->token = cfg.api_token_value();
  } else if (cfg.api_token_value() && !never_contacted) {
    const std::string& host = parts.host;
    if (trusted) {
      warn("warning: registry host '" + host +
           "' is reached over plain http: withholding your auth token, which would cross the network in clear "
           "text. Use https:// in the registry address to send it.");
    } else if (clear_text) {
      warn("warning: registry host '" + host +
           "' is not a trusted Varu host and is reached over plain http: withholding your auth token. Use "
           "https:// in the registry address and set VARU_ZIDO_TRUSTED_REGISTRY_HOSTS=" +
           host + " to allow it.");
    } else {
      warn("warning: registry host '" + host +
           "' is not a trusted Varu host: withholding your auth token. Set VARU_ZIDO_TRUSTED_REGISTRY_HOSTS=" + host +
           " to allow it.");
    }
  }
  // A token that cannot stand in a header is left out of every request;
  // saying so beats the 401 hints that would ask for a token already set.
  if (impl->token && !valid_header_value("Bearer " + *impl->token))
    warn("warning: your auth token (from " + token_origin(cfg.token_source()) +
         ") holds a control character, such as a stray line break, so it cannot be sent: requests go without it. "
         "Set it again with `varu-wiki auth token --set <TOKEN>`.");
  return ZidoClient(std::move(impl));
}

const std::string& ZidoClient::base_url() const { return impl_->base_url; }
void ZidoClient::set_stall_seconds(long seconds) { impl_->stall_seconds = seconds; }
const std::optional<std::string>& ZidoClient::token() const { return impl_->token; }

std::vector<std::string> ZidoClient::headers() const {
  std::vector<std::string> out{"Content-Type: application/json"};
  for (auto& h : auth_headers()) out.push_back(std::move(h));
  return out;
}

std::vector<std::string> ZidoClient::auth_headers() const {
  std::vector<std::string> out;
  if (impl_->token) {
    std::string value = "Bearer " + *impl_->token;
    if (valid_header_value(value)) out.push_back("Authorization: " + value);
  }
  out.push_back(std::string("X-Varu-Platform: ") + constants::PLATFORM);
  return out;
}

Answer ZidoClient::send_raw(HttpMethod method, const std::string& path, const std::optional<json>& body) {
  return send_raw(std::string(method_name(method)), path, body);
}

Answer ZidoClient::send_raw(const std::string& method_token, const std::string& path, const std::optional<json>& body) {
  return impl_->send_text(method_token, path, body, headers());
}

json ZidoClient::send(HttpMethod method, const std::string& path, const std::optional<json>& body) {
  Answer a = send_raw(method, path, body);
  if (a.status >= 200 && a.status <= 299) return std::move(a.body);
  std::string message;
  if (a.body.is_object() && a.body.contains("error") && a.body["error"].is_string())
    message = a.body["error"].get<std::string>();
  else
    message = core::json_write::text(a.body);
  throw zido::Error(std::string(method_name(method)) + " " + path + " returned " + std::to_string(a.status) + ": " +
                    message);
}

json ZidoClient::get(const std::string& path) { return send(HttpMethod::Get, path); }

json ZidoClient::put(const std::string& path, const json& body) { return send(HttpMethod::Put, path, body); }

Answer ZidoClient::request_raw(const std::string& method, const std::string& path, const std::optional<json>& body) {
  std::string token = ascii_upper(method);
  bool ok = !token.empty();
  for (unsigned char c : token) ok = ok && is_token_char(c);
  if (!ok) throw zido::Error("invalid HTTP method").context("invalid HTTP method");
  return send_raw(token, path, body);
}

Answer ZidoClient::post_raw(const std::string& path, const json& body) {
  return send_raw(HttpMethod::Post, path, body);
}

Answer ZidoClient::post_multipart(const std::string& path, const MultipartForm& form) {
  Mime mime;
  // Making a form and its parts only allocates: nothing else stops them.
  mime.mime = curl_mime_init(impl_->curl);
  if (!mime.mime) throw std::bad_alloc();
  // The reason a file could not be sent, which curl only sees as an abort.
  auto failure = std::make_shared<std::exception_ptr>();
  for (const Part& p : form.parts) {
    curl_mimepart* part = curl_mime_addpart(mime.mime);
    if (!part) throw std::bad_alloc();
    require_set_up(curl_mime_name(part, p.name.c_str()), "the name of form part " + p.name);
    if (p.source) {
      auto src = std::make_unique<FileSource>(FileSource{p.source, failure});
      require_set_up(curl_mime_data_cb(part, static_cast<curl_off_t>(p.source->size()), FileSource::read,
                                       FileSource::seek, FileSource::release, src.get()),
                     "the content of form part " + p.name);
      src.release();  // the part's now
    } else {
      require_set_up(curl_mime_data(part, p.bytes.data(), p.bytes.size()), "the content of form part " + p.name);
    }
    if (p.filename && !p.content_type) {
      // A part without a content type carries none: curl would guess one
      // from the file name, so the part's disposition is written here and
      // curl is never told the name.
      SList disposition;
      disposition.add("Content-Disposition: form-data; name=\"" + quoted_param(p.name) + "\"; filename=\"" +
                      quoted_param(*p.filename) + "\"");
      require_set_up(curl_mime_headers(part, disposition.list, 1), "the headers of form part " + p.name);
      disposition.list = nullptr;
      continue;
    }
    if (p.filename)
      require_set_up(curl_mime_filename(part, p.filename->c_str()), "the file name of form part " + p.name);
    if (p.content_type)
      require_set_up(curl_mime_type(part, p.content_type->c_str()), "the content type of form part " + p.name);
  }

  Impl::Request r;
  r.method = "POST";
  r.path = path;
  r.headers = auth_headers();
  r.mime = mime.mime;
  try {
    return impl_->answer(std::move(r));
  } catch (const zido::Error&) {
    if (*failure) std::rethrow_exception(*failure);
    throw;
  }
}

BytesAnswer ZidoClient::get_bytes(const std::string& path, std::size_t limit) {
  Impl::Request r;
  r.method = "GET";
  r.path = path;
  r.headers = auth_headers();
  r.reading_context = "reading bytes from";
  BytesAnswer a;
  a.status = impl_->collect(std::move(r), limit, a.bytes);
  return a;
}

std::uint16_t ZidoClient::get_stream(const std::string& path, const ByteSink& sink,
                                     const std::atomic<bool>* cancelled) {
  Impl::Request r;
  r.method = "GET";
  r.path = path;
  r.headers = auth_headers();
  r.sink = &sink;
  r.cancelled = cancelled;
  r.reading_context = "reading bytes from";
  return impl_->perform(r);
}

}  // namespace client
