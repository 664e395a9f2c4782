// End to end: the layered help answers before anything else runs, as text or
// as JSON by the --json argument alone, and mistyped commands get a suggestion.

#include <gtest/gtest.h>

#include "help/render.hpp"
#include "support/fake_registry.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

namespace {

using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
using testsupport::RunResult;
using testsupport::Sandbox;

// Gives the binary a registry address, a token and telemetry switched on, so that it could send,
// and TearDown then requires that the registry saw nothing. A test added here that runs a command
// which really talks to the registry would fail at that point.
class HelpTree : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_registry(reg.url());
    sb.set_token("tok-help");
    sb.telemetry = true;  // a help answer must still send nothing
  }
  void TearDown() override { EXPECT_TRUE(reg.requests().empty()); }
  FakeRegistry reg;
  Sandbox sb;
};

TEST_F(HelpTree, RootHelpTextAndAll) {
  RunResult r = sb.run({});
  EXPECT_EQ(r.status, 0);
  // The expected text comes from the renderer, linked into the test; its first flag stands for
  // --all and its second for --json. The literal checks further down pin parts of the wording that
  // a comparison with the renderer alone would let change unnoticed.
  EXPECT_EQ(r.out, help::render::root_text(false, false));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("varu-wiki — the Varu Zido CLI\n", 0), 0u);

  for (auto args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"help"},
                    std::vector<std::string>{"-h"}}) {
    r = sb.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help::render::root_text(false, false));
  }
  r = sb.run({"-h", "--all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n      clone          clone a page's repo locally        [git clone]\n"), std::string::npos);
  EXPECT_EQ(r.out, help::render::root_text(true, false));
}

TEST_F(HelpTree, JsonTreeFollowsTheArgumentOnly) {
  RunResult r = sb.run({"--help", "--json"});
  EXPECT_EQ(r.status, 0);
  json tree = r.out_json();
  EXPECT_EQ(tree["name"], "varu-wiki");
  // meta sits beside the pillars and is not one of the 11. These counts and positions follow the
  // command tree, so adding or moving a pillar means changing them here.
  EXPECT_EQ(tree["pillars"].size(), 11u);
  EXPECT_EQ(tree["pillars"][7]["analog"], "—");
  EXPECT_EQ(tree["meta"]["name"], "meta");

  // The variable that switches commands to JSON does not reach help.
  sb.env["VARU_ZIDO_JSON"] = "1";
  r = sb.run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, help::render::root_text(false, false));
}

TEST_F(HelpTree, PillarHelp) {
  for (auto args : {std::vector<std::string>{"help", "repo"}, std::vector<std::string>{"repo"},
                    std::vector<std::string>{"repo", "--help"}}) {
    RunResult r = sb.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help::render::pillar_text("repo", false));
  }
  RunResult r = sb.run({"--json", "repo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out_json()["verbs"].size(), 15u);

  // discussion is another name for issue and shows the page under the main name.
  r = sb.run({"discussion"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, help::render::pillar_text("issue", false));
  EXPECT_EQ(r.out.rfind("varu-wiki issue — page issues (aka discussions)  [gh issue]\n", 0), 0u);
}

TEST_F(HelpTree, MistypedCommandGetsASuggestionAndStatus2) {
  RunResult r = sb.run({"isue", "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: 'isue' is not an varu-wiki command\n"
            "  did you mean `issue`?  (try `varu-wiki issue --help`)\n"
            "  run `varu-wiki --help` for the command tree\n");

  // With --json after the word, the error becomes an envelope, still on stderr. No command is near
  // enough to xyzzy, so cmd holds no suggestion.
  r = sb.run({"xyzzy", "--json"});
  EXPECT_EQ(r.status, 2);
  json env = r.err_json();
  EXPECT_EQ(env["status"], "error");
  EXPECT_EQ(env["data"]["error"], "unknown command 'xyzzy'");
  EXPECT_EQ(env["hints"][0]["code"], "UNKNOWN_COMMAND");
  EXPECT_TRUE(env["hints"][0]["cmd"].is_null());

  r = sb.run({"configure"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("did you mean `config`?"), std::string::npos);
}

// Which lines the help tree answers, and which it leaves to the parser.
TEST_F(HelpTree, DecisionsByArgumentList) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;             // whole stdout; empty: not compared
    std::string out_part = {};   // a part of stdout; empty: none looked for
    std::string err_start = {};  // how stderr begins; empty: not compared
  };
  // help with a word that is no pillar falls back to the root page with status 0, words after a
  // pillar are ignored, and the flags count wherever they stand. With --json the expected tree is
  // the one rendered without --all. An empty out only skips the comparison, so the clone row
  // checks the status and the silence of the registry, not the text.
  const std::vector<Row> rows{
      {{"help", "whoami"}, 0, help::render::root_text(false, false)},
      {{"help", "nosuch", "--all"}, 0, help::render::root_text(true, false)},
      {{"help", "pr", "extra"}, 0, help::render::pillar_text("pr", false)},
      {{"--all", "help", "family", "--json"}, 0, help::render::pillar_text("family", true)},
      {{"--help", "--all", "--json"}, 0, help::render::root_text(false, true)},
      {{"shortcut", "-h"}, 0, help::render::pillar_text("shortcut", false)},
      // Left to the parser: a lone flag is a usage error there, a verb's help is its own.
      {{"--all"}, 2, "", "", "error: "},
      {{"--json"}, 2, ""},
      {{"repo", "clone", "--help"}, 0, ""},
      {{"discussion", "list", "--help"}, 0, "", "Usage: varu-wiki issue list [OPTIONS] <REFERENCE>"},
  };
  testsupport::in_lanes(sb, reg, rows.size(), [&](Sandbox& lane, FakeRegistry& lane_reg, std::size_t i) {
    const Row& row = rows[i];
    std::string shown;
    for (const auto& a : row.args) shown += " " + a;
    SCOPED_TRACE("varu-wiki" + shown);
    RunResult r = lane.run(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    if (!row.out.empty()) {
      EXPECT_EQ(r.out, row.out);
    }
    if (!row.out_part.empty()) {
      EXPECT_NE(r.out.find(row.out_part), std::string::npos) << r.out;
    }
    if (!row.err_start.empty()) {
      EXPECT_EQ(r.err.rfind(row.err_start, 0), 0u) << r.err;
    }
    // TearDown looks at the fixture's registry alone, so each row checks the one its lane was
    // given.
    EXPECT_TRUE(lane_reg.requests().empty());
  });
}

TEST_F(HelpTree, SuggestionsForNearMisses) {
  struct Row {
    std::string word;
    std::string suggestion;  // empty: none
  };
  // A word can be a letter or two off, as relase is from release, or differ in case, as Health
  // does. An empty argument is still an unknown command, quoted as '' in the error, and gets pr.
  // meta and login are refused without a suggestion.
  const std::vector<Row> rows{{"relase", "release"}, {"pag", "pkg"},    {"q", "pr"},       {"", "pr"},
                              {"meta", ""},          {"login", ""},     {"Health", "health"}};
  for (const Row& row : rows) {
    SCOPED_TRACE("'" + row.word + "'");
    RunResult r = sb.run({row.word, "--json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    json env = r.err_json();
    EXPECT_EQ(env["data"]["error"], "unknown command '" + row.word + "'");
    json hint = env["hints"][0];
    EXPECT_EQ(hint["message"], "'" + row.word + "' is not an varu-wiki command");
    EXPECT_EQ(hint["action"], "run `varu-wiki --help` for the command tree");
    // Either no command or the help line of the suggested one: relase gives "varu-wiki release
    // --help".
    if (row.suggestion.empty()) EXPECT_TRUE(hint["cmd"].is_null());
    else EXPECT_EQ(hint["cmd"], "varu-wiki " + row.suggestion + " --help");
  }
  // The variable that turns on JSON for commands does not reach this message either.
  sb.env["VARU_ZIDO_JSON"] = "1";
  RunResult r = sb.run({"relase"});
  EXPECT_EQ(r.err,
            "error: 'relase' is not an varu-wiki command\n"
            "  did you mean `release`?  (try `varu-wiki release --help`)\n"
            "  run `varu-wiki --help` for the command tree\n");
}

TEST_F(HelpTree, VerbHelpComesFromTheParser) {
  RunResult r = sb.run({"watch", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: varu-wiki watch [OPTIONS] <REFERENCE>"), std::string::npos);
  EXPECT_NE(r.out.find("Never notify for this page"), std::string::npos);

  // help comes after alias here, and the answer is the parser's help for set, not a page of the
  // help tree.
  r = sb.run({"alias", "help", "set"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("The command the alias expands to, e.g. pkg list"), std::string::npos);
}

}  // namespace
