/*
 * Builds hints and renders them in two forms, a JSON object for programs and text lines for
 * people. The level factories all go through make, the chained setters fill in optional parts, and
 * both renderers skip an action or command left unset.
 */
#include "hints/hint.hpp"

namespace hints {

const char* level_json(HintLevel level) {
  switch (level) {
    case HintLevel::Info: return "info";
    case HintLevel::Warn: return "warn";
    case HintLevel::Error: return "error";
  }
  // Reached only by a value outside the enumerators, which then reads as the mildest level.
  return "info";
}

const char* level_label(HintLevel level) {
  switch (level) {
    case HintLevel::Info: return "hint";
    case HintLevel::Warn: return "warning";
    case HintLevel::Error: return "error";
  }
  return "hint";
}

Hint Hint::make(HintLevel level, std::string code, std::string message) {
  Hint h;
  h.level = level;
  h.code = std::move(code);
  h.message = std::move(message);
  return h;
}
Hint Hint::info(std::string code, std::string message) { return make(HintLevel::Info, std::move(code), std::move(message)); }
Hint Hint::warn(std::string code, std::string message) { return make(HintLevel::Warn, std::move(code), std::move(message)); }
Hint Hint::error(std::string code, std::string message) { return make(HintLevel::Error, std::move(code), std::move(message)); }

// Called on a temporary, the setter returns a Hint by value, so a chained result can be kept
// without referring to a destroyed object.
Hint Hint::with_action(std::string a) && { action = std::move(a); return std::move(*this); }
Hint Hint::with_cmd(std::string c) && { cmd = std::move(c); return std::move(*this); }
Hint& Hint::with_action(std::string a) & { action = std::move(a); return *this; }
Hint& Hint::with_cmd(std::string c) & { cmd = std::move(c); return *this; }

json Hint::to_json() const {
  json j = json::object();
  j["level"] = level_json(level);
  j["code"] = code;
  j["message"] = message;
  if (action) j["action"] = *action;
  if (data) j["data"] = *data;
  if (cmd) j["cmd"] = *cmd;
  return j;
}

// Structured data is left out here even when set; only to_json carries it.
std::string Hint::render_human() const {
  std::string out = std::string(level_label(level)) + " [" + code + "]: " + message;
  if (action) out += "\n  -> " + *action;
  if (cmd) out += "\n  $ " + *cmd;
  return out;
}

}  // namespace hints
