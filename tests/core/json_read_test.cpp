// The bounded JSON reader: the same values as the library's own reader,
// and a clear refusal of text nested too deep or too large.

#include <gtest/gtest.h>

#include <string>

#include "core/json_read.hpp"
#include "util/error.hpp"

namespace jr = core::json_read;
using json = nlohmann::ordered_json;

namespace {

std::string error_of(const std::string& text) {
  try {
    jr::parse(text);
  } catch (const zido::Error& e) {
    return e.display();
  }
  return "(no error)";
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonRead, ReadsWhatTheLibraryReadsInTheSameOrder) {
  const char* cases[] = {
      "null", " true ", "-12", "18446744073709551615", "1.5e3", "\"a\\u00e9\\n\"",
      "[]", "{}", "[1,[2,[3]],{\"k\":null}]",
      "{\"z\":1,\"a\":{\"y\":[true,false],\"b\":\"x\"},\"m\":2.5}",
      // A repeated key keeps its first place and takes the last value.
      "{\"a\":1,\"b\":2,\"a\":{\"c\":3}}",
  };
  for (const char* text : cases) {
    json expected = json::parse(text);
    json got = jr::parse(text);
    EXPECT_EQ(got.dump(), expected.dump()) << text;
    ASSERT_TRUE(jr::try_parse(text).has_value()) << text;
    EXPECT_EQ(jr::try_parse(text)->dump(), expected.dump()) << text;
  }
}

TEST(JsonRead, ReportsTheFirstRepeatedKeyAtAnyDepth) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"{\"a\":1,\"b\":2}", std::nullopt},
      {"{\"a\":1,\"a\":2,\"b\":1,\"b\":2}", "a"},
      {"{\"x\":{\"k\":1,\"k\":2}}", "k"},
      {"[{\"k\":1},{\"k\":2}]", std::nullopt},  // one key in each of two objects
  };
  for (const auto& [text, key] : cases) {
    std::optional<std::string> repeated;
    jr::parse(text, &repeated);
    EXPECT_EQ(repeated, key) << text;
  }
}

TEST(JsonRead, SyntaxErrorsKeepTheLibraryText) {
  for (const char* text : {"", " ", "{", "[1,]", "{} {}", "nul"}) {
    std::string expected;
    try {
      json ignored = json::parse(text);
    } catch (const json::exception& e) {
      expected = e.what();
    }
    EXPECT_EQ(error_of(text), expected) << text;
    EXPECT_FALSE(jr::try_parse(text).has_value()) << text;
  }
}

// The library's lexer stops at a NUL byte: a value followed by one and then
// anything would otherwise pass for the whole text, where the same value
// followed by any other stray text is refused.
TEST(JsonRead, ANulByteIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\":1}\0"s, "line 1, column 8"},
      {"{\"a\":1}\0{\"b\":2}"s, "line 1, column 8"},
      {"[1,\n 2]\n\n  \0 x"s, "line 4, column 3"},
      {"1\0"s, "line 1, column 2"},
      {"\0{}"s, "line 1, column 1"},
      {"{\"a\":\"x\0y\"}"s, "line 1, column 8"},
  };
  for (const auto& [text, where] : cases) {
    EXPECT_EQ(error_of(text), "parse error at " + where + ": unexpected NUL byte; JSON text holds none");
    EXPECT_FALSE(jr::try_parse(text).has_value());
  }
}

TEST(JsonRead, NestingIsBounded) {
  EXPECT_EQ(jr::parse(nested(jr::MAX_DEPTH)).dump().size(), 2 * jr::MAX_DEPTH);
  const std::string too_deep[] = {
      nested(jr::MAX_DEPTH + 1),
      std::string(90000, '[') + std::string(90000, ']'),
      std::string(90000, '['),  // never closed: the depth is refused first
      "{\"a\":" + nested(jr::MAX_DEPTH) + "}",
  };
  for (const std::string& text : too_deep) {
    EXPECT_EQ(error_of(text), "JSON text nested deeper than 256 levels") << text.substr(0, 20);
    EXPECT_FALSE(jr::try_parse(text).has_value());
  }
}

TEST(JsonRead, SizeIsCappedBeforeReading) {
  // An array of zeros, each followed by white space, up to the limit: the
  // cheapest text of that length for the library's lexer to read through.
  // No token of it is long (the lexer keeps the text of the token it reads,
  // white space before it included), and the value it makes is small.
  std::string text;
  text.reserve(jr::MAX_BYTES + 1);
  text.assign(jr::MAX_BYTES, ' ');
  text.front() = '[';
  for (std::size_t at = 1; at + 4096 < text.size(); at += 4096) {
    text[at] = '0';
    text[at + 1] = ',';
  }
  text[text.size() - 2] = '0';
  text.back() = ']';
  EXPECT_TRUE(jr::try_parse(text).has_value());
  text += " ";
  EXPECT_EQ(error_of(text), "JSON text larger than 32 MiB");
  EXPECT_FALSE(jr::try_parse(text).has_value());
}

TEST(JsonRead, ManyKeysKeepTheirOrder) {
  std::string text = "{";
  for (int i = 0; i < 60000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"k7\":\"last\"}";
  json got = jr::parse(text);
  ASSERT_EQ(got.size(), 60000u);
  auto it = got.begin();
  for (int i = 0; i < 60000; ++i, ++it) ASSERT_EQ(it.key(), "k" + std::to_string(i));
  EXPECT_EQ(got["k7"], "last");
}
