/*
 * Runs an httplib server on a thread of its own and answers from a scripted list of routes. A
 * pre-routing hook saves the real headers and hides multipart types from httplib; a catch-all
 * handler then rebuilds the request, records it, picks the latest matching route and turns its
 * Reply into a normal, delayed, dropped, cut or stalled answer. Worker threads and the test's
 * thread share routes, records and the stop flag under one mutex. Stopping wakes waiting handlers
 * first and joins the listening thread last.
 */
#include "fake_registry.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/text.hpp"

namespace testsupport {

namespace {

using core::text::ascii_lower;

bool starts_with_ci(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Splits "a=1; b=\"x;y\"" into parameters, honouring quotes and backslashes.
std::map<std::string, std::pair<std::string, bool>> header_params(const std::string& value) {
  std::map<std::string, std::pair<std::string, bool>> out;  // name -> (value, present)
  size_t i = value.find(';');
  // At the top of each round i is at a semicolon or past the end, so whatever precedes the first
  // semicolon, such as the media type, is skipped.
  while (i != std::string::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    size_t semi = value.find(';', i);
    // A word without its own "=" is passed over: in "x; flag; a=1" the next "=" lies beyond the
    // next semicolon, so the scan jumps to that semicolon and reads a.
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = ascii_lower(trim(value.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      if (j < value.size()) ++j;  // closing quote
      // Searched again from behind the closing quote, because the semicolon found earlier may lie
      // inside the value, as in a="x;y"; b=2.
      semi = value.find(';', j);
    } else {
      semi = value.find(';', j);
      v = trim(value.substr(j, semi == std::string::npos ? std::string::npos : semi - j));
    }
    out[name] = {v, true};
    i = semi;
  }
  return out;
}

// The socket behind a request, found by its two ends; -1 when not found.
int socket_of(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
  // Without TLS the descriptor is looked up among all those this process has open, which
  // /proc/self/fd lists by number.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* ent = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(ent->d_name, &end, 10);
    // Skips "." and "..", which are not numbers.
    if (end == ent->d_name || *end) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are not sockets fail this call, and a listening socket, having no peer,
    // fails the next one.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port_of = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    // Both ports must agree: every connection to this server shares the local one. A client socket
    // in the same process has the two swapped, so it is not mistaken for the server's end.
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  Handler handler;
  bool matches(const std::string& m, const std::string& p) const {
    if (m != method) return false;
    if (prefix) return p.compare(0, path.size(), path) == 0;
    return p == path;
  }
};

// A self-signed certificate for the loopback host, made fresh for each server.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  explicit SelfSigned(const std::string& host) {
    key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("fake registry: cannot make a key");
    cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the one that allows the extension
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now (86400 seconds), which leaves room for a clock
    // that is slightly off.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::string san = "IP:" + host + ",DNS:localhost";
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("fake registry: cannot sign");
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Headers as they arrived, stashed before the multipart parser is kept away
// from the body (see pre-routing below). Handler and pre-routing run on the
// same worker thread, one after the other.
thread_local std::optional<httplib::Headers> g_original_headers;

}  // namespace

// ---- RecordedRequest ---------------------------------------------------

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  // When a header was sent more than once, the first recorded value is returned.
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return std::nullopt;
}

json RecordedRequest::json_body() const { return json::parse(body); }

const RecordedPart* RecordedRequest::part(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

// ---- Reply ---------------------------------------------------------------

Reply Reply::json_body(int status, const json& body) {
  Reply r;
  r.status = status;
  // Compact output; bytes that are not valid UTF-8 become the replacement character instead of
  // making dump throw.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::bytes(int status, std::string body) {
  return text(status, std::move(body), "application/octet-stream");
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  // With body and type both empty, handle() sets neither on the response.
  r.content_type.clear();
  return r;
}

Reply Reply::drop() {
  Reply r;
  r.drop_connection = true;
  return r;
}

Reply Reply::after_ms(int ms) && {
  // The object is a temporary (the method is && qualified), so its body is moved along the chain
  // rather than copied.
  delay_ms = ms;
  return std::move(*this);
}

Reply Reply::cut_after_bytes(size_t n) && {
  cut_after = n;
  return std::move(*this);
}

Reply Reply::stall_after_bytes(size_t n) && {
  stall_after = n;
  return std::move(*this);
}

// ---- multipart -----------------------------------------------------------

namespace {

// How long a stalled reply holds its connection at most: far longer than a
// test takes to act on the bytes it did send.
constexpr std::chrono::seconds kStallLimit{5};

// Walks from one delimiter to the next and returns the parts that are complete. Without a boundary
// parameter the result is empty; at a part with no blank line after its headers, or with no
// delimiter after its content, parsing ends and the parts found so far are kept.
std::vector<RecordedPart> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<RecordedPart> parts;
  auto params = header_params(content_type);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.first.empty()) return parts;
  const std::string delim = "--" + it->second.first;

  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = body.substr(pos, head_end - pos);
    size_t content_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is left out of the bytes,
    // while a line break that ends the content itself is kept.
    size_t next = body.find("\r\n" + delim, content_start);
    if (next == std::string::npos) break;

    RecordedPart part;
    part.bytes = body.substr(content_start, next - content_start);
    size_t line_start = 0;
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, line_end == std::string::npos ? std::string::npos
                                                                                : line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = ascii_lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
          auto p = header_params(value);
          if (p.count("name")) part.name = p["name"].first;
          if (p.count("filename")) {
            part.filename = p["filename"].first;
            part.has_filename = true;
          }
        } else if (name == "content-type") {
          part.content_type = value;
        }
      }
      // The last header line has no line break of its own, since head stops just before the blank
      // line.
      if (line_end == std::string::npos) break;
      line_start = line_end + 2;
    }
    parts.push_back(std::move(part));
    // Steps over the line break only: pos is then at the "--" of the next delimiter, which the top
    // of the loop skips.
    pos = next + 2;
  }
  return parts;
}

}  // namespace

// ---- FakeRegistry --------------------------------------------------------

struct FakeRegistry::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Guards routes, recorded, stopping and leader, and is what waits on cv release; mutable so that
  // const readers can lock it.
  mutable std::mutex mu;
  std::condition_variable cv;  // stop: cuts a delayed answer short
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;
  bool stopping = false;
  const Impl* leader = nullptr;  // whose routes answer instead (answer_as)

  // The latest route that matches, or none.
  Handler route(const std::string& method, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu);
    // Searched from the newest, so a test can override a route by adding another one.
    for (auto r = routes.rbegin(); r != routes.rend(); ++r)
      if (r->matches(method, path)) return r->handler;
    return {};
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
    // The saved headers still have the real content type; req.headers may carry the substitute set
    // by the hook.
    const httplib::Headers& headers = g_original_headers ? *g_original_headers : req.headers;
    for (const auto& [k, v] : headers) rec.headers.emplace_back(k, v);
    // Cleared only after the loop, as headers may refer to this very object, and so that nothing
    // is left for the next request on this thread.
    g_original_headers.reset();
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    if (auto ct = rec.header("Content-Type"); ct && starts_with_ci(*ct, "multipart/form-data"))
      rec.parts = parse_multipart(*ct, rec.body);

    const Impl* answering = this;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the handler runs, so a request that is delayed, dropped or answered by a
      // leader's route shows up here as well.
      recorded.push_back(rec);
      if (leader) answering = leader;
    }
    // Called after the lock is released, so the mutexes of this registry and its leader are never
    // held together. The handler is a copy and runs unlocked: it may call on() or requests(), and
    // a slow one does not hold up other workers. Only the leader's own routes are consulted, not
    // those of a leader it may have in turn.
    Handler handler = answering->route(rec.method, rec.path);

    Reply reply;
    if (handler) {
      try {
        reply = handler(rec);
      } catch (const std::exception& e) {
        // An exception must not be lost on a worker thread; its text goes to the client as the
        // body of a 500.
        reply = Reply::text(500, std::string("fake registry handler threw: ") + e.what());
      }
    } else {
      reply = Reply::json_body(404, json{{"error", "no route"}, {"code", "NO_ROUTE"}});
    }

    if (reply.delay_ms > 0) {
      std::unique_lock<std::mutex> lock(mu);
      // The wait releases the mutex, so other requests go on meanwhile. The predicate sends
      // spurious wakeups back to waiting; a stop ends the delay early and the answer still goes
      // out.
      cv.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [&] { return stopping; });
    }
    if (reply.drop_connection) {
      int fd = socket_of(req);
      // Shut down rather than closed: the descriptor still belongs to httplib, and closing it here
      // could free its number for another connection while httplib still uses it.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      res.status = 500;  // never reaches the client
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // The reply is this request's own copy: its body is moved on, not copied
    // again (a large answer costs a fresh page for every 4 KiB it takes).
    if (reply.cut_after) {
      // httplib calls the provider after this function has returned, so the lambda shares
      // ownership of the body.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // A limit beyond the body is lowered to its size. With 100 bytes and a cut at 30, the header
      // promises 100, 30 are written and the connection breaks.
      size_t cut = std::min(*reply.cut_after, body->size());
      res.set_content_provider(
          body->size(), reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
          [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < cut) sink.write(body->data() + offset, cut - offset);
            return false;  // break off: httplib closes the connection
          });
      return;
    }
    if (reply.stall_after) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      size_t sent = std::min(*reply.stall_after, body->size());
      res.set_content_provider(
          body->size(), reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
          [this, body, sent](size_t offset, size_t, httplib::DataSink& sink) {
            // With 100 bytes and a stall at 30, the first call writes 30 and returns; httplib
            // calls again with offset 30, and that call falls through to the wait.
            if (offset < sent) return sink.write(body->data() + offset, sent - offset);
            // Bounded: a stalled reply holds one of the server's few workers,
            // and the client it stalls is long gone by then.
            std::unique_lock<std::mutex> lock(mu);
            cv.wait_for(lock, kStallLimit, [&] { return stopping; });
            return false;
          });
      return;
    }
    // An empty body with a content type still gets the header; only Reply values without either
    // are left as they are.
    if (!reply.body.empty() || !reply.content_type.empty()) {
      // What set_content does, with the body moved in.
      res.body = std::move(reply.body);
      // Headers form a multimap to which set_header adds, so an earlier value has to go first.
      res.headers.erase("Content-Type");
      if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
    }
  }
};

FakeRegistry::FakeRegistry() : FakeRegistry(Options{}) {}

FakeRegistry::FakeRegistry(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.https) {
    // The pair may go at the end of this block, because the server's TLS context holds its own
    // references to key and certificate.
    SelfSigned cert(options.host);
    impl_->server = std::make_unique<httplib::SSLServer>(cert.cert, cert.key);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& svr = *impl_->server;
  if (!svr.is_valid()) throw std::runtime_error("fake registry: server could not be set up");
  // httplib takes ownership of the pool it gets from this callback.
  if (options.workers > 0) svr.new_task_queue = [n = options.workers] { return new httplib::ThreadPool(n); };
  // Lets one connection carry up to 1000 requests, so that reuse by a client is not ended early by
  // the server.
  svr.set_keep_alive_max_count(1000);
  // As real servers do: without it, a reply written in two pieces waits for
  // the client's delayed acknowledgement, 40 ms per request on loopback.
  svr.set_tcp_nodelay(true);
  // This httplib build leaves the listening socket as it is; accepted
  // sockets take TCP_NODELAY from it, so it is set there as well.
  svr.set_socket_options([](socket_t sock) {
    // This callback takes the place of httplib's default one, so port reuse is set here too.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // Lifts the body limit so that large uploads reach the handler.
  svr.set_payload_max_length(std::numeric_limits<size_t>::max());
  // httplib gives up on a peer that takes five seconds to accept the next
  // piece of an answer (or to send one of its request); a program under a
  // sanitizer on a busy machine can, and then a large answer would arrive
  // cut short for a reason no test meant.
  svr.set_read_timeout(60, 0);
  svr.set_write_timeout(60, 0);

  // httplib would parse a multipart body into its own map and drop the raw
  // bytes; hide the content type from it so the body stays whole, and keep the
  // real headers for the record.
  svr.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    auto& req = const_cast<httplib::Request&>(creq);
    // Saved for every request, not just multipart ones, which also overwrites anything an earlier
    // request left on this thread.
    g_original_headers = req.headers;
    if (starts_with_ci(req.get_header_value("Content-Type"), "multipart/")) {
      // Removed first, since emplace on a multimap would leave both types in place.
      req.headers.erase("Content-Type");
      req.headers.emplace("Content-Type", "application/octet-stream");
    }
    // Tells httplib to go on to the catch-all handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Holds a plain pointer to Impl, which stays valid because the destructor stops the server
  // before impl_ is released.
  auto h = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // The patterns accept any path; the choice of a route is left to handle(), which works on the
  // undecoded target.
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  svr.Options(".*", h);

  // Bound before the thread starts, so the port is known, and a failure throws, in the constructor
  // itself.
  impl_->port = svr.bind_to_any_port(options.host);
  if (impl_->port <= 0) throw std::runtime_error("fake registry: cannot bind " + options.host);
  impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
  // Polls for up to 2000 rounds of a millisecond. httplib's stop() acts only on a running server,
  // so stopping too soon would leave the join without an end.
  for (int i = 0; i < 2000 && !svr.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeRegistry::~FakeRegistry() { stop(); }

void FakeRegistry::stop() {
  {
    // Set under the mutex so that a handler between testing the flag and going to sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  // Comes before the join, which waits for the handlers; otherwise it would last as long as their
  // delays and stalls.
  impl_->cv.notify_all();
  impl_->server->stop();
  // The listening thread ends only after httplib's workers, every handler
  // among them, have returned.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeRegistry::url() const {
  return std::string(impl_->options.https ? "https://" : "http://") + impl_->options.host + ":" +
         std::to_string(impl_->port);
}

int FakeRegistry::port() const { return impl_->port; }
const std::string& FakeRegistry::host() const { return impl_->options.host; }

void FakeRegistry::on(const std::string& method, const std::string& path, Reply reply) {
  // Each call returns a fresh copy, so handle() can move the body out without emptying the route.
  on(method, path, Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeRegistry::on(const std::string& method, const std::string& path, Handler handler) {
  Route r;
  r.method = method;
  r.prefix = !path.empty() && path.back() == '*';
  r.path = r.prefix ? path.substr(0, path.size() - 1) : path;
  r.handler = std::move(handler);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.push_back(std::move(r));
}

void FakeRegistry::on_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  // With an empty list, size() - 1 in the handler would wrap around.
  if (replies.empty()) throw std::invalid_argument("on_sequence needs at least one reply");
  // Counter and list are shared because the handler is copied for each request, and all copies
  // must advance the same position.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto list = std::make_shared<std::vector<Reply>>(std::move(replies));
  on(method, path, Handler([next, list](const RecordedRequest&) {
       // With three replies, successive requests get indexes 0, 1, 2, then 2 again; the atomic
       // step gives parallel requests different positions.
       size_t i = next->fetch_add(1);
       return (*list)[std::min(i, list->size() - 1)];
     }));
}

void FakeRegistry::answer_as(const FakeRegistry& leader) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Only the routes come from the leader: delays and stalls still wait on this registry's own stop
  // flag.
  impl_->leader = leader.impl_.get();
}

void FakeRegistry::clear_routes() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A handler already taken for a request in progress is a copy and runs on.
  impl_->routes.clear();
}

std::vector<RecordedRequest> FakeRegistry::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeRegistry::requests_to(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& r : impl_->recorded)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

RecordedRequest FakeRegistry::only_request() const {
  auto all = requests();
  if (all.size() != 1) {
    std::string list;
    for (const auto& r : all) list += "\n  " + r.method + " " + r.target;
    ADD_FAILURE() << "expected exactly one request to the fake registry, got " << all.size() << list;
    // ADD_FAILURE does not end the test, so there must be something to return: the first request,
    // or a blank one if none came.
    return all.empty() ? RecordedRequest{} : all.front();
  }
  return all.front();
}

void FakeRegistry::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Routes stay, and a sequence goes on from where it was.
  impl_->recorded.clear();
}

}  // namespace testsupport
