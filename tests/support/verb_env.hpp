#pragma once
// A fixture for end-to-end tests of one pillar's verbs: a fake registry, a
// sandbox pointed at it with a token, and a runner that asks for JSON. The
// table helpers (expect_each_sends, expect_refused, expect_usage_errors) run
// their rows side by side, spread over lanes: each lane a copy of the sandbox
// talking to a registry that answers with this one's routes, its rows one
// after another. A row must not count on another row's run.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/concurrent.hpp"
#include "support/fake_registry.hpp"
#include "support/run.hpp"

namespace testsupport {

// Calls row(sandbox, registry, i) for each of `count` independent runs, spread
// over the lanes of for_each_concurrently, the lanes side by side. Each lane
// has a copy of `sb` (pointed at the lane's registry when `sb` is pointed at
// `reg`) and a registry of its own that records the lane's requests and, with
// `shared_routes`, answers with reg's routes; without, only with the routes
// the rows give it. A lane's rows run one after another.
inline void in_lanes(const Sandbox& sb, const FakeRegistry& reg, std::size_t count,
                     const std::function<void(Sandbox&, FakeRegistry&, std::size_t)>& row,
                     bool shared_routes = true) {
  const std::size_t lanes = std::min(count, default_lanes());
  const auto registry = sb.env.find("VARU_ZIDO_REGISTRY");
  const bool at_reg = registry != sb.env.end() && registry->second == reg.url();
  for_each_concurrently(lanes, [&](std::size_t l) {
    FakeRegistry lane_reg{FakeRegistry::Options{.workers = 2}};
    if (shared_routes) lane_reg.answer_as(reg);
    Sandbox lane_sb;
    lane_sb.copy_from(sb);
    if (at_reg) lane_sb.use_registry(lane_reg.url());
    for (std::size_t i = l; i < count; i += lanes) row(lane_sb, lane_reg, i);
  });
}

class VerbEnv : public ::testing::Test {
 protected:
  // `words` go before the arguments of every run (the pillar, usually).
  VerbEnv(std::vector<std::string> words, std::string token) : words_(std::move(words)), token_(std::move(token)) {}

  void SetUp() override {
    sb.use_registry(reg.url());
    sb.set_token(token_);
  }

  // Runs `--json {words} {args}` with a fresh request log. --json comes first
  // so that a trailing "--" in the arguments cannot swallow it.
  RunResult run(std::vector<std::string> args) {
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), words_.begin(), words_.end());
    all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    reg.clear_requests();
    return sb.run(all);
  }

  // Every method on every path answers 200 with `body` (from `on`, by default
  // this fixture's registry).
  void answer_everything(const json& body) { answer_everything(reg, body); }
  static void answer_everything(FakeRegistry& on, const json& body) {
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) on.on(method, "/*", Reply::json_body(200, body));
  }

  // One command line and the one request it must send.
  struct Sent {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;  // exact bytes; "" for none
  };

  // Each command line must succeed with an "ok" envelope after sending exactly
  // its request; `more` adds the caller's own checks of the answer and request.
  void expect_each_sends(const std::vector<Sent>& rows,
                         const std::function<void(const Sent&, const RunResult&, const RecordedRequest&)>& more = {}) {
    side_by_side(rows.size(), [&](Lane& lane, std::size_t i) {
      const Sent& row = rows[i];
      std::string label = ::testing::PrintToString(row.args);
      RunResult r = lane.run(row.args);
      EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
      if (r.status != 0) return;
      EXPECT_EQ(r.out_json()["status"], "ok") << label;
      std::vector<RecordedRequest> sent = lane.reg.requests();
      EXPECT_EQ(sent.size(), 1u) << label << "\n" << ::testing::PrintToString(lines(lane.reg));
      if (sent.size() != 1) return;
      EXPECT_EQ(sent[0].method, row.method) << label;
      EXPECT_EQ(sent[0].target, row.target) << label;
      EXPECT_EQ(sent[0].body, row.body) << label;
      if (more) more(row, r, sent[0]);
    });
  }

  // A command line refused before any request: its exit status and a part of
  // its standard error.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string text;
  };

  // Each command line must exit with its status, print nothing on standard
  // output, say its text on standard error and send nothing; a refusal of the
  // verb itself (exit 1) is an error envelope.
  void expect_refused(const std::vector<Refusal>& rows) {
    side_by_side(rows.size(), [&](Lane& lane, std::size_t i) {
      const Refusal& row = rows[i];
      std::string label = ::testing::PrintToString(row.args);
      RunResult r = lane.run(row.args);
      EXPECT_EQ(r.status, row.status) << label << "\n" << r.err;
      EXPECT_EQ(r.out, "") << label;
      EXPECT_NE(r.err.find(row.text), std::string::npos) << label << "\n" << r.err;
      EXPECT_TRUE(lane.reg.requests().empty()) << label;
      if (row.status == 1) {
        EXPECT_EQ(r.err_json()["status"], "error") << label;
      }
    });
  }

  // Command lines the parser refuses (exit 2), whatever its message.
  void expect_usage_errors(const std::vector<std::vector<std::string>>& command_lines) {
    side_by_side(command_lines.size(), [&](Lane& lane, std::size_t i) {
      const auto& args = command_lines[i];
      std::string label = ::testing::PrintToString(args);
      RunResult r = lane.run(args);
      EXPECT_EQ(r.status, 2) << label << "\n" << r.err;
      EXPECT_EQ(r.out, "") << label;
      EXPECT_TRUE(lane.reg.requests().empty()) << label;
    });
  }

  // "METHOD target" of every request so far, in order.
  std::vector<std::string> lines() const { return lines(reg); }
  static std::vector<std::string> lines(const FakeRegistry& of) {
    std::vector<std::string> out;
    for (const auto& r : of.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // The hint codes of an envelope, in order.
  static std::vector<std::string> codes(const json& env) {
    std::vector<std::string> out;
    if (env.contains("hints"))
      for (const json& h : env["hints"]) out.push_back(h["code"]);
    return out;
  }

  // The hint with this code in an envelope, or null.
  static json hint(const json& env, const std::string& code) {
    if (env.contains("hints"))
      for (const json& h : env["hints"])
        if (h["code"] == code) return h;
    return nullptr;
  }

  FakeRegistry reg;
  Sandbox sb;

  // A copy of sb talking to a registry that answers with reg's routes (as
  // they were when the lane began; a row may set the lane's own). It runs
  // one command at a time: a few threads answer.
  struct Lane {
    FakeRegistry reg{FakeRegistry::Options{.workers = 2}};
    Sandbox sb;
    const std::vector<std::string>* words = nullptr;

    RunResult run(const std::vector<std::string>& args) {
      std::vector<std::string> all{"--json"};
      all.insert(all.end(), words->begin(), words->end());
      all.insert(all.end(), args.begin(), args.end());
      reg.clear_requests();
      return sb.run(all);
    }
  };

  // Calls row(lane, i) for each of `count` rows, spread over the lanes of
  // for_each_concurrently, the lanes side by side. A test's own table goes
  // through it too when its checks are not one of the helpers above.
  void side_by_side(std::size_t count, const std::function<void(Lane&, std::size_t)>& row) {
    const std::size_t lanes = std::min(count, default_lanes());
    const auto registry = sb.env.find("VARU_ZIDO_REGISTRY");
    const bool at_reg = registry != sb.env.end() && registry->second == reg.url();
    for_each_concurrently(lanes, [&](std::size_t l) {
      Lane lane;
      lane.words = &words_;
      lane.reg.answer_as(reg);
      lane.sb.copy_from(sb);
      if (at_reg) lane.sb.use_registry(lane.reg.url());
      for (std::size_t i = l; i < count; i += lanes) row(lane, i);
    });
  }

 private:

  std::vector<std::string> words_;
  std::string token_;
};

}  // namespace testsupport
