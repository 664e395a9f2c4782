#pragma once
// A verb's generated help read back as its table: the about line, the usage
// line and one row per argument, so tests compare what a verb declares
// without depending on column widths.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.hpp"

namespace testsupport {

struct HelpTable {
  std::string about;
  std::string usage;                // without "Usage: "
  std::vector<std::string> rows;    // "<form> <help>", runs of spaces folded to one
};

inline std::string fold_spaces(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The rows every verb has (the global --json flag and the help flag) are left
// out.
inline HelpTable help_table(const std::string& text) {
  HelpTable t;
  std::istringstream in(text);
  std::string line;
  bool in_rows = false;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {
      t.about = line;
      first = false;
      continue;
    }
    if (line.rfind("Usage: ", 0) == 0) {
      t.usage = line.substr(7);
      continue;
    }
    if (line == "Arguments:" || line == "Options:") {
      in_rows = true;
      continue;
    }
    if (line.empty() || line[0] != ' ') {
      in_rows = false;
      continue;
    }
    if (!in_rows) continue;
    std::string row = fold_spaces(line);
    if (row.rfind("--json ", 0) == 0 || row.rfind("-h, --help ", 0) == 0) continue;
    t.rows.push_back(row);
  }
  return t;
}

// What one verb's help must show.
struct VerbHelp {
  std::string name;
  std::string about;
  std::string usage_tail;  // after "varu-wiki {pillar} {name} [OPTIONS]"
  std::vector<std::string> rows;
};

// Runs `{pillar} {verb} --help` for each verb and compares its table.
inline void expect_verb_help(const Sandbox& sb, const std::string& pillar, const std::vector<VerbHelp>& verbs) {
  for (const VerbHelp& v : verbs) {
    RunResult r = sb.run({pillar, v.name, "--help"});
    EXPECT_EQ(r.status, 0) << v.name << "\n" << r.err;
    HelpTable t = help_table(r.out);
    EXPECT_EQ(t.about, v.about) << v.name;
    EXPECT_EQ(t.usage, "varu-wiki " + pillar + " " + v.name + " [OPTIONS]" + v.usage_tail) << v.name;
    EXPECT_EQ(t.rows, v.rows) << v.name << "\n" << r.out;
  }
}

}  // namespace testsupport
