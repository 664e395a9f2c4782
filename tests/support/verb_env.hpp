#pragma once
// A fixture for end-to-end tests of one pillar's verbs: a fake registry, a
// sandbox pointed at it with a token, and a runner that asks for JSON.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_registry.hpp"
#include "support/run.hpp"

namespace testsupport {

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

  // Every method on every path answers 200 with `body`.
  void answer_everything(const json& body) {
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) reg.on(method, "/*", Reply::json_body(200, body));
  }

  // "METHOD target" of every request so far, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : reg.requests()) out.push_back(r.method + " " + r.target);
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

 private:
  std::vector<std::string> words_;
  std::string token_;
};

}  // namespace testsupport
