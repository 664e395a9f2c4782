// A resolver entry decoded once: every key read with its type and its
// fallback, the values the records copy kept as sent, and names that cannot
// stand as a module directory refused with the error the run gives.
#include <gtest/gtest.h>

#include "commands/pkg/entry.hpp"
#include "core/state.hpp"
#include "support/env.hpp"

namespace install = commands::pkg::install;
using json = nlohmann::ordered_json;

namespace {

// Decodes hand-written JSON entries and compares their fields with literals or with paths built
// from core::state::prefix(). The fixture points that prefix into a temporary directory before a
// test body runs, and decoding has to come after, because the module and cache paths lie under it.
// The first test is about value types and fallbacks, the second about which owners, slugs and
// versions leave an entry without a module directory.
struct EntryTest : ::testing::Test {
  // ZEVEREV_PREFIX can name the prefix as well, so one inherited from the shell is cleared. Both
  // members are built before this body runs, which makes tmp.path() usable here.
  EntryTest() { env.unset("ZEVEREV_PREFIX").set("VARU_ZIDO_PREFIX", (tmp.path() / "prefix").string()); }
  testsupport::ScopedEnv env;
  testsupport::TempDir tmp;
};

}  // namespace

TEST_F(EntryTest, EveryKeyIsReadWithItsTypeOrTakesItsFallback) {
  const json sent = json::parse(R"({
    "name": "acme/tool", "owner": "acme", "slug": "tool", "version": "1.2.0", "type": "component",
    "tarball": "/t/tool.tgz", "integrity": "sha256-x", "signature": "c2ln", "signing_key_id": "k1",
    "needs_sudo": true, "scripts": {"install": "./i.sh", "postinstall": 7},
    "dependencies": ["not", "an", "object"], "org_id": {"id": 3}, "org_name": 12,
    "dev": true, "optional": true, "unknown": [1, 2]
  })");
  const install::ResolvedEntry e = install::ResolvedEntry::decode(sent);
  EXPECT_EQ(e.sent, sent);
  EXPECT_EQ(e.key, "acme/tool");
  EXPECT_EQ(e.at, "acme/tool@1.2.0");
  EXPECT_EQ(e.type, "component");
  EXPECT_EQ(e.tarball, "/t/tool.tgz");
  EXPECT_EQ(e.integrity, "sha256-x");
  EXPECT_EQ(e.signature, "c2ln");
  EXPECT_EQ(e.signing_key_id, "k1");
  EXPECT_TRUE(e.needs_sudo && e.dev && e.optional);
  EXPECT_EQ(e.install_script, "./i.sh");
  EXPECT_EQ(e.postinstall_script, std::nullopt);  // not a text
  // What the records copy is copied whatever it holds.
  EXPECT_EQ(e.dependencies, sent["dependencies"]);
  EXPECT_EQ(e.org_id, sent["org_id"]);
  EXPECT_EQ(e.org_name, 12);
  EXPECT_EQ(e.module_dir, core::state::prefix() / "acme" / "tool");
  // Owner and slug are joined by two underscores, so the archive is one file right in .cache, with
  // no folder per owner.
  EXPECT_EQ(e.cached, core::state::prefix() / ".cache" / "acme__tool-1.2.0.tgz");
  EXPECT_FALSE(e.refused);

  // Every key of another type: the fallbacks.
  const json odd = json::parse(R"({
    "name": 1, "owner": "acme", "slug": "tool", "version": "1.0.0", "type": 5, "tarball": [], "integrity": null,
    "signature": false, "signing_key_id": 2, "needs_sudo": "yes", "scripts": "install.sh", "dev": 1,
    "optional": "true"
  })");
  const install::ResolvedEntry o = install::ResolvedEntry::decode(odd);
  EXPECT_EQ(o.name, std::nullopt);
  EXPECT_EQ(o.display_name(), "?");
  // With "name" a number, the key is put together from owner and slug, while display_name() above
  // does not fall back on them.
  EXPECT_EQ(o.key, "acme/tool");
  EXPECT_EQ(o.type, "");
  EXPECT_EQ(o.tarball, "");
  EXPECT_EQ(o.integrity, "");
  EXPECT_EQ(o.signature, "");
  EXPECT_EQ(o.signing_key_id, std::nullopt);
  // A flag needs a JSON true: "yes", 1 and "true" all leave it off.
  EXPECT_FALSE(o.needs_sudo || o.dev || o.optional);
  EXPECT_EQ(o.install_script, std::nullopt);
  // This key and the two org keys are absent from odd: dependencies then reads as an empty object,
  // the others as null.
  EXPECT_EQ(o.dependencies, json::object());
  EXPECT_EQ(o.org_id, nullptr);
  EXPECT_EQ(o.org_name, nullptr);
  // The run's result shows "version" and "type" as they were sent.
  EXPECT_EQ(o.listed, json::parse(R"({"name": "acme/tool", "version": "1.0.0", "type": 5})"));
}

TEST_F(EntryTest, NamesThatCannotStandAsAModuleDirectoryAreRefusedWithTheRunsError) {
  struct Case {
    json sent;
    std::string error;  // empty: not refused
  };
  const std::vector<Case> cases = {
      {{{"owner", "acme"}, {"slug", ".x"}, {"version", "1.0.0"}},
       "refusing to install acme/.x@1.0.0: slug '.x' begins with '.', which the install prefix keeps for its own "
       "entries"},
      {{{"owner", ".hidden"}, {"slug", "x"}, {"version", "1.0.0"}},
       "refusing to install .hidden/x@1.0.0: owner '.hidden' begins with '.', which the install prefix keeps for "
       "its own entries"},
      {{{"owner", "acme"}, {"slug", "a/b"}, {"version", "1.0.0"}},
       "refusing to install acme/a/b@1.0.0: slug 'a/b' contains '/'"},
      {{{"owner", "acme"}, {"slug", "x"}, {"version", ".."}}, "refusing to install acme/x@..: version '..' is '..'"},
      {{{"name", "x"}, {"version", "1.0.0"}}, "refusing to install x@1.0.0: slug '' is empty"},
      // An empty owner puts the package right in the prefix.
      {{{"owner", ""}, {"slug", "x"}, {"version", "1.0.0"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.dump());
    const install::ResolvedEntry e = install::ResolvedEntry::decode(c.sent);
    if (c.error.empty()) {
      EXPECT_FALSE(e.refused);
      // An owner that is present but empty still gives the key its slash, though the directory has
      // no part for it.
      EXPECT_EQ(e.key, "/x");
      EXPECT_EQ(e.module_dir, core::state::prefix() / "x");
    } else {
      ASSERT_TRUE(e.refused);
      EXPECT_EQ(e.refused->display(), c.error);
      // A refused entry carries no module directory at all, not even the offending one.
      EXPECT_TRUE(e.module_dir.empty());
    }
  }
  EXPECT_TRUE(install::decode_entries(json::object()).empty());
  // An element that is no object, here 3, still gets an entry, so the result is as long as the
  // array.
  EXPECT_EQ(install::decode_entries(json::array({json::object(), 3})).size(), 2u);
}
