#include "core/json_read.hpp"

#include <utility>
#include <vector>

#include "core/text_hash.hpp"
#include "util/error.hpp"

namespace core::json_read {

namespace {

// Builds the value bottom-up from the parser's events. Each open object keeps
// a hash index of its keys, so a key is placed in constant time instead of
// the ordered map's linear search; members are appended in reading order,
// to a list of their own until the object is complete: the ordered map's
// members (whose keys are constant) would be copied whole, values and all,
// each time it grows.
class Builder {
 public:
  explicit Builder(std::optional<std::string>* repeated_key) : repeated_key_(repeated_key) {}
  // Memory running out part-way leaves a partial value to be let go of while
  // the failure travels on.
  ~Builder() {
    for (Frame& frame : stack_) {
      discard(frame.value);
      for (auto& member : frame.members) discard(member.second);
    }
    discard(root_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  json take() { return std::move(root_); }

 private:
  struct Frame {
    json value;
    // Objects only:
    std::vector<std::pair<std::string, json>> members;
    text_hash::Map<std::size_t> index;  // keys from the text read
    std::string key;  // the key awaiting its value
  };

  bool open(json container) {
    if (stack_.size() >= MAX_DEPTH) {
      error_ = "JSON text nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, {}, {}});
    return true;
  }

  bool close() {
    Frame& frame = stack_.back();
    json done = std::move(frame.value);
    if (done.is_object()) {
      auto& members = static_cast<json::object_t::Container&>(done.get_ref<json::object_t&>());
      members.reserve(frame.members.size());
      for (auto& [key, value] : frame.members) members.emplace_back(std::move(key), std::move(value));
    }
    stack_.pop_back();
    return put(std::move(done));
  }

  bool put(json value) {
    try {
      place(value);
    } catch (...) {
      discard(value);  // a finished container that found no room in its parent
      throw;
    }
    return true;
  }

  void place(json& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& frame = stack_.back();
    if (frame.value.is_array()) {
      frame.value.get_ref<json::array_t&>().push_back(std::move(value));
      return;
    }
    auto& members = frame.members;
    auto [at, fresh] = frame.index.try_emplace(frame.key, members.size());
    if (fresh) {
      members.emplace_back(std::move(frame.key), std::move(value));
    } else {
      members[at->second].second = std::move(value);
      if (repeated_key_ && !*repeated_key_) *repeated_key_ = frame.key;
    }
  }

  std::vector<Frame> stack_;
  json root_;
  std::string error_;
  std::optional<std::string>* repeated_key_;
};

}  // namespace

void discard(json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<json::array_t&>();
    for (json& item : items) discard(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = static_cast<json::object_t::Container&>(value.get_ref<json::object_t&>());
    for (auto& member : members) discard(member.second);
    members.clear();
  }
}

json object_with_room(std::size_t members) {
  json object = json::object();
  object.get_ref<json::object_t&>().reserve(members);
  return object;
}

std::string max_bytes_text() { return std::to_string(MAX_BYTES >> 20) + " MiB"; }

std::string too_large_text() { return "JSON text larger than " + max_bytes_text(); }

namespace {

// The library's lexer takes a NUL byte for the end of the text, so a value
// followed by one and then anything at all would pass as the whole text.
// JSON text never holds a raw NUL (not even inside a string), so one
// anywhere is refused, named by its line and column as the library names a
// place.
std::optional<std::string> nul_refusal(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_start = text.rfind('\n', at) + 1;  // 0 when on the first line
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) line += text[i] == '\n';
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) +
         ": unexpected NUL byte; JSON text holds none";
}

}  // namespace

json parse(std::string_view text, std::optional<std::string>* repeated_key) {
  if (text.size() > MAX_BYTES) throw zido::Error(too_large_text());
  if (auto refusal = nul_refusal(text)) throw zido::Error(*refusal);
  Builder builder(repeated_key);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) throw zido::Error(builder.error());
  return builder.take();
}

std::optional<json> try_parse(std::string_view text) {
  if (text.size() > MAX_BYTES || text.find('\0') != std::string_view::npos) return std::nullopt;
  Builder builder(nullptr);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return builder.take();
}

}  // namespace core::json_read
