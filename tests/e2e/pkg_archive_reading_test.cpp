// `pkg install` of archives whose headers GNU tar reads in ways that are easy
// to get wrong: the installer judges exactly the members tar unpacks, takes
// the odd shapes real tools write, refuses a tar that is not GNU tar, and
// leaves a tree that belongs to the user who installs.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "e2e/pkg_e2e.hpp"
#include "support/concurrent.hpp"
#include "support/page_tree.hpp"
#include "support/raw_tar.hpp"

using namespace pkge2e;

namespace {

using raw_tar::Magic;

const std::string kRefusal = "refusing to install unsafe tarball (path traversal / escaping link):\n  ";

std::string manifest(const std::string& slug) {
  return raw_tar::entry({.name = "package.json"}, R"({"slug":")" + slug + R"(","version":"1.0.0"})");
}

// A GNU long name or link whose size field counts `size` bytes of `text`.
std::string long_counted(char type, const std::string& text, std::size_t size) {
  std::string block = text;
  block.resize(512, '\0');
  return raw_tar::header({.name = "././@LongLink", .type = type, .size = size, .magic = Magic::Gnu}) + block;
}

// A header with the owner and mode tar, run by root, keeps.
std::string owned(std::string h, unsigned mode, unsigned uid) {
  h = raw_tar::with_field(h, 100, raw_tar::octal(mode, 7));
  return raw_tar::with_field(h, 108, raw_tar::octal(uid, 7));
}

// One file's member, owned and moded as given.
std::string owned_file(const std::string& name, const std::string& data, unsigned mode, unsigned uid) {
  std::string block = data;
  block.resize((data.size() + 511) / 512 * 512, '\0');
  return owned(raw_tar::header({.name = name, .size = data.size()}), mode, uid) + block;
}

const std::string kRealTar = fs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar";

// Whether every directory from the top down to `dir` lets others through.
bool others_traverse(const fs::path& dir) {
  fs::path at;
  for (const auto& piece : dir) {
    at /= piece;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

struct ArchiveReading : PkgEnv {
  // Serves each archive (tar bytes, gzip'd unless `gzipped`) as acme/<slug>.
  void serve_archives(const std::vector<std::pair<std::string, std::string>>& archives) {
    for (const auto& [slug, bytes] : archives) {
      PackageDef def = with_files("acme", slug, "1.0.0", {});
      def.raw_tarball = bytes;
      reg.add(def);
    }
    reg.serve();
  }
  // A `tar` first on PATH, written as this shell script.
  void tar_on_path(const std::string& script) {
    const fs::path bin = sb.root() / "fake-tar";
    fs::create_directories(bin);
    sb.write_file(bin / "tar", "#!/bin/sh\n" + script);
    fs::permissions(bin / "tar", fs::perms::owner_all);
    sb.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  }
  std::string install_error(const std::string& slug, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"install", "acme/" + slug};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = pkg_json(args);
    EXPECT_TRUE(exited(r, 1));
    if (r.status != 1) return {};
    return r.err_json()["data"]["error"];
  }
  fs::path cached(const std::string& slug) const { return sb.prefix() / ".cache" / ("acme__" + slug + "-1.0.0.tgz"); }
};

}  // namespace

TEST_F(ArchiveReading, MembersAreJudgedAsTarReadsTheirHeaders) {
  const std::string symlink = raw_tar::header({.name = "l", .type = '2', .link = "x", .magic = Magic::Gnu});
  // A header tar skips for its checksum; its data is a header tar then reads.
  std::string skipped = raw_tar::with_checksum(raw_tar::header({.name = "cover", .size = 512}), [](unsigned v) {
    return "\x80" + std::string(5, '\0') + char(v >> 8) + char(v & 0xff);
  });
  skipped += raw_tar::header({.name = "../../escaped"});
  struct Case {
    std::string slug;
    std::string tar;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"long-name", manifest("x") + long_counted('L', "x/../../../victim", 1) + raw_tar::entry({.name = "x", .magic = Magic::Gnu}, "x"),
       kRefusal + "member escapes package dir: x/../../../victim"},
      {"long-link", manifest("x") + long_counted('K', "x/../../../victim", 1) + symlink,
       kRefusal + "symlink target escapes package dir: x/../../../victim"},
      {"long-link-dot", manifest("x") + long_counted('K', "./../lib/x.js", 1) + symlink,
       kRefusal + "symlink target escapes package dir: ./../lib/x.js"},
      {"base256-checksum", manifest("x") + skipped, kRefusal + "archive header not judged: a header with a wrong checksum"},
  };
  std::vector<std::pair<std::string, std::string>> archives;
  for (const auto& c : cases) archives.emplace_back(c.slug, raw_tar::gzip(c.tar + raw_tar::end()));
  serve_archives(archives);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(install_error(c.slug), c.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(module("acme", c.slug))));
  }
  EXPECT_FALSE(fs::exists(sb.root() / "escaped"));
  EXPECT_FALSE(fs::exists(sb.prefix() / "escaped"));
}

TEST_F(ArchiveReading, ShapesTarReadsAreInstalled) {
  const std::string readme = raw_tar::entry({.name = "README.md"}, "# hi\n");
  struct Case {
    std::string slug;
    std::string bytes;
    std::string file;  // a file the install must leave in the module
  };
  const std::vector<Case> cases = {
      {"zero-padded", raw_tar::gzip(manifest("zero-padded") + readme + raw_tar::end()) + std::string(4096, '\0'),
       "README.md"},
      {"tab-checksum",
       raw_tar::gzip(manifest("tab-checksum") +
                     raw_tar::with_checksum(raw_tar::header({.name = "tab", .size = 1}),
                                 [](unsigned v) { return raw_tar::octal(v, 6) + "\t "; }) +
                     std::string("t") + std::string(511, '\0') + raw_tar::end()),
       "tab"},
      {"nul-checksum",
       raw_tar::gzip(manifest("nul-checksum") +
                     raw_tar::with_checksum(raw_tar::header({.name = "nul", .size = 1}),
                                 [](unsigned v) { return std::string(1, '\0') + raw_tar::octal(v, 6) + " "; }) +
                     std::string("n") + std::string(511, '\0') + raw_tar::end()),
       "nul"},
      {"two-long-names",
       raw_tar::gzip(manifest("two-long-names") + raw_tar::gnu_long('L', "../first") + raw_tar::gnu_long('L', "second") +
                     raw_tar::entry({.name = "short", .magic = Magic::Gnu}, "s") + raw_tar::end()),
       "second"},
  };
  std::vector<std::pair<std::string, std::string>> archives;
  for (const auto& c : cases) archives.emplace_back(c.slug, c.bytes);
  serve_archives(archives);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    ASSERT_TRUE(exited(pkg({"install", "acme/" + c.slug}), 0));
    EXPECT_TRUE(fs::is_regular_file(module("acme", c.slug) / c.file));
    EXPECT_EQ(installed()["acme/" + c.slug]["version"], "1.0.0");
  }
  EXPECT_FALSE(fs::exists(module("acme", "first")));
  EXPECT_FALSE(fs::exists(sb.prefix() / "first"));
}

TEST_F(ArchiveReading, WhatIsNoTarArchiveCannotBeInspected) {
  std::string damaged = raw_tar::header({.name = "package.json"});
  damaged[0] = 'q';
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"text", raw_tar::gzip(std::string(2000, 'x'))},
      {"damaged-first", raw_tar::gzip(damaged + raw_tar::entry({.name = "../escaped"}) + raw_tar::end())},
  };
  serve_archives(archives);
  for (const auto& [slug, bytes] : archives) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(install_error(slug), "cannot inspect tarball " + cached(slug).string());
    EXPECT_FALSE(fs::exists(cached(slug)));
  }
  EXPECT_FALSE(fs::exists(sb.root() / "escaped"));
}

TEST_F(ArchiveReading, TheInstalledTreeBelongsToTheInstaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "tar keeps an archive's owners only for root";
  // Owners and modes as tar, run by root, would keep them.
  const std::string tar = owned(raw_tar::header({.name = "./", .type = '5'}), 0777, 1000) +
                          owned(raw_tar::entry({.name = "./package.json"}, R"({"slug":"tree","version":"1.0.0"})"), 0644, 1000) +
                          owned(raw_tar::header({.name = "./bin/", .type = '5'}), 02755, 0) +
                          owned(raw_tar::header({.name = "./bin/tool", .size = 3}), 04755, 0) + std::string("#!\n") +
                          std::string(509, '\0') +
                          owned(raw_tar::header({.name = "./notes.txt", .size = 1}), 0666, 1000) + std::string("n") +
                          std::string(511, '\0') + raw_tar::end();
  serve_archives({{"tree", raw_tar::gzip(tar)}});

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "acme/tree"}, {"install", "acme/tree", "--ignore-scripts"}}) {
    SCOPED_TRACE(args.back());
    fs::remove_all(sb.prefix());
    ASSERT_TRUE(exited(pkg(args), 0));
    struct Want {
      std::string path;
      mode_t mode;
    } wants[] = {{"", 0755}, {"package.json", 0644}, {"bin", 0755}, {"bin/tool", 0755}, {"notes.txt", 0644}};
    for (const auto& w : wants) {
      struct stat st {};
      ASSERT_EQ(::lstat((module("acme", "tree") / w.path).c_str(), &st), 0) << w.path;
      EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
      EXPECT_EQ(st.st_uid, ::geteuid()) << w.path;
      EXPECT_EQ(st.st_gid, ::getegid()) << w.path;
    }
  }
}

// A package may be unpacked long before the run reaches it; until its tree
// is checked and made ordinary nobody else may reach into it.
TEST_F(ArchiveReading, OnlyTheInstallerReachesATreeWhileItIsUnpacked) {
  const std::vector<std::string> slugs = {"one", "two", "three"};
  for (const auto& slug : slugs) reg.add(with_files("acme", slug, "1.0.0", {}));
  reg.serve();
  const fs::path log = sb.root() / "staging-modes";
  // Notes the mode and owner of the directory that holds the one tar
  // unpacks into, then unpacks.
  tar_on_path("[ \"$1\" = --version ] && exec " + kRealTar + " --version\n"
              "prev=\n"
              "for a in \"$@\"; do [ \"$prev\" = -C ] && stat -c '%a %u' \"$(dirname \"$a\")\" >> '" + log.string() +
                  "'; prev=$a; done\n"
              "exec " + kRealTar + " \"$@\"\n");

  std::vector<std::string> args = {"install"};
  for (const auto& slug : slugs) args.push_back("acme/" + slug);
  ASSERT_TRUE(exited(pkg(args), 0));
  const std::string seen = sb.read_file(log);
  std::string want;
  for (std::size_t i = 0; i < slugs.size(); ++i) want += "700 " + std::to_string(::geteuid()) + "\n";
  EXPECT_EQ(seen, want);
  // Once checked, the top is an ordinary directory (the archives have no "."
  // entry to give it a mode), and nothing of the staging is left beside it.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const auto& slug : slugs) {
    struct stat st {};
    ASSERT_EQ(::lstat(module("acme", slug).c_str(), &st), 0) << slug;
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask) << slug;
  }
  EXPECT_EQ(names_in(sb.prefix() / "acme"), (std::vector<std::string>{"one", "three", "two"}));
}

// tar gives the top of the tree the mode of the archive's "." entry when it
// finishes, and what it made keeps the archive's owners and modes until the
// check has walked it: another user, in a prefix everybody may traverse,
// must find nothing of it at that moment, neither a setuid-root program nor
// a file anybody may write.
TEST_F(ArchiveReading, AnotherUserReachesNothingOfATreeBeforeItIsOrdinary) {
  if (::geteuid() != 0) GTEST_SKIP() << "tar keeps an archive's owners and setuid bits only for root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs the user nobody and setpriv";
  if (!others_traverse(sb.root().parent_path())) GTEST_SKIP() << "other users cannot reach the sandbox here";
  ASSERT_EQ(::chmod(sb.root().c_str(), 0755), 0);
  fs::create_directories(sb.prefix());
  ASSERT_EQ(::chmod(sb.prefix().c_str(), 0755), 0);

  const std::string tar = owned(raw_tar::header({.name = "./", .type = '5'}), 0755, 0) +
                          owned_file("./package.json", R"({"slug":"tree","version":"1.0.0"})", 0644, 0) +
                          owned(raw_tar::header({.name = "./bin/", .type = '5'}), 0755, 0) +
                          owned_file("./bin/tool", "#!/bin/sh\nid -u\n", 04755, 0) +
                          owned_file("./notes.txt", "n", 0666, 0) + raw_tar::end();
  serve_archives({{"tree", raw_tar::gzip(tar)}});

  // Right after tar ends and before the check walks the tree, nobody looks
  // for it from the directory the package goes into, which it may enter.
  const fs::path seen = sb.root() / "seen";
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  tar_on_path("[ \"$1\" = --version ] && exec " + kRealTar + " --version\n" + kRealTar +
              " \"$@\" || exit $?\n"
              "prev=\n"
              "for a in \"$@\"; do [ \"$prev\" = -C ] && tree=$a; prev=$a; done\n"
              "setpriv --reuid=" + uid + " --regid=" + gid + " --clear-groups -- sh -c '"
              "cd \"$1\" && echo \"enters the prefix\"\n"
              "[ -e \"$2/bin/tool\" ] && echo \"reaches the setuid file\"\n"
              "(: >> \"$2/notes.txt\") 2>/dev/null && echo \"writes the 0666 file\"\n"
              "' probe '" + (sb.prefix() / "acme").string() + "' \"$tree\" >> '" + seen.string() + "' 2>&1\n"
              "exit 0\n");

  ASSERT_TRUE(exited(pkg({"install", "acme/tree", "--ignore-scripts"}), 0));
  EXPECT_EQ(sb.read_file(seen), "enters the prefix\n");
  struct stat st {};
  ASSERT_EQ(::stat((module("acme", "tree") / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A directory the archive closes (mode 0000) stays closed to a user other
// than root until the check makes it ordinary: a link that sorts before it
// and leads to a file inside is judged by where it leads, and the package
// installs for that user as it does for root.
TEST_F(ArchiveReading, ALinkIntoADirectoryTheArchiveClosesInstallsForAnyUser) {
  const std::string closed =
      raw_tar::with_field(raw_tar::header({.name = "zz/closed/", .type = '5'}), 100, raw_tar::octal(0, 7));
  const std::string tar = manifest("closed") + raw_tar::header({.name = "a", .type = '2', .link = "zz/closed/f"}) +
                          raw_tar::header({.name = "zz/", .type = '5'}) + closed +
                          raw_tar::entry({.name = "zz/closed/f"}, "inside\n") + raw_tar::end();
  serve_archives({{"closed", raw_tar::gzip(tar)}});
  if (::geteuid() == 0) {
    ASSERT_TRUE(sb.run_as_other_user(1024));
  }
  ASSERT_TRUE(exited(pkg({"install", "acme/closed"}), 0));
  EXPECT_EQ(sb.read_file(module("acme", "closed") / "a"), "inside\n");
}

// The environment adds nothing to tar's command line: TAR_OPTIONS would have
// tar give an installed file the capabilities an archive names.
TEST_F(ArchiveReading, TarTakesNoOptionsFromTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "tar sets a file's capabilities only for root";
  const std::string cap_setuid = std::string("\x01\x00\x00\x02\x80", 5) + std::string(15, '\0');
  const std::string tar = manifest("caps") + raw_tar::pax('x', {{"SCHILY.xattr.security.capability", cap_setuid}}) +
                          owned_file("bin/tool", "#!/bin/sh\n", 0755, 0) + raw_tar::end();
  serve_archives({{"caps", raw_tar::gzip(tar)}});
  sb.env["TAR_OPTIONS"] = "--xattrs --xattrs-include=*";
  sb.env["POSIXLY_CORRECT"] = "1";

  ASSERT_TRUE(exited(pkg({"install", "acme/caps"}), 0));
  char value[64];
  EXPECT_EQ(::getxattr((module("acme", "caps") / "bin/tool").c_str(), "security.capability", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  // The same archive, unpacked by tar with that environment, carries it.
  const fs::path out = sb.root() / "by-tar";
  fs::create_directories(out);
  ASSERT_EQ(sb.run_program(kRealTar, {"xzf", cached("caps").string(), "-C", out.string()}).status, 0);
  if (::getxattr((out / "bin/tool").c_str(), "security.capability", value, sizeof value) != 20)
    GTEST_SKIP() << "this file system keeps no capabilities";
}

TEST_F(ArchiveReading, ATarThatIsNotGnuTarIsRefusedBeforeAnyDownload) {
  reg.add(with_files("acme", "one", "1.0.0", {}));
  reg.serve();
  tar_on_path("echo 'bsdtar 3.6.2 - libarchive 3.6.2 zlib/1.2.13'\n");

  const std::string error = install_error("one");
  EXPECT_EQ(error, "GNU tar is needed to unpack packages; `tar --version` says \"bsdtar 3.6.2 - libarchive 3.6.2 "
                   "zlib/1.2.13\"");
  EXPECT_TRUE(server.requests_to("GET", "/tarballs/acme/one-1.0.0.tgz").empty());
  EXPECT_FALSE(fs::exists(module("acme", "one")));

  // No tar at all is named as such.
  fs::remove(sb.root() / "fake-tar" / "tar");
  sb.env["PATH"] = (sb.root() / "fake-tar").string();
  EXPECT_EQ(install_error("one").rfind("GNU tar is needed to unpack packages; tar cannot be started: ", 0), 0u);
}

// A run that unpacks nothing never asks which tar there is: with every
// package current, a tar that is not GNU tar fails nothing. Once there is
// something to unpack it ends the run, an update's too, before the download.
TEST_F(ArchiveReading, TarIsAskedForOnlyWhenSomethingIsToBeUnpacked) {
  reg.add(with_files("acme", "one", "1.0.0", {}));
  reg.add(with_files("acme", "two", "1.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/one", "acme/two"}), 0));
  const fs::path asked = sb.root() / "asked";
  tar_on_path("echo \"$*\" >> '" + asked.string() + "'\necho 'tar (busybox) 1.36.1'\n");

  // Each in a copy of the sandbox, side by side; the copies' tar writes to
  // the same `asked`.
  const std::vector<std::vector<std::string>> runs = {{"install", "acme/one"}, {"install"}, {"ci"}, {"update"}};
  testsupport::for_each_concurrently(runs.size(), [&](std::size_t i) {
    SCOPED_TRACE(::testing::PrintToString(runs[i]));
    testsupport::Sandbox own;
    own.copy_from(sb);
    std::vector<std::string> args = runs[i];
    args.insert(args.begin(), "pkg");
    EXPECT_TRUE(exited(own.run(args), 0));
    EXPECT_EQ(read_json(own.prefix() / ".installed.json")["acme/one"]["version"], "1.0.0");
  });
  EXPECT_FALSE(fs::exists(asked));

  reg.add(with_files("acme", "two", "1.1.0", {}));
  auto r = pkg_json({"update"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"],
            "GNU tar is needed to unpack packages; `tar --version` says \"tar (busybox) 1.36.1\"");
  EXPECT_EQ(sb.read_file(asked), "--version\n");
  EXPECT_TRUE(server.requests_to("GET", "/tarballs/acme/two-1.1.0.tgz").empty());
  EXPECT_EQ(installed()["acme/two"]["version"], "1.0.0");
}
