#pragma once
// A fake registry for tests: an HTTP(S) server on a loopback address with
// scripted answers, recording every request exactly as sent.
//
//   testsupport::FakeRegistry reg;
//   reg.on("GET", "/api/packages/acme/tool", Reply::json_body(200, {{"name", "tool"}}));
//   sandbox.use_registry(reg.url());
//   ... run the command ...
//   auto req = reg.only_request();
//   EXPECT_EQ(req.header("Authorization"), "Bearer t0k");

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

using json = nlohmann::ordered_json;

struct RecordedPart {
  std::string name;
  std::string filename;      // empty when the part has none
  std::string content_type;  // empty when the part has none
  std::string bytes;
  bool has_filename = false;  // tells an empty filename="" from none
};

struct RecordedRequest {
  std::string method;
  std::string target;   // undecoded path with query, exactly as sent
  std::string path;     // target without the query (still undecoded)
  std::string query;    // text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as sent (sorted by name)
  std::string body;     // raw bytes (for multipart too)
  std::vector<RecordedPart> parts;  // multipart/form-data parts, in order
  int remote_port = 0;  // the client's port: equal ports mean one reused connection

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  json json_body() const;  // parses body; throws on invalid JSON
  const RecordedPart* part(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;  // raw bytes
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop_connection = false;  // close the socket without answering
  int delay_ms = 0;              // wait before answering (cut short when the registry stops)
  // Promise the whole body (Content-Length), send only its first N bytes,
  // then close: an answer broken off half-way.
  std::optional<size_t> cut_after;
  // Promise the whole body, send its first N bytes, then hold the connection
  // without another byte until the registry stops or five seconds pass, then
  // break it off: a transfer that stalls.
  std::optional<size_t> stall_after;

  static Reply json_body(int status, const json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply bytes(int status, std::string body);  // application/octet-stream
  static Reply empty(int status);
  static Reply drop();
  // Chainable tweaks: Reply::empty(200).after_ms(500).
  Reply after_ms(int ms) &&;
  Reply cut_after_bytes(size_t n) &&;
  Reply stall_after_bytes(size_t n) &&;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeRegistry {
 public:
  struct Options {
    bool https = false;              // self-signed certificate made at start
    std::string host = "127.0.0.1";  // any loopback address, e.g. "127.0.0.2"
    // Threads that answer, each holding one connection at a time; 0: the
    // server library's own count (8 or more).
    std::size_t workers = 0;
  };
  FakeRegistry();
  explicit FakeRegistry(Options options);
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // Stops answering: cuts delayed and stalled answers short and returns only
  // once no handler runs any more, so whatever the routes read may go after
  // it. A client that went away can leave a handler running after its
  // command ended. Whoever owns data a route reads calls this before that
  // data goes (the destructor calls it too); calling it again does nothing.
  // The recorded requests stay readable.
  void stop();

  // "http://127.0.0.1:PORT" (or https://...), without a trailing slash.
  std::string url() const;
  int port() const;
  const std::string& host() const;

  // Routes match METHOD and the undecoded path (query ignored) exactly; a path
  // ending in "*" matches as a prefix. Later routes win over earlier ones for
  // the same request. Unrouted requests get 404 {"error":"no route"} with a
  // "code" ("NO_ROUTE") so that the pending-endpoint rule does not fire by
  // accident.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Handler handler);
  // Answers, in turn, for successive requests to one route (last repeats).
  void on_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void clear_routes();
  // Answers with `leader`'s routes as they stand at each request, and records
  // the requests itself: a second registry for runs that go side by side with
  // the leader's. The leader must outlive it.
  void answer_as(const FakeRegistry& leader);

  std::vector<RecordedRequest> requests() const;
  // Requests to a method + undecoded path (query ignored).
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  // The only request; fails the test when there is not exactly one.
  RecordedRequest only_request() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
