#pragma once
// A small declarative command-line layer: a tree of commands, each with its
// arguments and verbs, read by one parser that also writes help and usage.
//
// Pillars describe their verbs as `cli::Command` values and read the parse
// result through `cli::Matches`; nothing else of the parser leaks out.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum class ArgKind {
  Positional,  // a value by position
  Option,      // --name VALUE (or --name=VALUE, -n VALUE)
  Flag,        // --name, no value
};

struct Arg {
  std::string id;                 // identifier read through Matches
  ArgKind kind = ArgKind::Positional;
  std::string long_name;          // without "--"; empty for positionals
  char short_name = 0;            // 0: none
  std::vector<std::string> aliases;  // further long names, hidden
  std::string value_name;         // e.g. "REFERENCE"
  std::string help;
  bool required = false;
  std::optional<std::string> default_value;
  std::vector<std::string> choices;  // empty: any text
  // Per choice, in the order of `choices`, a short description shown in help
  // beside it; shorter than `choices` or "" where a choice has none.
  std::vector<std::string> choice_help;
  std::vector<std::string> conflicts_with;  // ids
  // Positional: zero or more (one or more when required) values.
  // Option: every word up to the next option is a value; may repeat.
  bool many = false;
  // Option only: one value per occurrence, and the option may be given again.
  bool repeatable = false;
  // Positional only: takes every remaining word verbatim, "-" prefixes included.
  bool trailing = false;
  bool allow_hyphen_values = false;  // a value may begin with "-"
  bool hidden = false;
  // Flag only: defined on the root, accepted at every level below it (its
  // presence is recorded on the root's Matches).
  bool global = false;
  // Checks one value while parsing; a non-empty answer is the reason the value
  // is refused (a usage error, exit status 2). E.g. `cli::unsigned_number`.
  std::function<std::string(const std::string&)> check;
};

struct Command {
  std::string name;
  std::string about;              // one-line description
  std::string long_about;         // shown in the command's own help when set
  std::vector<std::string> aliases;  // hidden names (e.g. "discussion")
  std::vector<std::string> visible_aliases;  // further names, listed in help
  bool hidden = false;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  // Without a verb: print this command's help on stderr and exit 2.
  bool subcommand_required = false;
  // An unknown verb word is accepted and passed through with every word after it.
  bool external_subcommands = false;
  std::string after_help;
  // Root only: the version line's text; when set, -v/--version (and a hidden
  // -V) print "{name} {version}" and end with status 0.
  std::string version;
  std::string version_help = "Print version";

  // Builder helpers so tables read well.
  Command& arg(Arg a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& sub(Command c) {
    subcommands.push_back(std::move(c));
    return *this;
  }
};

// Shorthands for table rows.
Arg positional(std::string id, std::string value_name, std::string help = {}, bool required = true);
Arg option(std::string id, std::string long_name, std::string value_name, std::string help = {});
Arg flag(std::string id, std::string long_name, std::string help = {});
// A command (or verb) with its name and one-line description.
Command verb(std::string name, std::string about);

// The parse result for one command level; `sub` is the chosen verb, if any.
class Matches {
 public:
  std::string name;                       // the command's canonical name
  std::unique_ptr<Matches> sub;           // the chosen verb
  std::vector<std::string> external;      // pass-through words (verb word first)
  std::map<std::string, std::vector<std::string>> values;  // by id
  std::map<std::string, bool> flags;      // by id, present flags only
  std::vector<std::string> given;         // ids typed on the command line, in order

  bool flag(const std::string& id) const;
  bool has(const std::string& id) const;  // option/positional given or defaulted
  std::optional<std::string> value(const std::string& id) const;
  std::string value_or(const std::string& id, const std::string& fallback) const;
  // Required values: throws zido::Error when absent (a table fault).
  std::string required(const std::string& id) const;
  std::vector<std::string> all(const std::string& id) const;
  const Matches& verb() const;            // *sub, throws when absent
  // True when the argument was typed (a default does not count).
  bool given_explicitly(const std::string& id) const;
};

struct Outcome {
  enum Kind { Parsed, Exit } kind = Parsed;
  int exit_status = 0;  // for Exit: what the parser printed asks for
  Matches matches;
  // For Exit: the text the parser prints, and where.
  std::string text;
  bool to_stderr = false;
};

// Parses argv (program name first) against the root. Help (-h, --help, the
// `help` verb), the version output and usage errors are printed here as plain
// text; the caller ends the process with `exit_status` for Outcome::Exit.
Outcome parse(const Command& root, const std::vector<std::string>& argv);

// Like parse, but prints nothing: the text is left in the Outcome.
Outcome try_parse(const Command& root, const std::vector<std::string>& argv);

// Like parse, but ends the process itself on Exit.
Matches parse_or_exit(const Command& root, const std::vector<std::string>& argv);

// Generated help and usage for the command at `path` (names below the root).
std::string render_help(const Command& root, const std::vector<std::string>& path);

// A usage error found after parsing (e.g. a combination the table cannot
// express): prints "error: {message}" and a pointer to --help on stderr in
// plain text and ends the process with status 2.
[[noreturn]] void usage_error(const std::string& message);

// A runner reached with a verb it does not know, or with none where one is
// required. The parser keeps both from happening; should one slip through it
// is the same usage error (exit 2) in every command.
[[noreturn]] void unrecognized_subcommand(const std::string& name);
[[noreturn]] void missing_subcommand();

// A `check` for values that must be a whole number from 0 to 2^64-1.
std::string unsigned_number(const std::string& value);

}  // namespace cli
