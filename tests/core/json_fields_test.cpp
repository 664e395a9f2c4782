// The tolerant readers of JSON fields the commands share.
#include <gtest/gtest.h>

#include "core/json_fields.hpp"

namespace rd = core::fields;
using json = rd::json;

TEST(Read, OnlyTheBooleanTrueCountsAsTrue) {
  struct Case {
    const char* doc;
    bool want;
  };
  // Nothing is converted: the string "true" and the number 1 read as false, and so does a document
  // that is no object, such as [true] or a bare true, without an exception.
  const std::vector<Case> cases = {
      {R"({"dev": true})", true},   {R"({"dev": false})", false}, {R"({"dev": "true"})", false},
      {R"({"dev": 1})", false},     {R"({"dev": null})", false},  {R"({})", false},
      {R"([true])", false},         {R"(true)", false},
  };
  for (const auto& c : cases) {
    const json doc = json::parse(c.doc);
    EXPECT_EQ(rd::is_true(&doc, "dev"), c.want) << c.doc;
  }
  EXPECT_FALSE(rd::is_true(nullptr, "dev"));
}

TEST(Read, ValueOrGivesTheMemberWhateverItsTypeElseTheFallback) {
  const json doc = json::parse(R"({"org_id": null, "deps": {"a": "1"}, "n": 0})");
  // Only absence brings the fallback: a null member comes back as null, and the 0 under "n" is not
  // replaced by 7.
  EXPECT_EQ(rd::value_or(&doc, "org_id", "fallback"), json(nullptr));
  EXPECT_EQ(rd::value_or(&doc, "deps", json::object()), json::parse(R"({"a": "1"})"));
  EXPECT_EQ(rd::value_or(&doc, "n", 7), json(0));
  EXPECT_EQ(rd::value_or(&doc, "missing", json::object()), json::object());
  // An array or a null pointer has no member to give, so both yield the fallback 7.
  const json not_object = json::array({1});
  EXPECT_EQ(rd::value_or(&not_object, "n", 7), json(7));
  EXPECT_EQ(rd::value_or(nullptr, "n", 7), json(7));
}
