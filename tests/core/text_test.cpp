#include "core/text.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

#include <string>

namespace {

using core::text::char_at;

// The one decoder behind character counts, name suggestions and hint
// truncation: a well-formed sequence is one character, anything else is taken
// one byte at a time so a caller always moves forward.
TEST(Utf8Decode, CharacterAtAPosition) {
  struct Case {
    std::string text;
    std::size_t len;
    char32_t cp;
    bool valid;
  };
  const Case cases[] = {
      {"a", 1, U'a', true},
      {"\xC3\xA9x", 2, U'\u00E9', true},
      {"\xE2\x82\xAC", 3, U'\u20AC', true},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600', true},
      {"\xC0\x80", 1, 0xC0, false},          // overlong NUL
      {"\xED\xA0\x80", 1, 0xED, false},      // a surrogate
      {"\xF4\x90\x80\x80", 1, 0xF4, false},  // above U+10FFFF
      {"\xE2\x82", 1, 0xE2, false},          // cut off at the end
      {"\x80", 1, 0x80, false},              // a continuation byte alone
      {"\xC3(", 1, 0xC3, false},             // a lead byte without its continuation
  };
  for (const Case& c : cases) {
    const core::text::Char got = char_at(c.text, 0);
    EXPECT_EQ(got.len, c.len) << c.text;
    EXPECT_EQ(got.cp, c.cp) << c.text;
    EXPECT_EQ(got.valid, c.valid) << c.text;
  }
  // Counting walks the same steps.
  EXPECT_EQ(core::text::char_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(core::text::char_count("\xE2\x82" "a"), 3u);
}

}  // namespace

TEST(EnvText, EmptyCountsAsSetAndInvalidUtf8AsUnset) {
  testsupport::ScopedEnv env;
  env.set("VARU_T_EMPTY", "").set("VARU_T_BAD", "x\xc3").set("VARU_T_OK", "é").unset("VARU_T_NONE");
  EXPECT_EQ(core::text::env_text("VARU_T_EMPTY"), "");
  EXPECT_EQ(core::text::env_text("VARU_T_BAD"), std::nullopt);
  EXPECT_EQ(core::text::env_text("VARU_T_OK"), "é");
  EXPECT_EQ(core::text::env_text("VARU_T_NONE"), std::nullopt);
}
