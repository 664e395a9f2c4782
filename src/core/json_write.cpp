#include "core/json_write.hpp"

#include <memory>
#include <stdexcept>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::json_write {

namespace {

// Gathers the serializer's output into pieces of PIECE_BYTES before handing
// them on, so the sink sees few large writes instead of one per token.
class PieceAdapter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit PieceAdapter(const Sink& sink) : sink_(sink) { piece_.reserve(PIECE_BYTES); }

  void write_character(char c) override {
    piece_.push_back(c);
    if (piece_.size() >= PIECE_BYTES) flush();
  }

  void write_characters(const char* s, std::size_t length) override {
    while (length > 0) {
      const std::size_t room = PIECE_BYTES - piece_.size();
      const std::size_t n = length < room ? length : room;
      piece_.append(s, n);
      s += n;
      length -= n;
      if (piece_.size() >= PIECE_BYTES) flush();
    }
  }

  void flush() {
    if (piece_.empty()) return;
    sink_(piece_);
    piece_.clear();
  }

 private:
  const Sink& sink_;
  std::string piece_;
};

// Counts instead of keeping.
class CountAdapter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::uint64_t count = 0;
};

void serialize(const json& value, int indent, const nlohmann::detail::output_adapter_t<char>& out,
               unsigned depth = 0) {
  nlohmann::detail::serializer<json> s(out, ' ', json::error_handler_t::replace);
  if (indent >= 0) {
    const auto step = static_cast<unsigned int>(indent);
    // The library widens its indentation by doubling once per level, which
    // keeps up with one step per level from a start within its first 512.
    if (step * depth > 256) throw std::invalid_argument("json_write: a frame deeper than the writer indents");
    s.dump(value, true, false, step, step * depth);
  } else {
    s.dump(value, false, false, 0);
  }
}

}  // namespace

void write(const json& value, int indent, const Sink& sink, unsigned depth) {
  auto adapter = std::make_shared<PieceAdapter>(sink);
  serialize(value, indent, adapter, depth);
  adapter->flush();
}

std::uint64_t size(const json& value, int indent) {
  auto counter = std::make_shared<CountAdapter>();
  serialize(value, indent, counter);
  return counter->count;
}

std::string text(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

void require_read_back(std::uint64_t bytes) {
  if (bytes > json_read::MAX_BYTES) {
    throw zido::Error("its new text would be " + core::text::size_text(bytes) + ", more than the " +
                      json_read::max_bytes_text() + " this program reads back; it was left as it was");
  }
}

std::string document(const json& value, std::string_view suffix, int indent) {
  const std::uint64_t bytes = size(value, indent) + suffix.size();
  require_read_back(bytes);
  std::string out;
  out.reserve(bytes);
  write(value, indent, [&](std::string_view piece) { out.append(piece); });
  out.append(suffix);
  return out;
}

}  // namespace core::json_write
