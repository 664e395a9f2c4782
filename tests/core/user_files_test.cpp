// The core's one reader of user-named files and one rewriter of a user's
// file, below the verbs: what each does with links, second names, pipes and
// modes, and the manifest rewrite that keeps every value's text.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/fsutil.hpp"
#include "core/json_text.hpp"
#include "helpers.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
namespace fsu = core::fsutil;
using coretest::error_of;
using coretest::names_in;
using coretest::read_file;
using coretest::write_file;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// Follow changes the file a link leads to and keeps the link and the file's
// mode; Replace puts a new file at the path, with the mode a new file gets,
// and leaves the link's target (its mode too) alone.
TEST(Rewrite, FollowChangesTheLinkedFileReplaceReplacesTheLink) {
  struct Case {
    fsu::AtPath at;
    bool link_stays;
    const char* target_after;
    mode_t mode_at_link;
  };
  for (const Case& c : {Case{fsu::AtPath::Follow, true, "new", 0600},
                        Case{fsu::AtPath::Replace, false, "old", fsu::default_file_mode()}}) {
    coretest::TempDir dir;
    write_file(dir / "target", "old");
    ::chmod((dir / "target").c_str(), 0600);
    fs::create_symlink("target", dir / "link");
    fsu::rewrite_file(dir / "link", "new", c.at);
    EXPECT_EQ(fs::is_symlink(dir / "link"), c.link_stays);
    EXPECT_EQ(read_file(dir / "link"), "new");
    EXPECT_EQ(read_file(dir / "target"), c.target_after);
    EXPECT_EQ(mode_of(dir / "target"), 0600u);
    EXPECT_EQ(mode_of(dir / "link"), c.mode_at_link);
    // Nothing but the two names is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

TEST(Rewrite, AHardLinkedFileIsWrittenInPlaceSoEveryNameSeesIt) {
  coretest::TempDir dir;
  write_file(dir / "a", "a much longer old text than the new one");
  ::chmod((dir / "a").c_str(), 0640);
  fs::create_hard_link(dir / "a", dir / "b");
  fsu::rewrite_file(dir / "b", "short");
  EXPECT_EQ(read_file(dir / "a"), "short");
  EXPECT_TRUE(fs::equivalent(dir / "a", dir / "b"));
  EXPECT_EQ(mode_of(dir / "a"), 0640u);
}

TEST(Rewrite, FollowRefusesWhatIsNotARegularFileWithoutOpeningIt) {
  coretest::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);  // opening it to write would wait for a reader
  fs::create_symlink("/dev/null", dir / "null");
  fs::create_symlink("nowhere", dir / "dangling");
  for (const char* name : {"fifo", "null"})
    EXPECT_EQ(error_of([&] { fsu::rewrite_file(dir / name, "x"); }),
              (dir / name).string() + ": not a regular file; left as it is");
  EXPECT_NE(error_of([&] { fsu::rewrite_file(dir / "dangling", "x"); }).find("No such file"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// A user's file in a directory that takes no new name (not writable by
// them, or immutable) has no room for a temporary file beside it: it is
// written where it is instead, keeping its inode, its mode and the link to
// it. A file put at a path (Replace) has no such way: the system's error.
TEST(Rewrite, AFileWhoseDirectoryTakesNoNewNameIsWrittenWhereItIs) {
  coretest::TempDir dir;
  const fs::path file = dir / "locked/package.json";
  write_file(file, "a much longer old text than the new one");
  ::chmod(file.c_str(), 0640);
  fs::create_symlink(file, dir / "link.json");
  struct stat before {};
  ::stat(file.c_str(), &before);
  testsupport::NoNewNames locked(dir / "locked");
  if (!locked.held()) GTEST_SKIP() << "no way here to keep a directory from taking new names";

  fsu::rewrite_file(dir / "link.json", "new");
  EXPECT_EQ(read_file(file), "new");
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));

  const std::string refused = error_of([&] { fsu::rewrite_file(file, "x", fsu::AtPath::Replace); });
  EXPECT_TRUE(refused == zido::os_error_text(EPERM) || refused == zido::os_error_text(EACCES)) << refused;
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(names_in(dir / "locked"), std::vector<std::string>{"package.json"});
}

TEST(Rewrite, ANewFileGetsTheGivenModeOrTheUmasksDefault) {
  coretest::TempDir dir;
  fsu::rewrite_file(dir / "script", "#!/bin/sh\n", fsu::AtPath::Replace, 0755);
  fsu::rewrite_file(dir / "plain", "x");
  EXPECT_EQ(mode_of(dir / "script"), 0755u);
  EXPECT_EQ(mode_of(dir / "plain"), fsu::default_file_mode());
}

TEST(InputFile, APipeIsDrainedWholeAndADeviceIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes(100 * 1024, '\xab');
  std::thread writer([&] {
    (void)!::write(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
  });
  fsu::InputFile piped("/proc/self/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(piped.size(), bytes.size());
  EXPECT_TRUE(piped.read_all() == bytes);

  EXPECT_EQ(error_of([] { fsu::InputFile("/dev/zero", "reading image z"); }),
            "reading image z: not a regular file or a pipe but a character device, which is not read");
}

// The files the program keeps (state documents, config.json) go through
// the same reader: a pipe or a device in their place is refused at once,
// never waited on or read without end; only a missing file is "none".
TEST(InputFile, AFileTheProgramKeepsIsReadOnlyAsARegularFile) {
  coretest::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);  // no writer: opening it would wait
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "dir");
  write_file(dir / "file", "text");
  for (const char* name : {"fifo", "zero"}) {
    EXPECT_EQ(error_of([&] { fsu::read_file(dir / name); }),
              "not a regular file (a pipe, a device or a socket is not read)")
        << name;
    EXPECT_EQ(error_of([&] { fsu::read_file_if_exists(dir / name); }),
              "not a regular file (a pipe, a device or a socket is not read)")
        << name;
  }
  EXPECT_EQ(error_of([&] { fsu::read_file(dir / "dir"); }), "Is a directory (os error 21)");
  EXPECT_EQ(fsu::read_file_if_exists(dir / "file"), "text");
  EXPECT_EQ(fsu::read_file_if_exists(dir / "missing"), std::nullopt);
  EXPECT_EQ(fsu::read_file_if_exists(dir / "file/below"), std::nullopt);
}

// A directory that cannot be made is named, unless the caller asks for the
// system's text alone.
TEST(CreateDirs, NamesTheDirectoryOrGivesTheSystemsTextAlone) {
  coretest::TempDir dir;
  write_file(dir / "file", "in the way");
  EXPECT_EQ(error_of([&] { fsu::create_dirs(dir / "file/sub"); }),
            "creating " + (dir / "file/sub").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(error_of([&] { fsu::create_dirs(dir / "file/sub", ""); }), "Not a directory (os error 20)");
  EXPECT_EQ(error_of([&] { fsu::create_dirs(dir / "file/sub", "making it"); }),
            "making it: Not a directory (os error 20)");
}

TEST(JsonText, SetsOneTopLevelStringAndKeepsEveryOtherToken) {
  struct Case {
    const char* before;
    const char* after;
  };
  for (const Case& c : {
           // A byte-order mark and any spacing; an escaped slash and a
           // surrogate pair come back as the client writes strings.
           Case{"\xEF\xBB\xBF { \"a\" :\t\"\\/\\ud83d\\ude00\" ,\r\n\"version\":\"1\" }",
                "{\n  \"a\": \"/\xF0\x9F\x98\x80\",\n  \"version\": \"2\"\n}\n"},
           // Every occurrence of the key takes the value.
           Case{R"({"version":"1","version":3.0})", "{\n  \"version\": \"2\",\n  \"version\": \"2\"\n}\n"},
           // A nested "version" is someone else's.
           Case{R"({"dep":{"version":1.0}})",
                "{\n  \"dep\": {\n    \"version\": 1.0\n  },\n  \"version\": \"2\"\n}\n"},
           Case{R"({"a":[[],[{}],[1E400]]})",
                "{\n  \"a\": [\n    [],\n    [\n      {}\n    ],\n    [\n      1E400\n    ]\n  ],\n"
                "  \"version\": \"2\"\n}\n"},
       }) {
    EXPECT_EQ(core::json_text::with_top_level_string(c.before, "version", "2"), c.after) << c.before;
  }
  EXPECT_EQ(error_of([] { core::json_text::with_top_level_string("[1]", "version", "2"); }),
            "the document is neither an object nor null");
}

// A package.json in the form the client writes comes back byte for byte but
// for the members that were set: numbers of every form, keys in the user's
// order, text outside ASCII and escapes all as they were.
TEST(JsonText, SettingMembersOfASectionChangesNothingElse) {
  const std::string head =
      "{\n"
      "  \"zeta\": \"Caf\xC3\xA9 \xE2\x98\x95 \xE2\x80\x94 \\\"quoted\\\"\\ttab\",\n"
      "  \"numbers\": [\n"
      "    12345678901234567890123,\n"
      "    1.10,\n"
      "    1e300,\n"
      "    2E+3,\n"
      "    -0,\n"
      "    0.0,\n"
      "    -1.5e-7\n"
      "  ],\n"
      "  \"alpha\": {\n"
      "    \"empty\": {},\n"
      "    \"none\": []\n"
      "  },\n";
  const std::string before = head +
                             "  \"dependencies\": {\n"
                             "    \"zed/z\": \"^2.0.0\",\n"
                             "    \"acme/lib\": \"0.1.0\"\n"
                             "  },\n"
                             "  \"version\": 1.0\n"
                             "}\n";
  EXPECT_EQ(core::json_text::with_section_strings(before, "dependencies", {{"acme/lib", "*"}, {"new/one", "1.2.3"}}),
            head +
                "  \"dependencies\": {\n"
                "    \"zed/z\": \"^2.0.0\",\n"
                "    \"acme/lib\": \"*\",\n"
                "    \"new/one\": \"1.2.3\"\n"
                "  },\n"
                "  \"version\": 1.0\n"
                "}\n");
  // A missing section is appended last; a key given twice keeps its first
  // place and takes its last value.
  EXPECT_EQ(core::json_text::with_section_strings(before, "devDependencies",
                                                  {{"b/b", "1"}, {"a/a", "2"}, {"b/b", "3"}}),
            before.substr(0, before.size() - 3) +
                ",\n"
                "  \"devDependencies\": {\n"
                "    \"b/b\": \"3\",\n"
                "    \"a/a\": \"2\"\n"
                "  }\n"
                "}\n");
  // Nothing to set: the same bytes, and no section made for nothing.
  EXPECT_EQ(core::json_text::with_section_strings(before, "dependencies", {}), before);
  EXPECT_EQ(core::json_text::with_section_strings(before, "devDependencies", {}), before);
}

// Any other spacing is laid out in the client's form, every token kept as
// written; a section the reader takes is the last of its name; a document or
// section that is not an object takes no member.
TEST(JsonText, SettingMembersOfASectionKeepsEveryTokenInAnySpacing) {
  struct Case {
    const char* before;
    const char* after;
  };
  for (const Case& c : {
           Case{"\t{\"n\":1E400,\r\n \"dependencies\" : { } }  ",
                "{\n  \"n\": 1E400,\n  \"dependencies\": {\n    \"k\": \"v\"\n  }\n}\n"},
           Case{R"({"dependencies":{"k":0.50},"dependencies":{"k":-0.0,"k":1}})",
                "{\n  \"dependencies\": {\n    \"k\": 0.50\n  },\n  \"dependencies\": {\n    \"k\": \"v\",\n"
                "    \"k\": \"v\"\n  }\n}\n"},
           Case{R"({"dependencies":{"k":1},"dependencies":"none"})",
                "{\n  \"dependencies\": {\n    \"k\": 1\n  },\n  \"dependencies\": \"none\"\n}\n"},
           Case{"[1.10, {\"a\" :2E+3}]", "[\n  1.10,\n  {\n    \"a\": 2E+3\n  }\n]\n"},
           Case{" null ", "null\n"},
           Case{"{}", "{\n  \"dependencies\": {\n    \"k\": \"v\"\n  }\n}\n"},
       }) {
    EXPECT_EQ(core::json_text::with_section_strings(c.before, "dependencies", {{"k", "v"}}), c.after) << c.before;
  }
}

// A small manifest nested deep grows on every line once indented: the
// rewrite is counted before it is made and refused when it would be larger
// than the program reads back, so no later command meets a file it refuses.
TEST(JsonText, ARewriteLargerThanTheReaderTakesIsRefused) {
  std::string zeros = "0";
  for (int i = 0; i < 70000; ++i) zeros += ",0";
  const std::string deep = std::string(254, '[') + zeros + std::string(254, ']');
  const std::string text = "{\"version\": \"1.0.0\", \"deep\": " + deep + "}";
  ASSERT_LT(text.size(), 200u * 1024);
  const std::string err = error_of([&] { core::json_text::with_top_level_string(text, "version", "1.0.1"); });
  EXPECT_EQ(err.rfind("its new text would be ", 0), 0u) << err;
  EXPECT_NE(err.find(", more than the 32 MiB this program reads back; it was left as it was"), std::string::npos)
      << err;
  // The same depth with a few values is written as ever.
  const std::string small = "{\"version\": \"1\", \"deep\": " + std::string(254, '[') + std::string(254, ']') + "}";
  EXPECT_NE(core::json_text::with_top_level_string(small, "version", "2").find("\"version\": \"2\""),
            std::string::npos);
}
