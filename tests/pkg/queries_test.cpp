// Name lookups over the installed state, record keys and ordered removal.
#include <gtest/gtest.h>

#include "commands/pkg/install.hpp"

namespace install = commands::pkg::install;
using json = nlohmann::ordered_json;
using V = std::vector<std::string>;

// Runs the lookups on small JSON documents that map record keys to records, first through free
// functions that take the whole document, then through RecordLookup, which goes on answering as
// records are removed. The last test applies the same removals to a plain copy and expects both
// ways to agree, so matching and order have to change in both together.
TEST(ResolveInstalledName, ABareSlugMapsToItsOnlyRecord) {
  const json one = json::parse(R"({"acme/tool": {"slug": "tool"}})");
  const json two = json::parse(R"({"acme/tool": {"slug": "tool"}, "other/tool": {"slug": "tool"}})");
  // Here "tool" is both a key and another record's slug; the key wins.
  const json keyed = json::parse(R"({"tool": {"slug": "x"}, "acme/tool": {"slug": "tool"}})");
  EXPECT_EQ(install::resolve_installed_name(one, "tool"), "acme/tool");
  // Two records share the slug, so the name comes back unchanged instead of one being picked.
  EXPECT_EQ(install::resolve_installed_name(two, "tool"), "tool");
  EXPECT_EQ(install::resolve_installed_name(keyed, "tool"), "tool");
  EXPECT_EQ(install::resolve_installed_name(one, "acme/tool@1.0.0"), "acme/tool@1.0.0");
  EXPECT_EQ(install::resolve_installed_name(json::array(), "tool"), "tool");
}

TEST(Dependents, OnlyObjectDependenciesCountAndNeverThePackageItself) {
  const json state = json::parse(R"({
    "acme/lib": {"dependencies": {"acme/lib": "*"}},
    "acme/app": {"dependencies": {"acme/lib": "^1"}},
    "acme/arr": {"dependencies": ["acme/lib"]},
    "acme/cli": {"dependencies": {"acme/lib": "1.0.0", "acme/app": "*"}}
  })");
  // acme/lib lists itself and acme/arr names it in an array, so neither counts; the rest come in
  // document order.
  EXPECT_EQ(install::dependents_of(state, "acme/lib"), (V{"acme/app", "acme/cli"}));
  EXPECT_TRUE(install::dependents_of(json::array(), "acme/lib").empty());
}

TEST(InstalledNameVersions, AVersionThatIsNotTextIsSentAsZero) {
  const json state = json::parse(R"({"a/x": {"version": "1.2.3"}, "a/y": {"version": 2}, "a/z": {}})");
  EXPECT_EQ(install::installed_name_versions(state), (V{"a/x@1.2.3", "a/y@0.0.0", "a/z@0.0.0"}));
}

TEST(RecordKey, NameElseOwnerAndSlugElseSlug) {
  EXPECT_EQ(install::record_key(json::parse(R"({"owner": "acme", "slug": "tool"})")), "acme/tool");
  EXPECT_EQ(install::record_key(json::parse(R"({"name": "x", "owner": "acme", "slug": "tool"})")), "x");
  EXPECT_EQ(install::record_key(json::parse(R"({"slug": "tool"})")), "tool");
  // An empty owner still leaves its slash, while a missing one, as above, gives the bare slug.
  EXPECT_EQ(install::record_key(json::parse(R"({"owner": "", "slug": "tool"})")), "/tool");
}

// An uninstall of several packages looks each one up after the earlier
// ones left: names, dependents and their order are those of the document
// as the earlier swap removals left it.
TEST(RecordLookup, AnswersForTheDocumentAsTheRemovalsLeftIt) {
  const json state = json::parse(R"({
    "acme/lib": {"slug": "lib"},
    "acme/app": {"slug": "app", "dependencies": {"acme/lib": "^1"}},
    "other/lib": {"slug": "lib"},
    "acme/cli": {"slug": "cli", "dependencies": {"acme/lib": "*"}},
    "acme/web": {"slug": "web", "dependencies": {"acme/lib": "*"}}
  })");
  install::RecordLookup lookup(state);
  json removed_one_by_one = state;
  EXPECT_EQ(lookup.resolve_name("lib"), "lib");  // two records have that slug
  EXPECT_EQ(lookup.dependents_of("acme/lib"), (V{"acme/app", "acme/cli", "acme/web"}));

  // Each removal moves the last record into the gap. Taking out acme/app gives acme/lib, acme/web,
  // other/lib, acme/cli; taking out other/lib then gives acme/lib, acme/web, acme/cli.
  for (const char* key : {"acme/app", "other/lib"}) {
    lookup.swap_remove(key);
    core::json_keys::swap_remove(removed_one_by_one, key);
  }
  EXPECT_EQ(lookup.document().dump(), removed_one_by_one.dump());
  EXPECT_EQ(lookup.find("acme/app"), nullptr);
  ASSERT_NE(lookup.find("acme/web"), nullptr);
  EXPECT_EQ(*lookup.find("acme/web"), state["acme/web"]);
  // With other/lib gone a single record has this slug, so the bare name now resolves.
  EXPECT_EQ(lookup.resolve_name("lib"), "acme/lib");
  // acme/web took acme/app's place, ahead of acme/cli.
  EXPECT_EQ(lookup.dependents_of("acme/lib"), (V{"acme/web", "acme/cli"}));
  EXPECT_EQ(install::dependents_of(removed_one_by_one, "acme/lib"), lookup.dependents_of("acme/lib"));
}
