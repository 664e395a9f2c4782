#pragma once
// A verb's generated help read back as its table: the about line, the usage
// line and one row per argument, so tests compare what a verb declares
// without depending on column widths.

#include <sstream>
#include <string>
#include <vector>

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

}  // namespace testsupport
