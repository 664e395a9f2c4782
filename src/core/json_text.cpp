#include "core/json_text.hpp"

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace core::json_text {

namespace {

using json = nlohmann::ordered_json;

// Walks the document's own text; it has parsed already, so every token is
// where the grammar puts it.
class Printer {
 public:
  explicit Printer(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  void value(int depth) {
    skip_ws();
    char c = s_[i_];
    if (c == '{') {
      members(depth, nullptr, nullptr);
    } else if (c == '[') {
      elements(depth);
    } else if (c == '"') {
      out_ += string_token();
    } else {
      out_ += bare_token();
    }
  }

  // The top-level object with `key` set (or appended).
  void object_with(const std::string& key, const std::string& value) { members(0, &key, &value); }

  bool top_is(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }

  std::string take() { return std::move(out_); }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  void indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }

  // A string token written the way the client writes every string.
  std::string string_token() {
    std::size_t start = i_++;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
    return json::parse(s_.substr(start, i_ - start)).dump(-1, ' ', false, json::error_handler_t::replace);
  }

  // A number, true, false or null, as written.
  std::string_view bare_token() {
    std::size_t start = i_;
    while (i_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
    return s_.substr(start, i_ - start);
  }

  void members(int depth, const std::string* key, const std::string* replacement) {
    ++i_;  // {
    skip_ws();
    bool first = true;
    bool seen = false;
    auto open_member = [&](const std::string& name) {
      out_ += first ? "{\n" : ",\n";
      first = false;
      indent(depth + 1);
      out_ += name + ": ";
    };
    const std::string wanted = key ? json(*key).dump(-1, ' ', false, json::error_handler_t::replace) : std::string();
    while (s_[i_] != '}') {
      std::string name = string_token();
      skip_ws();
      ++i_;  // :
      open_member(name);
      if (key && name == wanted) {
        seen = true;
        Printer skip(s_);
        skip.i_ = i_;
        skip.value(depth + 1);
        i_ = skip.i_;
        out_ += json(*replacement).dump(-1, ' ', false, json::error_handler_t::replace);
      } else {
        value(depth + 1);
      }
      skip_ws();
      if (s_[i_] == ',') ++i_;
      skip_ws();
    }
    ++i_;  // }
    if (key && !seen) {
      open_member(wanted);
      out_ += json(*replacement).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (first) {
      out_ += "{}";
      return;
    }
    out_ += "\n";
    indent(depth);
    out_ += "}";
  }

  void elements(int depth) {
    ++i_;  // [
    skip_ws();
    bool first = true;
    while (s_[i_] != ']') {
      out_ += first ? "[\n" : ",\n";
      first = false;
      indent(depth + 1);
      value(depth + 1);
      skip_ws();
      if (s_[i_] == ',') ++i_;
      skip_ws();
    }
    ++i_;  // ]
    if (first) {
      out_ += "[]";
      return;
    }
    out_ += "\n";
    indent(depth);
    out_ += "]";
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string out_;
};

}  // namespace

std::string with_top_level_string(std::string_view text, const std::string& key, const std::string& value) {
  Printer p(text);
  if (p.top_is('{')) {
    p.object_with(key, value);
    return p.take() + "\n";
  }
  if (p.top_is('n')) return json({{key, value}}).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  throw zido::Error("the document is neither an object nor null");
}

}  // namespace core::json_text
