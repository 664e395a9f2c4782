#include "core/json_text.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "util/error.hpp"

namespace core::json_text {

namespace {

using json = nlohmann::ordered_json;

// What changes in one object. Keys and values are in their written form
// (json_write::text).
struct Change {
  // Members set to a string: every occurrence takes the value in its place,
  // a key with none is appended, in this order.
  std::vector<std::pair<std::string, std::string>> strings;
  // The member whose value (an object) takes the change `nested`: its
  // occurrence `nested_at` (from 0) where the key repeats; appended last as a
  // new object when `append_nested`.
  std::string nested_key;
  std::size_t nested_at = 0;
  const Change* nested = nullptr;
  bool append_nested = false;
};

// Walks the document's own text; it has parsed already, so every token is
// where the grammar puts it. A counting printer keeps nothing and only adds
// up the bytes it would make.
class Printer {
 public:
  enum class Mode { Make, Count };

  explicit Printer(std::string_view text, Mode mode = Mode::Make) : s_(text), mode_(mode) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  // The whole document; `change` applies to the top-level object.
  void document(const Change* change) {
    skip_ws();
    if (change && s_[i_] == '{') {
      members(0, change);
    } else {
      value(0);
    }
  }

  bool top_is(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }

  // The first character of each top-level member's value, in order, for a
  // document that is an object.
  std::vector<std::pair<std::string, char>> top_members() {
    std::vector<std::pair<std::string, char>> out;
    skip_ws();
    ++i_;  // {
    skip_ws();
    while (s_[i_] != '}') {
      std::string name = string_token();
      skip_ws();
      ++i_;  // :
      skip_ws();
      out.emplace_back(std::move(name), s_[i_]);
      skip_value();
      skip_ws();
      if (s_[i_] == ',') ++i_;
      skip_ws();
    }
    return out;
  }

  std::string take() { return std::move(out_); }
  std::uint64_t count() const { return count_; }

 private:
  void value(int depth) {
    skip_ws();
    char c = s_[i_];
    if (c == '{') {
      members(depth, nullptr);
    } else if (c == '[') {
      elements(depth);
    } else if (c == '"') {
      put(string_token());
    } else {
      put(bare_token());
    }
  }

  void skip_value() {
    Printer skip(s_, Mode::Count);
    skip.i_ = i_;
    skip.value(0);
    i_ = skip.i_;
  }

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

  // The end of an object whose members were written at `depth` + 1; `empty`
  // when it has none.
  void close_object(int depth, bool empty) {
    if (empty) {
      put("{}");
      return;
    }
    put("\n");
    indent(depth);
    put("}");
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

  // An object made of `change`'s strings alone.
  void new_object(int depth, const Change& change) {
    bool first = true;
    for (const auto& [name, text] : change.strings) {
      put(first ? "{\n" : ",\n");
      first = false;
      indent(depth + 1);
      put(name);
      put(": ");
      put(text);
    }
    close_object(depth, first);
  }

  void members(int depth, const Change* change) {
    ++i_;  // {
    skip_ws();
    bool first = true;
    std::vector<bool> seen(change ? change->strings.size() : 0, false);
    std::size_t nested_seen = 0;
    auto open_member = [&](const std::string& name) {
      put(first ? "{\n" : ",\n");
      first = false;
      indent(depth + 1);
      put(name);
      put(": ");
    };
    while (s_[i_] != '}') {
      std::string name = string_token();
      skip_ws();
      ++i_;  // :
      open_member(name);
      bool done = false;
      for (std::size_t k = 0; change && !done && k < change->strings.size(); ++k) {
        if (name != change->strings[k].first) continue;
        seen[k] = true;
        skip_ws();
        skip_value();
        put(change->strings[k].second);
        done = true;
      }
      if (!done && change && change->nested && !change->append_nested && name == change->nested_key &&
          nested_seen++ == change->nested_at) {
        skip_ws();
        members(depth + 1, change->nested);
        done = true;
      }
      if (!done) value(depth + 1);
      skip_ws();
      if (s_[i_] == ',') ++i_;
      skip_ws();
    }
    ++i_;  // }
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (seen[k]) continue;
      open_member(change->strings[k].first);
      put(change->strings[k].second);
    }
    if (change && change->nested && change->append_nested) {
      open_member(change->nested_key);
      new_object(depth + 1, *change->nested);
    }
    close_object(depth, first);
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

// The document with the change (none: as it is), counted before it is made:
// a small file nested deep can grow past what the program reads back once
// every line is indented.
std::string rewritten(std::string_view text, const Change* change) {
  Printer counter(text, Printer::Mode::Count);
  counter.document(change);
  json_write::require_read_back(counter.count() + 1);
  Printer p(text);
  p.document(change);
  return p.take() + "\n";
}

}  // namespace

std::string with_top_level_string(std::string_view text, const std::string& key, const std::string& value) {
  if (Printer(text).top_is('n')) return json_write::document(json({{key, value}}), "\n");
  if (!Printer(text).top_is('{')) throw zido::Error("the document is neither an object nor null");
  Change change;
  change.strings.emplace_back(json_write::text(json(key)), json_write::text(json(value)));
  return rewritten(text, &change);
}

std::string with_section_strings(std::string_view text, const std::string& section,
                                 const std::vector<std::pair<std::string, std::string>>& members) {
  if (members.empty() || !Printer(text).top_is('{')) return rewritten(text, nullptr);
  Change inner;
  for (const auto& [key, value] : members) {
    std::string name = json_write::text(json(key));
    std::string written = json_write::text(json(value));
    auto it = std::find_if(inner.strings.begin(), inner.strings.end(), [&](const auto& m) { return m.first == name; });
    if (it != inner.strings.end()) {
      it->second = std::move(written);
    } else {
      inner.strings.emplace_back(std::move(name), std::move(written));
    }
  }
  Change outer;
  outer.nested_key = json_write::text(json(section));
  outer.nested = &inner;
  std::size_t occurrences = 0;
  char last = 0;
  for (const auto& [name, first] : Printer(text).top_members()) {
    if (name != outer.nested_key) continue;
    ++occurrences;
    last = first;
  }
  if (occurrences == 0) {
    outer.append_nested = true;
  } else if (last != '{') {
    return rewritten(text, nullptr);
  } else {
    outer.nested_at = occurrences - 1;
  }
  return rewritten(text, &outer);
}

}  // namespace core::json_text
