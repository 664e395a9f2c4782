/*
 * Builds hints through the factories and chained setters, then compares their JSON and terminal
 * text exactly. Field order, separators and level words are therefore part of what is pinned down.
 * An optional field that was never set must leave no trace in the output, while one set to an
 * empty or null value still counts as set.
 */
#include <gtest/gtest.h>

#include "hints/hint.hpp"

using hints::Hint;
using hints::json;

namespace {

// Member names come back in iteration order, so the comparisons check order too; a JSON type that
// sorts its keys would put code before level and fail.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(Hint, SerialisesOnlyTheFieldsThatAreSet) {
  EXPECT_EQ(keys(Hint::info("A", "m").to_json()), (std::vector<std::string>{"level", "code", "message"}));

  Hint with_data = Hint::warn("B", "m").with_cmd("run it");
  // Data is set after cmd yet expected before it: to_json fixes the order, not the calls.
  with_data.data = json{{"x", 1}};
  EXPECT_EQ(keys(with_data.to_json()), (std::vector<std::string>{"level", "code", "message", "data", "cmd"}));

  Hint all = Hint::error("C", "m").with_cmd("c").with_action("a");
  all.data = nullptr;  // null data is still data
  EXPECT_EQ(all.to_json().dump(),
            R"({"level":"error","code":"C","message":"m","action":"a","data":null,"cmd":"c"})");
}

TEST(Hint, ConvertsImplicitlyInsideDocuments) {
  json doc = {{"hints", hints::Hints{Hint::warn("W", "careful")}}};
  EXPECT_EQ(doc.dump(), R"({"hints":[{"level":"warn","code":"W","message":"careful"}]})");
}

TEST(Hint, EmptyActionIsSetAndRendered) {
  // An empty action still produces its own arrow line, with nothing after the arrow.
  Hint h = Hint::info("X", "msg").with_action("");
  EXPECT_EQ(h.to_json()["action"], "");
  EXPECT_EQ(h.render_human(), "hint [X]: msg\n  -> ");
}

TEST(Hint, BuildersReplaceEarlierValues) {
  Hint h = Hint::info("X", "m").with_action("first").with_action("second").with_cmd("a").with_cmd("b");
  EXPECT_EQ(h.action, "second");
  EXPECT_EQ(h.cmd, "b");
  // The setters' results are dropped here, so they must change the named object itself.
  Hint lvalue = Hint::info("Y", "m");
  lvalue.with_action("one").with_cmd("two");
  EXPECT_EQ(lvalue.action, "one");
  EXPECT_EQ(lvalue.cmd, "two");
}

TEST(Hint, HumanRenderingPerLevel) {
  EXPECT_EQ(Hint::info("I", "m").render_human(), "hint [I]: m");
  EXPECT_EQ(Hint::warn("W", "m").render_human(), "warning [W]: m");
  Hint full = Hint::error("NETWORK", "could not reach").with_action("check").with_cmd("varu-wiki doctor");
  // Data appears in JSON only; the expected text contains nothing from it.
  full.data = json{{"never", "shown"}};
  EXPECT_EQ(full.render_human(), "error [NETWORK]: could not reach\n  -> check\n  $ varu-wiki doctor");
}

TEST(Hint, LevelWords) {
  EXPECT_STREQ(hints::level_json(hints::HintLevel::Info), "info");
  EXPECT_STREQ(hints::level_json(hints::HintLevel::Warn), "warn");
  EXPECT_STREQ(hints::level_json(hints::HintLevel::Error), "error");
  EXPECT_STREQ(hints::level_label(hints::HintLevel::Warn), "warning");
}
