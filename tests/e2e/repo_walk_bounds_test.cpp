// End to end: clone and pull against a registry whose listings never end.
// The walk stops with an error naming the bound it met, and what it wrote
// before is whole: no half-written file, no empty directory of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_registry.hpp"
#include "support/page_tree.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::tree_of;

namespace {

class RepoWalkBounds : public testsupport::VerbEnv {
 protected:
  RepoWalkBounds() : VerbEnv({"repo"}, "tok-repo-0001") {}

  std::size_t listings() const { return reg.requests_to("GET", "/api/pages/acme/notes/files").size(); }

  // Every name under `dir` that a staged download would leave behind.
  static std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
    return out;
  }
};

}  // namespace

// Every listing names one more directory inside the last one: d, d/d, ...
// With short names the walk ends at the deepest directory it follows; with
// long ones, where the local path would outgrow the file system. The
// clone's own directory, still empty, is taken back.
TEST_F(RepoWalkBounds, EndlessDepthStopsAtABound) {
  struct Case {
    std::string name;
    std::string error;  // a part of the error
    std::size_t listings;
  };
  const Case cases[] = {
      {"d", "...' is nested deeper than 256 directories, the most one clone or pull follows", 257},
      {std::string(200, 'd'), "is too long for this file system", 0},
  };
  for (const Case& c : cases) {
    reg.on("GET", "/api/pages/acme/notes/files",
           Reply::json_body(200, {{"files", {{{"name", c.name}, {"type", "dir"}}}}}));
    RunResult r = run({"clone", "acme/notes"});
    ASSERT_EQ(r.status, 1) << r.err;
    const std::string error = r.err_json()["data"]["error"];
    EXPECT_EQ(error.rfind("repository path '" + c.name.substr(0, 1), 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.listings) EXPECT_EQ(listings(), c.listings);
    else EXPECT_LT(listings(), 25u);
    EXPECT_FALSE(fs::exists(sb.work() / "notes"));
  }
}

// The same with a file at every level: the files fetched before the end are
// on disk whole, with no temporary file beside them; pull leaves the target
// directory it was given.
TEST_F(RepoWalkBounds, FilesWrittenBeforeTheLimitAreWhole) {
  reg.on("GET", "/api/pages/acme/notes/files",
         Reply::json_body(200, {{"files", {{{"name", "f.md"}}, {{"name", "d"}, {"type", "dir"}}}}}));
  reg.on("GET", "/api/pages/acme/notes/files/*", Reply::bytes(200, "level\n"));
  fs::create_directories(sb.work() / "here");
  RunResult r = run({"pull", "acme/notes", "--dir", "here"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err_json()["data"]["error"].get<std::string>().find("is nested deeper than 256 directories"),
            std::string::npos);
  const auto tree = tree_of(sb.work() / "here");
  EXPECT_EQ(tree.size(), 257u);
  for (const auto& [path, bytes] : tree) EXPECT_EQ(bytes, "level\n") << path;
  EXPECT_EQ(leftovers(sb.work() / "here"), std::vector<std::string>{});
}

// Listings that keep naming new directories side by side end at the most
// directories one run follows, long before the requests run away.
TEST_F(RepoWalkBounds, EndlessBreadthStopsAtTheDirectoryLimit) {
  auto next = std::make_shared<std::atomic<int>>(0);
  reg.on("GET", "/api/pages/acme/notes/files", [next](const RecordedRequest&) {
    json files = json::array();
    for (int i = 0; i < 500; ++i) files.push_back({{"name", "x"}, {"path", "d" + std::to_string(next->fetch_add(1))}, {"type", "dir"}});
    return Reply::json_body(200, {{"files", files}});
  });
  RunResult r = run({"clone", "acme/notes"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err_json()["data"]["error"],
            "the repository of acme/notes names more than 10000 directories, the most one clone or pull follows");
  EXPECT_LE(listings(), 21u);
  EXPECT_FALSE(fs::exists(sb.work() / "notes"));
}

// A name no file system holds is refused before anything is asked for it.
TEST_F(RepoWalkBounds, NameLongerThanTheFileSystemTakesIsAnError) {
  const std::string name(300, 'n');
  for (const char* type : {"dir", "file"}) {
    reg.on("GET", "/api/pages/acme/notes/files", Reply::json_body(200, {{"files", {{{"name", name}, {"type", type}}}}}));
    RunResult r = run({"clone", "acme/notes"});
    ASSERT_EQ(r.status, 1) << type << "\n" << r.err;
    EXPECT_NE(r.err_json()["data"]["error"].get<std::string>().find(
                  "has a name of 300 bytes, and a name on this file system holds at most 255"),
              std::string::npos)
        << type;
    EXPECT_EQ(lines(), std::vector<std::string>{"GET /api/pages/acme/notes/files"}) << type;
    EXPECT_FALSE(fs::exists(sb.work() / "notes")) << type;
  }
}
