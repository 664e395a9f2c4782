#include "core/json_write.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json_read.hpp"
#include "util/error.hpp"

namespace {

using core::json_write::json;
namespace jw = core::json_write;

std::string gathered(const json& value, int indent, std::size_t* pieces = nullptr) {
  std::string out;
  jw::write(value, indent, [&](std::string_view piece) {
    EXPECT_LE(piece.size(), jw::PIECE_BYTES);
    out.append(piece);
    if (pieces) ++*pieces;
  });
  return out;
}

// The streamed text is byte for byte the library's own, in both forms, so
// nothing a user or a script reads changes.
TEST(JsonWrite, StreamsTheSameBytesAsTheLibrarysDump) {
  json deep = json::array();
  json* at = &deep;
  for (int i = 0; i < 40; ++i) at = &(at->emplace_back(json::array()));
  at->push_back(0);
  const json cases[] = {
      json(nullptr),
      json::object(),
      json::array(),
      json::parse(R"({"b":[1,2.5,{"c":null}],"a":"x\u00e9\n","e":{},"f":[]})"),
      json(std::string("bad \xc3 utf-8 \xff")),
      deep,
  };
  for (const json& value : cases) {
    for (int indent : {jw::PRETTY, jw::COMPACT}) {
      const std::string expected = value.dump(indent, ' ', false, json::error_handler_t::replace);
      EXPECT_EQ(gathered(value, indent), expected);
      EXPECT_EQ(jw::size(value, indent), expected.size());
      EXPECT_EQ(jw::text(value, indent), expected);
    }
  }
}

// Written at a depth, a value's text is the one it has as a member of an
// enclosing object, so a caller can frame it without copying it there.
TEST(JsonWrite, AtADepthTheTextIsTheMembersText) {
  json deep = json::array();
  json* at = &deep;
  for (std::size_t i = 1; i < core::json_read::MAX_DEPTH; ++i) at = &(at->emplace_back(json::array()));
  at->push_back(0);
  const json cases[] = {json(nullptr), json::object(), json::parse(R"({"b":[1,{"c":null}],"a":"x"})"), deep};
  for (const json& value : cases) {
    json frame = json::object();
    frame["k"] = {{"k", value}};
    const std::string whole = frame.dump(2);
    const std::string prefix = "{\n  \"k\": {\n    \"k\": ";
    const std::string expected = whole.substr(prefix.size(), whole.size() - prefix.size() - std::string("\n  }\n}").size());
    std::string out;
    jw::write(value, jw::PRETTY, [&](std::string_view piece) { out.append(piece); }, 2);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonWrite, LongTextIsHandedOnInPieces) {
  json value = json::array();
  for (int i = 0; i < 100000; ++i) value.push_back(i);
  std::size_t pieces = 0;
  EXPECT_EQ(gathered(value, jw::PRETTY, &pieces), value.dump(2));
  EXPECT_GT(pieces, 1u);
}

TEST(JsonWrite, AThrowFromTheSinkStopsTheWriting) {
  json value = json::array();
  for (int i = 0; i < 100000; ++i) value.push_back("some text");
  std::size_t calls = 0;
  EXPECT_THROW(jw::write(value, jw::PRETTY,
                         [&](std::string_view) {
                           ++calls;
                           throw std::runtime_error("disk full");
                         }),
               std::runtime_error);
  EXPECT_EQ(calls, 1u);
}

// A small document nested deep grows past the reader's cap once indented:
// it is refused before any of its text is made.
TEST(JsonWrite, DocumentLargerThanTheReaderTakesIsRefused) {
  json value = json::array();
  json* at = &value;
  for (std::size_t i = 1; i < core::json_read::MAX_DEPTH; ++i) at = &(at->emplace_back(json::array()));
  for (int i = 0; i < 70000; ++i) at->push_back(0);
  try {
    (void)jw::document(value, "\n");
    FAIL() << "expected a refusal";
  } catch (const zido::Error& e) {
    EXPECT_NE(std::string(e.what()).find("32 MiB"), std::string::npos) << e.what();
  }
  const json small = json::parse(R"({"name":"x","version":"1.0.0"})");
  EXPECT_EQ(jw::document(small, "\n"), small.dump(2) + "\n");
  EXPECT_EQ(jw::document(small, "", jw::COMPACT), small.dump());
}

}  // namespace
