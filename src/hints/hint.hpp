#pragma once
// One piece of guidance attached to a result: level, stable code, message and
// optionally an action, structured data and a ready command line.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hints {

using json = nlohmann::ordered_json;

enum class HintLevel { Info, Warn, Error };

// "info", "warn", "error"
const char* level_json(HintLevel level);
// "hint", "warning", "error"
const char* level_label(HintLevel level);

struct Hint {
  HintLevel level = HintLevel::Info;
  std::string code;
  std::string message;
  std::optional<std::string> action;
  std::optional<json> data;
  std::optional<std::string> cmd;

  static Hint make(HintLevel level, std::string code, std::string message);
  static Hint info(std::string code, std::string message);
  static Hint warn(std::string code, std::string message);
  static Hint error(std::string code, std::string message);

  Hint with_action(std::string a) &&;
  Hint with_cmd(std::string c) &&;
  Hint& with_action(std::string a) &;
  Hint& with_cmd(std::string c) &;

  // Keys in the order level, code, message, action, data, cmd; unset ones left out.
  json to_json() const;
  // "{label} [{code}]: {message}", then "\n  -> {action}" and "\n  $ {cmd}".
  std::string render_human() const;
};

using Hints = std::vector<Hint>;

// Lets a Hint (or a list of them) be written straight into a JSON document.
inline void to_json(json& j, const Hint& h) { j = h.to_json(); }

}  // namespace hints
