// The command line: early help, the parser and generated help over argument
// lists.
#include "cli/cli.hpp"
#include "commands/mod.hpp"
#include "core/text.hpp"
#include "harness.hpp"
#include "help/help.hpp"

namespace fuzz {

// Arguments after the program name, NUL-separated.
int cli(const std::uint8_t* data, std::size_t size) {
  auto args = split(data, size, 32);
  if (size == 0) args.clear();
  // The entry refuses arguments that are not UTF-8 before anything reads them.
  for (const auto& a : args)
    if (!core::text::is_valid_utf8(a)) return 0;
  static const cli::Command root = commands::tree();

  if (!args.empty()) {
    help::suggest(args[0]);
    help::edit_distance(args[0], args.back());
  }
  std::optional<int> handled;
  quietly([&] { handled = help::maybe_handle(args); });
  if (handled) expect(*handled == 0 || *handled == 2, "early help ends with status 0 or 2");

  std::vector<std::string> argv{"varu-wiki"};
  argv.insert(argv.end(), args.begin(), args.end());
  cli::Outcome out = cli::try_parse(root, argv);
  if (out.kind == cli::Outcome::Exit) {
    expect(out.exit_status == 0 || out.exit_status == 2, "the parser ends with status 0 or 2");
    return 0;
  }
  std::vector<std::string> path;
  for (const cli::Matches* m = out.matches.sub.get(); m; m = m->sub.get()) {
    path.push_back(m->name);
    for (const auto& [id, values] : m->values) m->value(id);
  }
  std::string help = cli::render_help(root, path);
  expect(!help.empty(), "every command has help");
  cli::render_help(root, args);
  return 0;
}

}  // namespace fuzz
