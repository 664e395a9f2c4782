// Through the real binary: a state or pin file that no longer parses stops
// the install with an error naming it, and is left exactly as it was rather
// than replaced by a document that forgets its records or its pinned key.

#include "e2e/pkg_e2e.hpp"

using namespace pkge2e;

namespace {

struct DamagedState : TwoPackages {};

}  // namespace

TEST_F(DamagedState, AnUnparsableFileIsNamedAndKept) {
  ASSERT_TRUE(exited(pkg({"install", "acme/one"}), 0));
  struct Case {
    const char* file;
    std::string damaged;
  } cases[] = {
      {".installed.json", "{\"acme/one\": {\"version\": \"1.0"},
      {".cache/registry-keys.json", "{\"" + server.url() + "\": {\"key_id\": \"test-"},
      // A document followed by a NUL byte and more is no more whole than one
      // followed by any other stray text.
      {".installed.json", std::string("{}") + '\0' + "{\"acme/one\": {}}"},
  };
  for (const auto& c : cases) {
    const fs::path path = sb.prefix() / c.file;
    const std::string before = slurp(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.damaged;

    auto r = pkg_json({"install", "acme/two"});
    ASSERT_TRUE(exited(r, 1)) << c.file;
    const std::string msg = r.err_json()["data"]["error"];
    EXPECT_NE(msg.find("failed to parse " + path.string()), std::string::npos) << msg;
    EXPECT_EQ(slurp(path), c.damaged) << c.file;
    EXPECT_FALSE(fs::exists(module("acme", "two"))) << c.file;

    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
  }
  // Restored, the same install goes through.
  ASSERT_TRUE(exited(pkg({"install", "acme/two"}), 0));
  EXPECT_EQ(keys_of(installed()), (std::vector<std::string>{"acme/one", "acme/two"}));
}

TEST_F(DamagedState, ADocumentThatCannotHoldRecordsIsNamedAndKept) {
  ASSERT_TRUE(exited(pkg({"install", "acme/one"}), 0));
  struct Case {
    const char* file;
    std::string text;
    std::string why;
  } cases[] = {
      {".installed.json", "[]", "it holds a JSON array, not an object of records"},
      {".lock.json", "[]", "it holds a JSON array, not an object of records"},
      {".lock.json", R"({"packages": ["acme/one"]})", "its \"packages\" is a JSON array, not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.text);
    const fs::path path = sb.prefix() / c.file;
    const std::string before = slurp(path);
    // The other document is not touched either.
    const fs::path other_path = sb.prefix() / (std::string(c.file) == ".lock.json" ? ".installed.json" : ".lock.json");
    const std::string other = slurp(other_path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;

    auto r = pkg_json({"install", "acme/two"});
    ASSERT_TRUE(exited(r, 1));
    EXPECT_EQ(r.err_json()["data"]["error"], "refusing to use " + path.string() + ": " + c.why);
    EXPECT_EQ(slurp(path), c.text);
    EXPECT_EQ(slurp(other_path), other);
    EXPECT_FALSE(fs::exists(module("acme", "two")));

    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
  }
}
