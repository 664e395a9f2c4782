// Keyed access to ordered objects: a lookup finds what the object's own
// lookup finds, filing keeps a member's place or appends, and a removal moves
// the last member into the freed place (unlike the object's own erase, which
// keeps the order).
#include <functional>

#include <gtest/gtest.h>

#include "core/json_keys.hpp"

namespace keys = core::json_keys;
using json = nlohmann::ordered_json;

TEST(JsonKeys, FilingKeepsAPlaceOrAppendsAndRemovalMovesTheLastMemberIn) {
  json doc = json::parse(R"({"a": 1, "b": 2, "c": 3, "d": 4})");
  keys::Keys k(doc);
  ASSERT_NE(k.find("b"), nullptr);
  EXPECT_EQ(*k.find("b"), 2);
  EXPECT_EQ(k.find("zz"), nullptr);
  EXPECT_EQ(k.position("c"), 2u);
  EXPECT_EQ(k.position("zz"), 4u);

  k.put("b", 20);
  k.put("e", 5);
  EXPECT_EQ(doc.dump(), R"({"a":1,"b":20,"c":3,"d":4,"e":5})");

  EXPECT_TRUE(k.swap_remove("a"));
  EXPECT_EQ(doc.dump(), R"({"e":5,"b":20,"c":3,"d":4})");
  EXPECT_EQ(k.position("e"), 0u);
  EXPECT_TRUE(k.swap_remove("d"));  // the last one: nothing moves
  EXPECT_FALSE(k.swap_remove("a"));
  k.put("a", 0);
  EXPECT_EQ(doc.dump(), R"({"e":5,"b":20,"c":3,"a":0})");
  for (const char* key : {"e", "b", "c", "a"}) {
    ASSERT_NE(k.find(key), nullptr) << key;
    EXPECT_EQ(*k.find(key), doc[key]) << key;
  }
  EXPECT_EQ(k.size(), 4u);
}

TEST(JsonKeys, TheLastMemberTakesTheFreedPlace) {
  json doc = json::parse(R"({"a": 1, "b": 2, "c": 3})");
  EXPECT_TRUE(keys::swap_remove(doc, "a"));
  EXPECT_EQ(doc.dump(), R"({"c":3,"b":2})");
  EXPECT_TRUE(keys::swap_remove(doc, "b"));
  EXPECT_EQ(doc.dump(), R"({"c":3})");
  EXPECT_FALSE(keys::swap_remove(doc, "zz"));
  EXPECT_TRUE(keys::swap_remove(doc, "c"));
  EXPECT_EQ(doc.dump(), "{}");
}

TEST(JsonKeys, ALoneRemovalAgreesWithTheIndexedOne) {
  const json start = json::parse(R"({"a": 1, "b": {"x": [1]}, "c": 3})");
  const struct {
    const char* key;
    bool removed;
    const char* after;
  } cases[] = {
      {"a", true, R"({"c":3,"b":{"x":[1]}})"},
      {"b", true, R"({"a":1,"c":3})"},
      {"c", true, R"({"a":1,"b":{"x":[1]}})"},
      {"zz", false, R"({"a":1,"b":{"x":[1]},"c":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    json alone = start, indexed = start;
    keys::Keys k(indexed);
    EXPECT_EQ(keys::swap_remove(alone, c.key), c.removed);
    EXPECT_EQ(k.swap_remove(c.key), c.removed);
    EXPECT_EQ(alone.dump(), c.after);
    EXPECT_EQ(indexed.dump(), c.after);
    EXPECT_EQ(k.find(c.key), nullptr);
  }
}

// The index is made afresh once the object was changed behind its back in
// a way it can see: never a stale place, a repeated key or an exception.
TEST(JsonKeys, AnObjectChangedBehindItsBackIsIndexedAfresh) {
  const struct {
    const char* what;
    std::function<void(json&)> change;
    const char* after;  // once "c" is put and "zz" looked for
  } cases[] = {
      {"a member erased", [](json& o) { o.erase("a"); }, R"({"b":2,"c":30})"},
      {"a member added", [](json& o) { o["c"] = 3; }, R"({"a":1,"b":2,"c":30})"},
      {"two members added", [](json& o) { o["d"] = 4; o["c"] = 3; }, R"({"a":1,"b":2,"d":4,"c":30})"},
      {"no longer an object", [](json& o) { o = json::array({1, 2}); }, "[1,2]"},
      {"emptied", [](json& o) { o = json::object(); }, R"({"c":30})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json doc = json::parse(R"({"a": 1, "b": 2})");
    keys::Keys k(doc);
    ASSERT_NE(k.find("b"), nullptr);
    c.change(doc);
    EXPECT_EQ(k.find("zz"), nullptr);
    if (doc.is_object() && doc.contains("b")) {
      ASSERT_NE(k.find("b"), nullptr);
      EXPECT_EQ(*k.find("b"), 2);
    } else {
      EXPECT_EQ(k.find("b"), nullptr);
    }
    k.put("c", 30);
    EXPECT_EQ(doc.dump(), c.after);
    EXPECT_EQ(k.size(), doc.is_object() ? doc.size() : 0u);
    if (doc.is_object()) {
      EXPECT_EQ(k.position("c"), doc.size() - 1);
    }
  }
}

TEST(JsonKeys, AValueThatIsNotAnObjectIsLeftAlone) {
  for (json value : {json::array({1}), json("text"), json(nullptr)}) {
    SCOPED_TRACE(value.dump());
    const json before = value;
    keys::Keys k(value);
    EXPECT_EQ(k.find("a"), nullptr);
    k.put("a", 1);
    EXPECT_FALSE(k.swap_remove("a"));
    EXPECT_FALSE(keys::swap_remove(value, "a"));
    EXPECT_EQ(value, before);
  }
  json built;
  keys::append(built, "a", 1);
  keys::append(built, "b", 2);
  EXPECT_EQ(built.dump(), R"({"a":1,"b":2})");
}
