// End to end: the files a user names or keeps, whatever kind they are. Every
// verb that uploads a named file sends it whole, byte for byte, whether it is
// a plain file, a link, a named pipe or standard input, and refuses a
// directory or a device by name before any request. Every verb that rewrites
// a file in the package directory changes it where it lives (a link stays a
// link, a hard-linked file keeps its other names), never opens a pipe or a
// device, and leaves everything outside the package as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/concurrent.hpp"
#include "support/env.hpp"
#include "support/fake_registry.hpp"
#include "support/file_kinds.hpp"
#include "support/page_tree.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::FileKind;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every entry under `dir` with its modes too: a rewrite must keep them. Two
// equal snapshots mean nothing in the tree changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  return testsupport::snapshot(dir, {.modes = true});
}

// Feeds `bytes` into a named pipe once the command opens it for reading;
// gives up quietly when the command never does.
class PipeWriter {
 public:
  PipeWriter(fs::path fifo, std::string bytes) : fifo_(std::move(fifo)), bytes_(std::move(bytes)) {
    thread_ = std::thread([this] {
      int fd = -1;
      while (!stop_ && (fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      std::size_t done = 0;
      while (done < bytes_.size()) {
        ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~PipeWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  fs::path fifo_;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The kinds of file a user can name, laid out under work()/kinds. The
// "outside" directory lies beside the working directory.
enum class Kind { Regular, LinkInside, LinkOutside, HardLink, Fifo, Stdin, Device, Directory };

struct KindRow {
  Kind kind;
  const char* label;
  const char* path;  // as typed, relative to work() unless absolute
  bool readable;     // sent whole, or refused before any request
};

const std::vector<KindRow>& kind_rows() {
  static const std::vector<KindRow> rows = {
      {Kind::Regular, "regular file", "kinds/shot.png", true},
      {Kind::LinkInside, "link inside", "kinds/link-in.png", true},
      {Kind::LinkOutside, "link outside", "kinds/link-out.png", true},
      {Kind::HardLink, "hard link", "kinds/hard.png", true},
      {Kind::Fifo, "named pipe", "kinds/fifo.png", true},
      {Kind::Stdin, "standard input pipe", "/dev/stdin", true},
      {Kind::Device, "link to /dev/zero", "kinds/zero.png", false},
      {Kind::Directory, "directory", "kinds/dir.png", false},
  };
  return rows;
}

// Binary, with NUL, CR LF and 0xFF bytes, and larger than a pipe's buffer, so
// that a short or text-mode read shows.
std::string payload() {
  std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
  for (int i = 0; i < 300 * 1024; ++i) bytes += static_cast<char>((i * 131) & 0xff);
  return bytes;
}

class UserFiles : public testsupport::VerbEnv {
 protected:
  UserFiles() : VerbEnv({}, "tok-files-0001") {}

  fs::path outside() const { return outside(sb); }
  static fs::path outside(const testsupport::Sandbox& in) { return in.root() / "outside"; }

  void lay_out_kinds() { lay_out_kinds(sb); }
  void lay_out_kinds(const testsupport::Sandbox& in) {
    const fs::path k = in.work() / "kinds";
    put(k / "shot.png", bytes);
    put(in.work() / "data/in.png", bytes);
    fs::create_symlink("../data/in.png", k / "link-in.png");
    put(outside(in) / "out.png", bytes);
    fs::create_symlink(outside(in) / "out.png", k / "link-out.png");
    put(outside(in) / "hard-src.png", bytes);
    fs::create_hard_link(outside(in) / "hard-src.png", k / "hard.png");
    ASSERT_EQ(::mkfifo((k / "fifo.png").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", k / "zero.png");
    fs::create_directories(k / "dir.png");
  }

  // Runs the command with the kind's path in place of "{}"; a named pipe gets
  // its writer, standard input the bytes. In this fixture's sandbox, or in
  // `in`, talking to `to`.
  RunResult run_with(const KindRow& row, std::vector<std::string> args) {
    return run_with(row, std::move(args), sb, reg);
  }
  RunResult run_with(const KindRow& row, std::vector<std::string> args, testsupport::Sandbox& in,
                     testsupport::FakeRegistry& to) {
    for (std::string& a : args)
      if (a == "{}") a = row.path;
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), args.begin(), args.end());
    to.clear_requests();
    in.timeout_seconds = 20;  // a hang shows as a kill, not a stuck suite
    if (row.kind == Kind::Fifo) {
      PipeWriter writer(in.work() / row.path, bytes);
      return in.run(all);
    }
    return in.run(all, row.kind == Kind::Stdin ? bytes : std::string());
  }

  const std::string bytes = payload();
};

// One uploading verb: its command line, and where the file's bytes go.
struct UploadVerb {
  const char* label;
  std::vector<std::string> args;
  std::string target;     // the request that carries the file
  std::string part_name;  // the part that holds its bytes
  bool pushes_absolute;   // false: an absolute path is passed on, not read
};

TEST_F(UserFiles, EveryUploadSendsTheNamedFileWholeOrRefusesItByName) {
  const std::vector<UploadVerb> verbs = {
      {"issue image", {"issue", "create", "team/notes", "--title", "T", "--image", "{}"},
       "/api/pages/team/notes/attachments", "file", true},
      {"pr comment image", {"pr", "comment", "7", "-b", "see", "--page", "team/notes", "--image", "{}"},
       "/api/pages/team/notes/attachments", "file", true},
      {"repo push", {"repo", "push", "team/notes", "--files", "{}"}, "/api/pages/team/notes/files", "files", true},
      {"release upload", {"release", "upload", "team/notes", "1.0.0", "{}"}, "/api/packages/team/notes/1.0.0/assets",
       "files", true},
      {"page hero", {"page", "hero", "team/notes", "--image", "{}"}, "/api/pages/team/notes/files", "files", false},
  };
  // Every verb with every kind it takes, spread over lanes side by side: each
  // lane a registry, and a sandbox with the kinds laid out, whose outside
  // must be as it was after all the lane's runs.
  struct Case {
    const UploadVerb* verb;
    const KindRow* row;
  };
  std::vector<Case> cases;
  for (const UploadVerb& verb : verbs)
    for (const KindRow& row : kind_rows())
      if (row.path[0] != '/' || verb.pushes_absolute) cases.push_back({&verb, &row});
  const std::size_t lanes = std::min(cases.size(), testsupport::default_lanes());
  testsupport::for_each_concurrently(lanes, [&](std::size_t l) {
    testsupport::FakeRegistry lane_reg{testsupport::FakeRegistry::Options{.workers = 2}};
    testsupport::Sandbox lane;
    lane.use_registry(lane_reg.url());
    lane.set_token("tok-files-0001");
    lay_out_kinds(lane);
    answer_everything(lane_reg, {{"ok", true}});
    lane_reg.on("POST", "/api/pages/team/notes/attachments", Reply::json_body(201, {{"url", "/files/a.png"}}));
    lane_reg.on("POST", "/api/pages/team/notes/files", Reply::json_body(201, {{"commit", "c1"}}));
    lane_reg.on("POST", "/api/packages/team/notes/1.0.0/assets", Reply::json_body(201, {{"assets", json::array()}}));
    const auto outside_before = snapshot(outside(lane));
    for (std::size_t i = l; i < cases.size(); i += lanes) {
      const UploadVerb& verb = *cases[i].verb;
      const KindRow& row = *cases[i].row;
      SCOPED_TRACE(std::string(verb.label) + " / " + row.label);
      RunResult r = run_with(row, verb.args, lane, lane_reg);
      if (row.readable) {
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) continue;
        const std::vector<RecordedRequest> sent = lane_reg.requests();
        const RecordedRequest* carrier = nullptr;
        for (const RecordedRequest& req : sent)
          if (req.target == verb.target) carrier = &req;
        EXPECT_NE(carrier, nullptr) << ::testing::PrintToString(lines(lane_reg));
        if (carrier == nullptr) continue;
        const auto* part = carrier->part(verb.part_name);
        EXPECT_NE(part, nullptr);
        if (part == nullptr) continue;
        EXPECT_EQ(part->bytes.size(), bytes.size());
        EXPECT_TRUE(part->bytes == bytes);
      } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(lane_reg.requests().empty()) << ::testing::PrintToString(lines(lane_reg));
        // After any "skip" lines, the error envelope.
        const std::string error = json::parse(r.err.substr(r.err.rfind("{\n  \"status\"")))["data"]["error"];
        // Named by its path; a directory that push walks holds nothing, and
        // release upload passes over what is not a file.
        const bool named = error.find(row.path) != std::string::npos ||
                           error == "nothing to push (no files matched)" ||
                           error == "no files uploaded (none of the given paths were files)";
        EXPECT_TRUE(named) << error;
      }
    }
    EXPECT_EQ(snapshot(outside(lane)), outside_before);
  });
}

TEST_F(UserFiles, ARefusedFileNamesWhatItIs) {
  lay_out_kinds();
  answer_everything({{"ok", true}});
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {{"issue", "create", "team/notes", "--title", "T", "--image", "kinds/zero.png"},
            "reading image kinds/zero.png: not a regular file or a pipe but a character device, which is not read"},
           {{"issue", "create", "team/notes", "--title", "T", "--image", "kinds/dir.png"},
            "reading image kinds/dir.png: Is a directory (os error 21)"},
           {{"repo", "push", "team/notes", "--files", "kinds/zero.png"},
            "kinds/zero.png: not a regular file or a pipe but a character device, which is not read"},
           {{"page", "hero", "team/notes", "--image", "kinds/dir.png"}, "kinds/dir.png: Is a directory (os error 21)"},
       }) {
    RunResult r = run(row.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err_json()["data"]["error"], row.error);
    EXPECT_TRUE(reg.requests().empty());
  }
}

// ---- every file a verb reads, in every kind --------------------------------

// One verb that reads a file: where the file is, how the verb is run, and
// what it makes of the file when it is read and when it is not.
struct ReadingVerb {
  const char* label;
  std::string file;  // relative to work()
  std::string cwd;   // relative to work(); the verb runs there
  std::vector<std::string> args;
  std::string content;  // what a readable kind holds
  bool named;           // typed on the command line: a pipe is read too
  std::function<void(const RunResult&)> read;
  std::function<void(FileKind, const RunResult&)> not_read;
  std::function<void()> setup = {};  // the rest of what the verb needs
};

class FileKinds : public UserFiles {
 protected:
  // Runs the verb in its directory, in this fixture's sandbox or in `in`,
  // talking to `to`.
  RunResult run_verb(const ReadingVerb& verb, FileKind kind) { return run_verb(verb, kind, sb, reg); }
  static RunResult run_verb(const ReadingVerb& verb, FileKind kind, testsupport::Sandbox& in,
                            testsupport::FakeRegistry& to) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), verb.args.begin(), verb.args.end());
    to.clear_requests();
    in.timeout_seconds = 20;  // a verb that waits on a pipe shows as a kill
    in.cwd = in.work() / verb.cwd;
    RunResult r;
    if (kind == FileKind::Fifo && verb.named) {
      PipeWriter writer(in.work() / verb.file, verb.content);
      r = in.run(args);
    } else {
      r = in.run(args);
    }
    in.cwd.reset();
    return r;
  }

  std::string error_of(const RunResult& r) { return r.err_json()["data"]["error"]; }
};

// Every file a verb reads from the user's package directory, checkout,
// configuration or command line, in each kind it can take. One found in a
// directory is read only as a regular file (or a link to one): a pipe, a
// device or a socket in its place is never opened, so nothing waits or reads
// without end. One typed on the command line may be a pipe as well.
TEST_F(FileKinds, EveryReaderTakesAFileAndNeverWaitsOnAnythingElse) {
  const std::string not_regular = "not a regular file (a pipe, a device or a socket is not read)";
  const std::string is_dir = "Is a directory (os error 21)";
  auto special = [&](FileKind kind) { return kind == FileKind::Directory ? is_dir : not_regular; };
  // `pkg lint` ends with its findings (this package has others as well).
  auto skill_finding = [&](const RunResult& r) {
    const json errors = r.err_json()["data"]["errors"];
    return std::find(errors.begin(), errors.end(),
                     "SKILL.md: must start with YAML frontmatter (--- name: ... description: ... ---) before the "
                     "markdown body.") != errors.end();
  };
  // The table for a lane, whose sandbox and registry stand in for the
  // fixture's.
  auto verbs_in = [&](testsupport::Sandbox& sb, testsupport::FakeRegistry& reg) -> std::vector<ReadingVerb> {
    auto installed_version = [&sb] {
      return json::parse(sb.read_file(sb.prefix() / ".installed.json"))["acme/tool"]["version"];
    };
    return {
        {"pkg link: the checkout's package.json", "checkout/package.json", "",
         {"pkg", "link", "acme/tool", "--path", "checkout"}, R"({"slug": "tool", "version": "2.0.0"})", false,
         [installed_version](const RunResult& r) {
           ASSERT_EQ(r.status, 0) << r.err;
           EXPECT_EQ(installed_version(), "2.0.0");
         },
         // Like a missing one: the slug check is skipped, the link made.
         [installed_version](FileKind, const RunResult& r) {
           ASSERT_EQ(r.status, 0) << r.err;
           EXPECT_EQ(installed_version(), "linked");
         }},
        {"pkg version: package.json", "pkg/package.json", "pkg", {"pkg", "version", "patch"},
         R"({"version": "1.0.0"})", false,
         [&](const RunResult& r) {
           ASSERT_EQ(r.status, 0) << r.err;
           EXPECT_EQ(r.out_json()["data"]["to"], "1.0.1");
         },
         [&](FileKind kind, const RunResult& r) {
           ASSERT_EQ(r.status, 1) << r.err;
           EXPECT_EQ(error_of(r), special(kind));
         }},
        {"pkg pack: package.json", "pkg/package.json", "pkg", {"pkg", "pack", "--out", "../tool.tgz"},
         R"({"slug": "tool", "version": "1.0.0", "type": "component", "description": "A tool that shows the kinds.",
           "dependencies": {}})",
         false,
         [&](const RunResult& r) {
           ASSERT_EQ(r.status, 0) << r.err;
           EXPECT_TRUE(fs::is_regular_file(sb.work() / "tool.tgz"));
         },
         [&](FileKind kind, const RunResult& r) {
           ASSERT_EQ(r.status, 1) << r.err;
           EXPECT_EQ(error_of(r), "reading package.json: " + special(kind));
         },
         [&] { put(sb.work() / "pkg/README.md", "# tool\n"); }},
        {"pkg lint: SKILL.md", "pkg/SKILL.md", "pkg", {"pkg", "lint"},
         "---\nname: tool\ndescription: Use when the user asks for tool things.\n---\n\n# Tool\n", false,
         [&](const RunResult& r) { EXPECT_FALSE(skill_finding(r)) << r.err; },
         // Like a SKILL.md without front matter: the finding, and no wait.
         [&](FileKind, const RunResult& r) { EXPECT_TRUE(skill_finding(r)) << r.err; },
         [&] { put(sb.work() / "pkg/package.json", R"({"slug": "tool", "type": "skill", "version": "1.0.0"})"); }},
        {"config.json", "../config/varu-zido/config.json", "", {"config", "show"}, R"({"aliases": {"x": "status"}})",
         false,
         [&](const RunResult& r) {
           ASSERT_EQ(r.status, 0) << r.err;
         },
         [&](FileKind kind, const RunResult& r) {
           ASSERT_EQ(r.status, 1) << r.err;
           EXPECT_EQ(error_of(r), "Failed to read config at " + sb.config_file().string() + ": " + special(kind));
         }},
        {"pkg notes --file", "notes.md", "", {"pkg", "notes", "acme/tool@1.0.0", "--file", "notes.md"},
         "what changed", true,
         [&](const RunResult& r) {
           ASSERT_EQ(r.status, 0) << r.err;
           EXPECT_EQ(json::parse(reg.only_request().body)["notes"], "what changed");
         },
         [&](FileKind kind, const RunResult& r) {
           ASSERT_EQ(r.status, 1) << r.err;
           const std::string why = kind == FileKind::Directory ? is_dir
                                   : kind == FileKind::Socket
                                       ? "not a regular file or a pipe but a socket, which is not read"
                                       : "not a regular file or a pipe but a character device, which is not read";
           EXPECT_EQ(error_of(r), "reading notes.md: " + why);
           EXPECT_TRUE(reg.requests().empty());
         }},
        {"pr create --files", "x.md", "", {"pr", "create", "team/notes", "--title", "T", "--files", "x.md"},
         "proposed text", true,
         [&](const RunResult& r) {
           ASSERT_EQ(r.status, 0) << r.err;
           EXPECT_EQ(json::parse(reg.only_request().body)["files"][0]["content"], "proposed text");
         },
         [&](FileKind, const RunResult& r) {
           ASSERT_EQ(r.status, 1) << r.err;
           EXPECT_EQ(error_of(r), "file not found: x.md");
           EXPECT_TRUE(reg.requests().empty());
         }},
    };
  };
  // Every verb with every kind, spread over lanes side by side: each lane a
  // registry and a sandbox, emptied before each case.
  const std::vector<FileKind> kinds = {FileKind::Regular,       FileKind::LinkToRegular, FileKind::Fifo,
                                       FileKind::LinkToDevZero, FileKind::Directory,     FileKind::Socket};
  const std::size_t count = verbs_in(sb, reg).size() * kinds.size();
  const std::size_t lanes = std::min(count, testsupport::default_lanes());
  testsupport::for_each_concurrently(lanes, [&](std::size_t l) {
    testsupport::FakeRegistry lane_reg{testsupport::FakeRegistry::Options{.workers = 2}};
    testsupport::Sandbox lane;
    lane.use_registry(lane_reg.url());
    lane.set_token("tok-files-0001");
    answer_everything(lane_reg, {{"ok", true}});
    const std::vector<ReadingVerb> verbs = verbs_in(lane, lane_reg);
    for (std::size_t i = l; i < count; i += lanes) {
      const ReadingVerb& verb = verbs[i / kinds.size()];
      const FileKind kind = kinds[i % kinds.size()];
      SCOPED_TRACE(std::string(verb.label) + " / " + testsupport::label(kind));
      for (const auto& e : fs::directory_iterator(lane.work())) fs::remove_all(e.path());
      fs::remove_all(lane.config_file().parent_path());
      fs::remove_all(lane.prefix());
      const fs::path file = lane.work() / verb.file;
      fs::create_directories(lane.work() / verb.cwd);
      fs::create_directories(file.parent_path());
      testsupport::make_file_kind(file, kind, verb.content);
      if (verb.setup) verb.setup();
      RunResult r = run_verb(verb, kind, lane, lane_reg);
      EXPECT_NE(r.status, 128 + 9) << "the verb hung";
      if (r.status == 128 + 9) continue;
      const bool readable =
          kind == FileKind::Regular || kind == FileKind::LinkToRegular || (kind == FileKind::Fifo && verb.named);
      if (readable) {
        verb.read(r);
      } else {
        verb.not_read(kind, r);
      }
    }
  });
}

// ---- rewriting the user's files ---------------------------------------------

// How a file in the package directory is laid out: `name` holds `text` as a
// plain file, or leads to it through a link or a second name.
struct Layout {
  Kind kind;
  const char* label;
};

const std::vector<Layout>& rewrite_layouts() {
  static const std::vector<Layout> rows = {
      {Kind::Regular, "regular file"}, {Kind::LinkInside, "link inside"}, {Kind::LinkOutside, "link outside"},
      {Kind::HardLink, "hard link"},   {Kind::Fifo, "named pipe"},        {Kind::Device, "link to /dev/zero"},
  };
  return rows;
}

class UserRewrites : public UserFiles {
 protected:
  fs::path pkg() const { return sb.work() / "pkg"; }

  // Places `text` at pkg()/`name` in the layout's way; returns the file that
  // holds the text (the link's target, or the other name), empty for a pipe
  // or a device.
  fs::path place(Kind kind, const std::string& name, const std::string& text) {
    const fs::path at = pkg() / name;
    fs::create_directories(at.parent_path());
    switch (kind) {
      case Kind::Regular:
        put(at, text);
        ::chmod(at.c_str(), 0640);
        return at;
      case Kind::LinkInside:
        put(pkg() / "real" / name, text);
        ::chmod((pkg() / "real" / name).c_str(), 0640);
        fs::create_symlink(fs::relative(pkg() / "real" / name, at.parent_path()), at);
        return pkg() / "real" / name;
      case Kind::LinkOutside:
        put(outside() / name, text);
        ::chmod((outside() / name).c_str(), 0640);
        fs::create_symlink(outside() / name, at);
        return outside() / name;
      case Kind::HardLink:
        put(outside() / name, text);
        ::chmod((outside() / name).c_str(), 0640);
        fs::create_hard_link(outside() / name, at);
        return outside() / name;
      case Kind::Fifo:
        EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0);
        return {};
      default:
        fs::create_symlink("/dev/zero", at);
        return {};
    }
  }

  RunResult run_in_pkg(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), args.begin(), args.end());
    reg.clear_requests();
    sb.timeout_seconds = 20;
    // The sandbox runs in work(); the package is a directory below it.
    std::vector<std::string> sh = {"-c", "cd pkg && exec \"$0\" \"$@\"", testsupport::binary_path()};
    sh.insert(sh.end(), all.begin(), all.end());
    return sb.run_program("/bin/sh", sh);
  }

  // The layout's file after the verb: the link is still a link to the same
  // place, the other name still shares the inode, and the mode is kept.
  void expect_in_place(Kind kind, const std::string& name, const fs::path& holder, const std::string& want) {
    const fs::path at = pkg() / name;
    EXPECT_EQ(sb.read_file(holder), want);
    EXPECT_EQ(fs::status(holder).permissions() & fs::perms::mask, fs::perms(0640));
    if (kind == Kind::LinkInside || kind == Kind::LinkOutside) {
      EXPECT_TRUE(fs::is_symlink(at));
    } else if (kind == Kind::HardLink) {
      EXPECT_TRUE(fs::equivalent(at, holder));
      EXPECT_EQ(fs::hard_link_count(at), 2u);
    }
  }

  // Outside the package only the file a link leads to (`holder`) has changed.
  void expect_outside_unchanged_but(const fs::path& holder, const std::map<std::string, std::string>& before) {
    auto now = snapshot(outside());
    auto want = before;
    const std::string rel = fs::relative(holder, outside()).string();
    if (want.count(rel)) want[rel] = now[rel];
    EXPECT_EQ(now, want);
  }
};

TEST_F(UserRewrites, VersionBumpChangesPackageJsonWhereItLivesAndKeepsEveryNumber) {
  const std::string before =
      "{\"slug\":\"tool\", \"version\": \"1.2.3\",\n"
      " \"numbers\": {\"one\": 1.0, \"kilo\": 1e3, \"big\": 12345678901234567890, \"tenth\": 0.1,\n"
      "   \"huge\": 123456789012345678901234567890, \"exp\": 2.50E-3, \"neg\": -0, \"list\": [1.10, -7, 3e+0]},\n"
      " \"text\": \"caf\\u00e9 \\\"q\\\"\", \"flags\": [true, false, null], \"empty\": {}, \"none\": []}";
  const std::string after =
      "{\n"
      "  \"slug\": \"tool\",\n"
      "  \"version\": \"1.2.4\",\n"
      "  \"numbers\": {\n"
      "    \"one\": 1.0,\n"
      "    \"kilo\": 1e3,\n"
      "    \"big\": 12345678901234567890,\n"
      "    \"tenth\": 0.1,\n"
      "    \"huge\": 123456789012345678901234567890,\n"
      "    \"exp\": 2.50E-3,\n"
      "    \"neg\": -0,\n"
      "    \"list\": [\n"
      "      1.10,\n"
      "      -7,\n"
      "      3e+0\n"
      "    ]\n"
      "  },\n"
      "  \"text\": \"caf\xC3\xA9 \\\"q\\\"\",\n"
      "  \"flags\": [\n"
      "    true,\n"
      "    false,\n"
      "    null\n"
      "  ],\n"
      "  \"empty\": {},\n"
      "  \"none\": []\n"
      "}\n";
  for (const Layout& layout : rewrite_layouts()) {
    SCOPED_TRACE(layout.label);
    fs::remove_all(pkg());
    fs::remove_all(outside());
    fs::create_directories(outside());
    put(outside() / "bystander.txt", "untouched");
    const fs::path holder = place(layout.kind, "package.json", before);
    const auto outside_before = snapshot(outside());
    const auto pkg_before = snapshot(pkg());

    RunResult r = run_in_pkg({"pkg", "version", "patch"});
    if (holder.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(snapshot(pkg()), pkg_before);
      EXPECT_EQ(snapshot(outside()), outside_before);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out_json()["data"], json({{"from", "1.2.3"}, {"to", "1.2.4"}}));
    expect_in_place(layout.kind, "package.json", holder, after);
    for (const auto& [rel, what] : snapshot(pkg())) EXPECT_EQ(rel.find(".varu-wiki-"), std::string::npos) << rel;
    expect_outside_unchanged_but(holder, outside_before);
  }
}

TEST_F(UserRewrites, VersionBumpWithoutAVersionKeyAppendsIt) {
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"{\"n\": 1.50}", "{\n  \"n\": 1.50,\n  \"version\": \"0.0.1\"\n}\n"},
           {"{\"version\": 2.0, \"n\": 1e2}", "{\n  \"version\": \"0.0.1\",\n  \"n\": 1e2\n}\n"},
           {"null", "{\n  \"version\": \"0.0.1\"\n}\n"},
           {"{}", "{\n  \"version\": \"0.0.1\"\n}\n"},
       }) {
    fs::remove_all(pkg());
    put(pkg() / "package.json", before);
    RunResult r = run_in_pkg({"pkg", "version", "patch"});
    ASSERT_EQ(r.status, 0) << before << "\n" << r.err;
    EXPECT_EQ(sb.read_file(pkg() / "package.json"), after) << before;
  }
}

TEST_F(UserRewrites, LintFixRepairsSkillMdWhereItLivesAndNeverOpensAPipeOrADevice) {
  const std::string broken = "---\nname: tool\ndescription: Use when: the user asks\n---\n\n# Tool\n";
  const std::string fixed = "---\nname: tool\ndescription: >-\n  Use when: the user asks\n---\n\n# Tool\n";
  for (const Layout& layout : rewrite_layouts()) {
    SCOPED_TRACE(layout.label);
    fs::remove_all(pkg());
    fs::remove_all(outside());
    fs::create_directories(outside());
    put(outside() / "bystander.txt", "untouched");
    put(pkg() / "package.json", R"({"slug": "tool", "type": "skill", "version": "1.0.0"})");
    const fs::path holder = place(layout.kind, "skills/tool/SKILL.md", broken);
    const auto outside_before = snapshot(outside());
    const auto pkg_before = snapshot(pkg());

    RunResult r = run_in_pkg({"pkg", "lint", "--fix"});
    ASSERT_NE(r.status, 128 + 9) << "the verb hung";
    if (holder.empty()) {
      // Reported as a SKILL.md that cannot be read, left alone.
      EXPECT_NE(r.err.find("skills/tool/SKILL.md: must start with YAML frontmatter"), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(pkg()), pkg_before);
      EXPECT_EQ(snapshot(outside()), outside_before);
      continue;
    }
    const json env = r.status == 0 ? r.out_json() : r.err_json();
    EXPECT_EQ(env["data"]["fixed"], json::array({"skills/tool/SKILL.md"})) << r.out << r.err;
    expect_in_place(layout.kind, "skills/tool/SKILL.md", holder, fixed);
    expect_outside_unchanged_but(holder, outside_before);
  }
}

TEST_F(UserRewrites, AManifestThatIsAPipeOrADeviceStopsEveryVerbWithoutBeingRead) {
  for (Kind kind : {Kind::Fifo, Kind::Device}) {
    for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
             {"pkg", "lint", "--fix"}, {"pkg", "version", "patch"}, {"pkg", "pack"}}) {
      SCOPED_TRACE(::testing::PrintToString(verb) + (kind == Kind::Fifo ? " / named pipe" : " / /dev/zero"));
      fs::remove_all(pkg());
      place(kind, "package.json", "");
      const auto before = snapshot(pkg());
      RunResult r = run_in_pkg(verb);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("not a regular file (a pipe, a device or a socket is not read)"), std::string::npos)
          << r.err;
      EXPECT_EQ(snapshot(pkg()), before);
    }
  }
}

TEST_F(UserRewrites, InitForceRefusesALinkAtAnyPathItWouldWrite) {
  fs::create_directories(outside());
  put(outside() / "README.md", "theirs\n");
  put(outside() / "install.sh", "#!/bin/sh\necho theirs\n");
  ::chmod((outside() / "install.sh").c_str(), 0600);
  fs::create_directories(outside() / "docs");
  const auto outside_before = snapshot(outside());
  struct Row {
    const char* label;
    std::string link;    // relative to work()
    fs::path leads_to;
  };
  for (const Row& row : std::vector<Row>{
           {"manifest", "tool/README.md", outside() / "README.md"},
           {"script", "tool/install.sh", outside() / "install.sh"},
           {"docs directory", "tool/docs", outside() / "docs"},
           {"package directory", "tool", outside()},
       }) {
    SCOPED_TRACE(row.label);
    fs::remove_all(sb.work() / "tool");
    fs::create_directories((sb.work() / row.link).parent_path());
    fs::create_symlink(row.leads_to, sb.work() / row.link);
    const auto work_before = snapshot(sb.work());
    RunResult r = run({"pkg", "init", "tool", "--force"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err_json()["data"]["error"], (sb.work() / row.link).string() +
                                                  " is a symbolic link; pkg init writes nothing through a link. "
                                                  "Remove it, then run again.");
    EXPECT_EQ(snapshot(sb.work()), work_before);
    EXPECT_EQ(snapshot(outside()), outside_before);
  }
}

TEST_F(UserRewrites, InitForceReplacesAHardLinkOrAPipeWithoutWritingThroughIt) {
  fs::create_directories(outside());
  put(outside() / "README.md", "theirs\n");
  const auto outside_before = snapshot(outside());
  fs::create_directories(sb.work() / "tool");
  fs::create_hard_link(outside() / "README.md", sb.work() / "tool/README.md");
  ASSERT_EQ(::mkfifo((sb.work() / "tool/SKILL.md").c_str(), 0644), 0);
  sb.timeout_seconds = 20;
  RunResult r = run({"pkg", "init", "tool", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(outside()), outside_before);
  EXPECT_EQ(fs::hard_link_count(sb.work() / "tool/README.md"), 1u);
  EXPECT_EQ(sb.read_file(sb.work() / "tool/README.md").rfind("# Tool\n", 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(sb.work() / "tool/SKILL.md"));
  EXPECT_EQ(fs::status(sb.work() / "tool/install.sh").permissions() & fs::perms::mask, fs::perms(0755));
}

TEST_F(UserRewrites, UnlinkWithNothingToUndoChangesNothingOnDisk) {
  ASSERT_FALSE(fs::exists(sb.prefix()));
  RunResult r = run({"pkg", "unlink", "acme/tool"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "acme/tool is not linked");
  EXPECT_FALSE(fs::exists(sb.prefix()));

  // A prefix that exists gains neither .cache nor the lock file.
  fs::create_directories(sb.prefix());
  r = run({"pkg", "unlink", "acme/tool"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_empty(sb.prefix()));
}

// A directory pkg init or pkg link cannot make is reported in the system's
// own words, without the path.
TEST_F(UserRewrites, InitAndLinkGiveTheSystemsTextAloneForADirectoryTheyCannotMake) {
  auto system_text = [](const std::string& error) {
    return error == zido::os_error_text(EPERM) || error == zido::os_error_text(EACCES);
  };
  {
    testsupport::NoNewNames locked(sb.work());
    if (!locked.held()) GTEST_SKIP() << "no way here to keep a directory from taking new names";
    RunResult r = run({"pkg", "init", "tool"});
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(system_text(r.err_json()["data"]["error"])) << r.err;
  }
  // The prefix takes no new owner directory; its lock file is there already.
  fs::create_directories(sb.prefix() / ".cache");
  put(sb.prefix() / ".install.lock", "");
  fs::create_directories(sb.work() / "checkout");
  testsupport::NoNewNames locked(sb.prefix());
  RunResult r = run({"pkg", "link", "acme/tool", "--path", "checkout"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(system_text(r.err_json()["data"]["error"])) << r.err;
}

// A file of the package linked into a directory that takes no new name (no
// temporary file can be made beside it) is overwritten where it lives, by
// pkg version and by pkg lint --fix alike.
TEST_F(UserRewrites, ARewriteOfAFileWhoseDirectoryTakesNoNewNameIsDoneWhereItLives) {
  struct Row {
    std::vector<std::string> verb;
    std::string name;  // in the package, a link to the held file
    std::string before, after;
  };
  const std::vector<Row> rows = {
      {{"pkg", "version", "patch"}, "package.json", R"({"version": "1.2.3"})", "{\n  \"version\": \"1.2.4\"\n}\n"},
      {{"pkg", "lint", "--fix"}, "skills/tool/SKILL.md",
       "---\nname: tool\ndescription: Use when: the user asks\n---\n\n# Tool\n",
       "---\nname: tool\ndescription: >-\n  Use when: the user asks\n---\n\n# Tool\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.verb[1]);
    fs::remove_all(pkg());
    fs::remove_all(outside());
    const fs::path held = outside() / "locked" / fs::path(row.name).filename();
    put(held, row.before);
    ::chmod(held.c_str(), 0640);
    if (row.name != "package.json")
      put(pkg() / "package.json", R"({"slug": "tool", "type": "skill", "version": "1.0.0"})");
    fs::create_directories((pkg() / row.name).parent_path());
    fs::create_symlink(held, pkg() / row.name);
    struct stat before {};
    ::stat(held.c_str(), &before);
    testsupport::NoNewNames locked(held.parent_path());
    if (!locked.held()) GTEST_SKIP() << "no way here to keep a directory from taking new names";
    RunResult r = run_in_pkg(row.verb);
    ASSERT_NE(r.status, 128 + 9) << "the verb hung";
    EXPECT_EQ(sb.read_file(held), row.after) << r.err;
    struct stat st {};
    ::stat(held.c_str(), &st);
    EXPECT_EQ(st.st_ino, before.st_ino);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::is_symlink(pkg() / row.name));
  }
}

// A small package.json nested deep would grow past what every later command
// reads once pretty-printed: the bump is refused, naming the limit, and the
// file stays as it was.
TEST_F(UserRewrites, VersionBumpThatWouldOutgrowTheReaderLeavesTheFile) {
  std::string zeros = "0";
  for (int i = 0; i < 70000; ++i) zeros += ",0";
  const std::string before =
      "{\"version\": \"1.0.0\", \"deep\": " + std::string(254, '[') + zeros + std::string(254, ']') + "}";
  put(pkg() / "package.json", before);
  const auto pkg_before = snapshot(pkg());
  RunResult r = run_in_pkg({"pkg", "version", "patch"});
  ASSERT_EQ(r.status, 1) << r.err;
  const std::string error = r.err_json()["data"]["error"];
  EXPECT_EQ(error.rfind("package.json: its new text would be ", 0), 0u) << error;
  EXPECT_NE(error.find("more than the 32 MiB this program reads back; it was left as it was"), std::string::npos)
      << error;
  EXPECT_EQ(snapshot(pkg()), pkg_before);
}

// A package.json or config.json larger than the JSON reader takes is refused
// by its length, with the reader's own words, before any of it is read: a
// sparse file of 100 GiB costs nothing.
TEST_F(UserRewrites, AJsonFileLargerThanTheReaderTakesIsRefusedUnread) {
  put(pkg() / "package.json", R"({"version": "1.0.0"})");
  ASSERT_EQ(::truncate((pkg() / "package.json").c_str(), off_t{100} << 30), 0);
  RunResult r = run_in_pkg({"pkg", "version", "patch"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err_json()["data"]["error"], "failed to parse package.json: JSON text larger than 32 MiB");
  EXPECT_EQ(fs::file_size(pkg() / "package.json"), std::uintmax_t{100} << 30);
  fs::remove(pkg() / "package.json");

  put(sb.config_file(), "{}");
  ASSERT_EQ(::truncate(sb.config_file().c_str(), off_t{100} << 30), 0);
  r = sb.run({"--json", "config", "show"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err_json()["data"]["error"],
            "Failed to read config at " + sb.config_file().string() + ": JSON text larger than 32 MiB");
}

// pkg pack and pkg publish pack what an install takes: a README.md put back
// by the whitelist that links out of the package is refused before tar runs,
// named; a file whose name is not UTF-8 ships under its own bytes.
TEST_F(UserRewrites, PackAndPublishShipWhatAnInstallTakes) {
  answer_everything({{"ok", true}});
  put(pkg() / "package.json",
      R"({"slug": "tool", "version": "1.0.0", "type": "component", "description": "A tool that packs its files.",
          "dependencies": {}, "files": ["src/**"]})");
  put(pkg() / "src/a.js", "a");
  put(outside() / "README.md", "# someone else's\n");
  fs::create_symlink(outside() / "README.md", pkg() / "README.md");
  const std::string refusal = "refusing to pack README.md: it is a symbolic link to " +
                              (outside() / "README.md").string() +
                              ", an absolute path, and an install refuses a package holding one. Put the file itself "
                              "in its place.";
  for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
           {"pkg", "pack", "--out", "../tool.tgz"}, {"pkg", "publish", "--skip-lint"}}) {
    SCOPED_TRACE(verb[1]);
    RunResult r = run_in_pkg(verb);
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err_json()["data"]["error"], refusal);
    EXPECT_TRUE(reg.requests_to("POST", "/api/packages/tool/publish").empty());
    EXPECT_FALSE(fs::exists(sb.work() / "tool.tgz"));
  }

  fs::remove(pkg() / "README.md");
  put(pkg() / "README.md", "# tool\n");
  put(pkg() / "src/caf\xE9.js", "latin-1 name");
  RunResult r = run_in_pkg({"pkg", "pack", "--out", "../tool.tgz"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult listed = sb.run_program("tar", {"tzf", (sb.work() / "tool.tgz").string(), "--quoting-style=literal"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "README.md\npackage.json\nsrc/a.js\nsrc/caf\xE9.js\n");

  // Such a file is read by the secret scan under the same bytes that ship
  // it: a key in it is found by pkg lint and stops pkg publish.
  put(pkg() / "src/caf\xE9.env", std::string("KEY=AK") + "IAABCDEFGHIJKLMNOP\n");
  const std::string finding =
      "AWS access key id pattern detected in src/caf\uFFFD.env. Rotate the secret and remove it from this file "
      "before publishing.";
  r = run_in_pkg({"pkg", "lint"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const json errors = r.err_json()["data"]["errors"];
  EXPECT_NE(std::find(errors.begin(), errors.end(), finding), errors.end()) << errors.dump();
  r = run_in_pkg({"pkg", "publish", "--skip-lint"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err_json()["data"], (json{{"stage", "lint"}, {"errors", json::array({finding})}}));
  EXPECT_TRUE(reg.requests_to("POST", "/api/packages/tool/publish").empty());
}

// A leading "./" names the same file whatever slashes follow it, on every
// road that sends a local path as a repository path.
TEST_F(UserFiles, ALeadingDotSlashNamesTheSameFileOnEveryRoad) {
  answer_everything({{"ok", true}});
  put(sb.work() / "x.md", "x");
  put(sb.work() / "docs/a.md", "a");
  RunResult r = run({"repo", "push", "team/notes", "--files", ".//x.md", "././/docs/a.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& part : reg.only_request().parts)
    if (part.name == "files") names.push_back(part.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"x.md", "docs/a.md"}));

  r = run({"pr", "create", "team/notes", "--title", "T", "--files", ".//x.md", "././/docs/a.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json files = json::parse(reg.only_request().body)["files"];
  EXPECT_EQ(files[0]["path"], "x.md");
  EXPECT_EQ(files[1]["path"], "docs/a.md");
}

}  // namespace
