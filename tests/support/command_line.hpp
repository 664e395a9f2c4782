#pragma once
// The real top-level command tree parsed in process: what a command line
// parses into and which command lines are refused, without running the binary.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "commands/mod.hpp"

namespace testsupport {

inline const cli::Command& command_tree() {
  static const cli::Command root = commands::tree();
  return root;
}

// `words` are what follows the program name.
inline cli::Outcome parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "varu-wiki");
  return cli::try_parse(command_tree(), words);
}

// The top-level command of this name, as the tree declares it.
inline const cli::Command& top_command(const std::string& name) {
  for (const auto& c : command_tree().subcommands)
    if (c.name == name) return c;
  throw std::runtime_error("no " + name + " command");
}

// Each command line, after the words of `before` (a command's name, say),
// must be refused by the parser with a usage error (exit 2).
inline void expect_parse_refused(const std::vector<std::vector<std::string>>& lines,
                                 const std::vector<std::string>& before = {}) {
  for (const auto& line : lines) {
    std::vector<std::string> words = before;
    words.insert(words.end(), line.begin(), line.end());
    cli::Outcome o = parse_words(words);
    std::string label = ::testing::PrintToString(words);
    EXPECT_EQ(o.kind, cli::Outcome::Exit) << label;
    EXPECT_EQ(o.exit_status, 2) << label;
  }
}

}  // namespace testsupport
