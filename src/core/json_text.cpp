#include "core/json_text.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "util/error.hpp"

namespace core::json_text {

namespace {

using json = nlohmann::ordered_json;

// Walks the document's own text; it has parsed already, so every token is
// where the grammar puts it. A counting printer keeps nothing and only adds
// up the bytes it would make.
class Printer {
 public:
  enum class Mode { Make, Count };

  explicit Printer(std::string_view text, Mode mode = Mode::Make) : s_(text), mode_(mode) {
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
      put(string_token());
    } else {
      put(bare_token());
    }
  }

  // The top-level object with `key` set (or appended).
  void object_with(const std::string& key, const std::string& value) {
    skip_ws();
    members(0, &key, &value);
  }

  bool top_is(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }

  std::string take() { return std::move(out_); }
  std::uint64_t count() const { return count_; }

 private:
  void put(std::string_view text) {
    count_ += text.size();
    if (mode_ == Mode::Make) out_.append(text);
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  void indent(int depth) {
    const std::size_t n = static_cast<std::size_t>(depth) * 2;
    count_ += n;
    if (mode_ == Mode::Make) out_.append(n, ' ');
  }

  // A string token written the way the client writes every string.
  std::string string_token() {
    std::size_t start = i_++;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
    return json_write::text(json::parse(s_.substr(start, i_ - start)));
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
      put(first ? "{\n" : ",\n");
      first = false;
      indent(depth + 1);
      put(name);
      put(": ");
    };
    const std::string wanted = key ? json_write::text(json(*key)) : std::string();
    while (s_[i_] != '}') {
      std::string name = string_token();
      skip_ws();
      ++i_;  // :
      open_member(name);
      if (key && name == wanted) {
        seen = true;
        Printer skip(s_, Mode::Count);
        skip.i_ = i_;
        skip.value(depth + 1);
        i_ = skip.i_;
        put(json_write::text(*replacement));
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
      put(json_write::text(*replacement));
    }
    if (first) {
      put("{}");
      return;
    }
    put("\n");
    indent(depth);
    put("}");
  }

  void elements(int depth) {
    ++i_;  // [
    skip_ws();
    bool first = true;
    while (s_[i_] != ']') {
      put(first ? "[\n" : ",\n");
      first = false;
      indent(depth + 1);
      value(depth + 1);
      skip_ws();
      if (s_[i_] == ',') ++i_;
      skip_ws();
    }
    ++i_;  // ]
    if (first) {
      put("[]");
      return;
    }
    put("\n");
    indent(depth);
    put("]");
  }

  std::string_view s_;
  Mode mode_;
  std::size_t i_ = 0;
  std::string out_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::string with_top_level_string(std::string_view text, const std::string& key, const std::string& value) {
  if (Printer(text).top_is('n')) return json_write::document(json({{key, value}}), "\n");
  if (!Printer(text).top_is('{')) throw zido::Error("the document is neither an object nor null");
  // Counted before it is made: a small file nested deep can grow past what
  // the program reads back once every line is indented.
  Printer counter(text, Printer::Mode::Count);
  counter.object_with(key, value);
  json_write::require_read_back(counter.count() + 1);
  Printer p(text);
  p.object_with(key, value);
  return p.take() + "\n";
}

}  // namespace core::json_text
