// Keyed access to ordered objects: the object reads afterwards exactly as
// the object's own operations would have left it.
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

TEST(JsonKeys, ALoneRemovalAgreesWithTheIndexedOne) {
  const json start = json::parse(R"({"a": 1, "b": {"x": [1]}, "c": 3})");
  for (const char* key : {"a", "b", "c", "zz"}) {
    SCOPED_TRACE(key);
    json alone = start, indexed = start;
    keys::Keys k(indexed);
    EXPECT_EQ(keys::swap_remove(alone, key), k.swap_remove(key));
    EXPECT_EQ(alone.dump(), indexed.dump());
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
