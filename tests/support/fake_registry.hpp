#pragma once
// A fake registry for tests: an HTTP(S) server on 127.0.0.1 with scripted
// answers, recording every request exactly as sent.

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
};

struct RecordedRequest {
  std::string method;
  std::string target;   // undecoded path with query, exactly as sent
  std::string path;     // target without the query
  std::string query;    // text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;     // raw bytes
  std::vector<RecordedPart> parts;  // multipart/form-data parts, in order

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  json json_body() const;  // parses body; throws on invalid JSON
  const RecordedPart* part(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;  // raw bytes
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop_connection = false;  // close the socket without answering
  int delay_ms = 0;              // wait before answering

  static Reply json_body(int status, const json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply bytes(int status, std::string body);  // application/octet-stream
  static Reply empty(int status);
  static Reply drop();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeRegistry {
 public:
  struct Options {
    bool https = false;  // self-signed certificate made at start
  };
  FakeRegistry();
  explicit FakeRegistry(Options options);
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // "http://127.0.0.1:PORT" (or https://...).
  std::string url() const;
  int port() const;

  // Routes match METHOD and the path (query ignored) exactly; a path ending in
  // "*" matches as a prefix. Later routes win over earlier ones for the same
  // key. Unrouted requests get 404 {"error":"no route"} with a "code"
  // ("NO_ROUTE") so that the pending-endpoint rule does not fire by accident.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Handler handler);
  // Answers, in turn, for successive requests to one route (last repeats).
  void on_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void clear_routes();

  std::vector<RecordedRequest> requests() const;
  // Requests to a method + path (query ignored).
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  // The only request; fails the test when there is not exactly one.
  RecordedRequest only_request() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
