// config.json: where it lives, what a load accepts, what a save writes, and
// how the file, the environment and the defaults combine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "support/env.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;
using config::Config;

namespace {

// Gives each test a configuration directory of its own inside a temporary directory, with helpers
// to plant a file, read back its bytes and get the text of a failed load.
class ConfigTest : public ::testing::Test {
 protected:
  testsupport::ScopedEnv env = testsupport::ScopedEnv::clean();
  // Must stay declared before `file`, whose initializer uses it: members are initialized in the
  // order of their declaration.
  testsupport::TempDir dir;
  fs::path file = dir / "xdg" / "varu-zido" / "config.json";

  // Both variables are set because the lookup falls back to HOME when XDG_CONFIG_HOME is unusable;
  // either way the path stays inside the temporary directory.
  ConfigTest() { env.set("HOME", (dir / "home").string()).set("XDG_CONFIG_HOME", (dir / "xdg").string()); }

  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so a load that follows sees the
    // whole text.
    std::ofstream(file, std::ios::binary) << text;
  }
  // Returns the bytes as they are on disk, so that tests can compare the exact layout. A file that
  // cannot be opened reads as an empty string.
  std::string read() const {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Turns a load into text that can be compared. A load that works gives "(loaded)", which matches
  // none of the expected messages.
  static std::string load_error() {
    try {
      Config::load();
    } catch (const zido::Error& e) {
      return e.display();
    }
    return "(loaded)";
  }
};

}  // namespace

// A relative or missing XDG_CONFIG_HOME is passed over, and the path is built from HOME and
// ".config" instead.
TEST_F(ConfigTest, PathFollowsXdgConfigHomeOnlyWhenAbsolute) {
  EXPECT_EQ(Config::path(), file.string());
  env.set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(Config::path(), (dir / "home" / ".config" / "varu-zido" / "config.json").string());
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(Config::path(), (dir / "home" / ".config" / "varu-zido" / "config.json").string());
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  Config cfg = Config::load();
  EXPECT_FALSE(cfg.registry_url || cfg.api_token || cfg.insecure || cfg.aliases);
  EXPECT_FALSE(fs::exists(dir / "xdg"));
}

// The three plain settings are written even when absent, as null, while "aliases" appears only
// when the map is present. The file has no newline at its end.
TEST_F(ConfigTest, SavedFileLayoutIsExact) {
  Config{}.save();
  EXPECT_EQ(read(), "{\n  \"registry_url\": null,\n  \"api_token\": null,\n  \"insecure\": null\n}");

  // The non-ASCII letter is written as it is and the quote is escaped. Aliases come out sorted by
  // name, not in the order they were set, and the second "zz" takes the place of the first.
  Config cfg;
  cfg.registry_url = "https://r.example";
  cfg.api_token = "tök\"en";
  cfg.insecure = false;
  cfg.set_alias("zz", "pkg install");
  cfg.set_alias("aa", "pkg list");
  cfg.set_alias("zz", "pkg update");  // replaces
  cfg.save();
  EXPECT_EQ(read(),
            "{\n  \"registry_url\": \"https://r.example\",\n  \"api_token\": \"tök\\\"en\",\n  \"insecure\": false,\n"
            "  \"aliases\": {\n    \"aa\": \"pkg list\",\n    \"zz\": \"pkg update\"\n  }\n}");

  Config empty_aliases;
  // emplace() makes the map present but empty, which is saved as {} and so differs from the absent
  // map of the first case.
  empty_aliases.aliases.emplace();
  empty_aliases.save();
  EXPECT_EQ(read(), "{\n  \"registry_url\": null,\n  \"api_token\": null,\n  \"insecure\": null,\n  \"aliases\": {}\n}");
}

TEST_F(ConfigTest, SaveThenLoadGivesTheSameValues) {
  Config cfg;
  cfg.api_token = "t";
  cfg.insecure = true;
  cfg.set_alias("B", "x");
  cfg.set_alias("a", "y");
  cfg.save();
  Config back = Config::load();
  EXPECT_EQ(back.registry_url, std::nullopt);
  EXPECT_EQ(back.api_token, "t");
  EXPECT_EQ(back.insecure, true);
  ASSERT_TRUE(back.aliases);
  EXPECT_EQ(back.aliases->begin()->first, "B");  // byte order: upper case first
}

// The old file starts out readable by everyone with mode 0644, so a save that kept the existing
// mode would fail here. The listing at the end shows that config.json is alone in its directory.
TEST_F(ConfigTest, SaveIsPrivateAndLeavesNoTemporaryFile) {
  write("{\"api_token\": \"old\"}");
  ::chmod(file.c_str(), 0644);
  Config cfg;
  cfg.api_token = "secret";
  cfg.save();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

// The link itself must survive and the new content must land in the file it points to. Replacing
// the link with a plain file would still load "new", which is why the link is checked separately.
TEST_F(ConfigTest, SaveThroughALinkReplacesTheFileItNames) {
  fs::create_directories(file.parent_path());
  fs::create_directories(dir / "dotfiles");
  std::ofstream(dir / "dotfiles" / "varu.json") << "{\"api_token\": \"old\"}";
  fs::create_symlink(dir / "dotfiles" / "varu.json", file);
  Config cfg;
  cfg.api_token = "new";
  cfg.save();
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(Config::load().api_token, "new");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "dotfiles")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"varu.json"});
}

// A plain file stands where the directory is needed, so creating the directory fails with ENOTDIR,
// number 20 on Linux. The message names that directory and not config.json.
TEST_F(ConfigTest, SaveReportsTheOperatingSystemError) {
  fs::create_directories(dir / "xdg");
  std::ofstream(dir / "xdg" / "varu-zido") << "a file where the directory should be";
  try {
    Config{}.save();
    FAIL() << "saved";
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "creating " + (dir / "xdg" / "varu-zido").string() + ": Not a directory (os error 20)");
  }
}

// Null and a missing key load alike, as absent values. A key the program does not know is accepted
// by the load but lost at the next save.
TEST_F(ConfigTest, NullsMissingKeysAndUnknownKeysAreAbsent) {
  write("{\"registry_url\": null, \"extra\": {\"deep\": [1]}, \"insecure\": null}");
  Config cfg = Config::load();
  EXPECT_FALSE(cfg.registry_url || cfg.api_token || cfg.insecure || cfg.aliases);
  cfg.save();
  EXPECT_EQ(read().find("extra"), std::string::npos);
}

// Besides broken JSON this covers duplicate keys, at the top and inside "aliases", and values of
// the wrong type. A nested value is named by its path, as in "aliases.i".
TEST_F(ConfigTest, BadFilesFailTheLoadAndAreLeftAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "parse error"},
      {"", "parse error"},
      {"{\"api_token\": \"a\",}", "parse error"},
      {"{\"api_token\": \"a\", \"api_token\": \"b\"}", "duplicate key \"api_token\" in config"},
      {"{\"aliases\": {\"x\": \"a\", \"x\": \"b\"}}", "duplicate key \"x\" in config"},
      {"{\"api_token\": 5}", "invalid type for \"api_token\" in config: expected a string, found number"},
      {"{\"registry_url\": true}", "invalid type for \"registry_url\" in config: expected a string, found boolean"},
      {"{\"insecure\": \"true\"}", "invalid type for \"insecure\" in config: expected a boolean, found string"},
      {"{\"aliases\": [\"a\"]}", "invalid type for \"aliases\" in config: expected an object, found array"},
      {"{\"aliases\": {\"i\": 1}}", "invalid type for \"aliases.i\" in config: expected a string, found number"},
      {"[]", "invalid config: expected a JSON object, found array"},
  };
  // The expected text need only occur somewhere in the message. The other two checks hold for
  // every row: the JSON library's own "[json.exception" prefix must not show, and the file must
  // keep its bytes after the failed load.
  for (const auto& [text, expected] : cases) {
    write(text);
    std::string e = load_error();
    EXPECT_NE(e.find(expected), std::string::npos) << text << " -> " << e;
    EXPECT_EQ(e.find("[json.exception"), std::string::npos) << e;
    EXPECT_EQ(read(), text);
  }
}

// The byte 0xff cannot occur in UTF-8, so the file is refused as unreadable. With a directory of
// the same name in its place, the operating system's error is shown instead (EISDIR, 21).
TEST_F(ConfigTest, UnreadableFileNamesThePath) {
  write(std::string("{\"api_token\": \"\xff\"}"));
  EXPECT_EQ(load_error(), "Failed to read config at " + file.string() + ": stream did not contain valid UTF-8");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(load_error(), "Failed to read config at " + file.string() + ": Is a directory (os error 21)");
}

TEST_F(ConfigTest, NoConfigDirectoryAtAll) {
  env.unset("XDG_CONFIG_HOME").set("HOME", "");
  // With HOME empty the password database still names a home directory for
  // any real user; only when it does not is the directory unknown.
  std::string p;
  try {
    p = Config::path();
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "Could not determine config directory");
    return;
  }
  EXPECT_NE(p.find("/.config/varu-zido/config.json"), std::string::npos);
}

// ---- token ----------------------------------------------------------------

TEST_F(ConfigTest, TokenPrecedenceTable) {
  struct Case {
    const char* name;
    // In these fields an absent value means not set, and an empty string means set to nothing. The
    // table depends on the difference: an empty setting still hides the sources after it.
    std::optional<std::string> file;
    std::optional<std::string> varu;
    std::optional<std::string> zeverev;
    std::optional<std::string> container;
    std::optional<std::string> token;
    std::string label;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}, {}, std::nullopt, "none"},
      {"file first", "f", "v", "z", "c", "f", "config"},
      {"empty file hides the rest", "", "v", {}, {}, std::nullopt, "config"},
      {"varu env", {}, "v", "z", "c", "v", "env:VARU_ZIDO_TOKEN"},
      {"empty varu hides zeverev", {}, "", "z", {}, std::nullopt, "env:VARU_ZIDO_TOKEN"},
      {"invalid varu counts as unset", {}, "bad\xff", "z", {}, "z", "env:ZEVEREV_TOKEN"},
      {"values are not trimmed", {}, " v ", {}, {}, " v ", "env:VARU_ZIDO_TOKEN"},
      {"container trimmed", {}, {}, {}, "  c0ntainer \n", "c0ntainer", "container:/var/run/varu/api-key"},
      {"container unicode spaces", {}, {}, {}, "\xc2\xa0" "c\xe3\x80\x80", "c", "container:/var/run/varu/api-key"},
      {"container only whitespace", {}, {}, {}, " \n\t", std::nullopt, "none"},
      {"container not utf-8", {}, {}, {}, "tok\xff", std::nullopt, "none"},
  };
  // The path is handed to the calls under test, so the container rows work without the system
  // path. The label in the table names the fixed path all the same.
  const fs::path container = dir / "api-key";
  // The order is file, VARU_ZIDO_TOKEN, ZEVEREV_TOKEN, container file. Being set decides the
  // source, so an empty file token gives no token but the label "config". A container file is
  // different: when it is blank or not UTF-8, it counts as no source at all.
  for (const auto& c : cases) {
    // Made anew for each row. Both variables are cleared first, so a row that leaves one out
    // really runs without it.
    testsupport::ScopedEnv local;
    local.unset("VARU_ZIDO_TOKEN").unset("ZEVEREV_TOKEN");
    if (c.varu) local.set("VARU_ZIDO_TOKEN", *c.varu);
    if (c.zeverev) local.set("ZEVEREV_TOKEN", *c.zeverev);
    // Without this a row that has no container file would find the one left by an earlier row.
    fs::remove(container);
    if (c.container) std::ofstream(container, std::ios::binary) << *c.container;
    Config cfg;
    cfg.api_token = c.file;
    EXPECT_EQ(cfg.token_from(container.string()), c.token) << c.name;
    EXPECT_EQ(cfg.token_source_from(container.string()), c.label) << c.name;
  }
}

// ---- registry and certificate switch ------------------------------------------

TEST_F(ConfigTest, RegistryBaseUrlTable) {
  struct Case {
    std::optional<std::string> file, varu, zeverev;
    std::string expected;
  };
  const Case cases[] = {
      {{}, {}, {}, "https://varu.wiki"},
      {"https://f.example///", "https://v.example", {}, "https://f.example"},
      {"/", {}, {}, ""},
      {{}, "https://v.example/", "https://z.example", "https://v.example"},
      {{}, "", "https://z.example", ""},
      {{}, {}, "HTTPS://Z.example/", "HTTPS://Z.example"},
      {{}, "bad\xff", "https://z.example", "https://z.example"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv local;
    if (c.varu) local.set("VARU_ZIDO_REGISTRY", *c.varu);
    if (c.zeverev) local.set("ZEVEREV_REGISTRY", *c.zeverev);
    Config cfg;
    cfg.registry_url = c.file;
    EXPECT_EQ(cfg.registry_base_url(), c.expected) << c.file.value_or("-") << " " << c.varu.value_or("-");
  }
}

// Either source can switch checking off, so "1" wins over a false in the file. The variable counts
// only as exactly "1" or "true"; "True", "TRUE" and "yes" do nothing.
TEST_F(ConfigTest, CertificateSwitchTable) {
  struct Case {
    std::optional<bool> file;
    std::optional<std::string> var;
    bool insecure;
  };
  const Case cases[] = {
      {{}, {}, false},      {true, {}, true},         {false, "1", true},  {{}, "true", true},
      {{}, "True", false},  {{}, "yes", false},       {{}, "0", false},    {{}, "", false},
      {false, "TRUE", false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv local;
    if (c.var) local.set("VARU_ZIDO_INSECURE", *c.var);
    Config cfg;
    cfg.insecure = c.file;
    EXPECT_EQ(cfg.is_insecure(), c.insecure) << c.var.value_or("-");
  }
}

