// config.json and the aliases kept in it.
#include "commands/alias.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "harness.hpp"
#include "util/error.hpp"

namespace fuzz {

namespace {

// A field left out of this comparison could change across a save without failing the round trip.
bool same(const config::Config& a, const config::Config& b) {
  return a.registry_url == b.registry_url && a.api_token == b.api_token && a.insecure == b.insecure &&
         a.aliases == b.aliases;
}

void put_config(std::string_view bytes) { write_file(config::Config::path(), bytes); }

}  // namespace

// The bytes of config.json.
int config(const std::uint8_t* data, std::size_t size) {
  (void)scratch();
  put_config(std::string_view(reinterpret_cast<const char*>(data), size));
  config::Config cfg;
  try {
    cfg = config::Config::load();
  } catch (const zido::Error&) {
    // A refusal is a valid end for arbitrary bytes; an exception of another type escapes the
    // harness and counts as a fault.
    return 0;
  }
  cfg.token_source_from("/nonexistent/varu-fuzz-token");
  cfg.token_from("/nonexistent/varu-fuzz-token");
  cfg.is_insecure();
  try {
    cfg.registry_base_url();
  } catch (const zido::Error&) {
  }
  // These calls stand outside the try blocks, so a configuration that loaded once must also save
  // and load again without an error.
  cfg.save();
  config::Config again = config::Config::load();
  expect(same(cfg, again), "a saved configuration reads back the same");
  return 0;
}

// An alias name and its expansion, then the words of a command line.
int alias(const std::uint8_t* data, std::size_t size) {
  (void)scratch();
  auto p = split(data, size, 10);
  // Names and words reach the program from a command line: UTF-8 only.
  for (auto& s : p)
    if (!core::text::is_valid_utf8(s)) return 0;
  // Starts from an empty object, so aliases saved by an earlier input cannot answer for this one.
  put_config("{}");
  config::Config cfg = config::Config::load();
  cfg.set_alias(piece(p, 0), piece(p, 1));
  cfg.save();
  config::Config again = config::Config::load();
  expect(again.aliases && again.aliases->count(piece(p, 0)) && again.aliases->at(piece(p, 0)) == piece(p, 1),
         "a saved alias reads back the same");

  // Piece 1 is left out, being the expansion: the pieces "ll", "ls -l" and "x" give the command
  // line "ll x".
  std::vector<std::string> args{piece(p, 0)};
  for (std::size_t i = 2; i < p.size(); ++i) args.push_back(p[i]);
  auto expanded = commands::alias::expand(args);
  auto words = commands::alias::split_words(piece(p, 1));
  for (const auto& w : words) {
    expect(!w.empty(), "split words are never empty");
    expect(core::text::trim(w).size() == w.size(), "split words carry no white space at their ends");
  }
  // The alias word itself may vanish when its expansion has no words, hence the + 1: from "ll x"
  // at least one word must remain.
  expect(expanded.size() + 1 >= args.size(), "an expansion keeps every word after the alias");
  return 0;
}

}  // namespace fuzz
