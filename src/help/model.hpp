#pragma once
// The layered help's table: the eleven pillars with their verbs and the meta
// group of cross-cutting commands. It names the top-level commands for help
// output and suggestions; it is not the parser's tree.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace help::model {

enum class VerbAvail { Live, Pending };

// "live" / "pending"
const char* avail_text(VerbAvail avail);

struct Verb {
  std::string name;
  std::string summary;
  std::string analog;  // "—" (U+2014) for none
  VerbAvail avail = VerbAvail::Live;

  // {"name", "summary", "analog", "avail"}
  nlohmann::ordered_json to_json() const;
};

struct Pillar {
  std::string name;
  std::string summary;
  std::string analog;
  std::vector<Verb> verbs;

  // {"name", "summary", "analog", "verbs"}
  nlohmann::ordered_json to_json() const;
};

// The 11 pillars in table order; built afresh on every call.
std::vector<Pillar> pillars();
// The meta group as one pillar ("meta", 13 verbs).
Pillar meta();

}  // namespace help::model
