#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>

#include "util/error.hpp"

namespace core::re {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

std::shared_ptr<Regex::Code> compile_code(std::string_view pattern, std::uint32_t extra, std::string* error) {
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &errcode,
                                   &erroffset, nullptr);
  if (!code) {
    if (error) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(errcode, buf, sizeof buf);
      *error = reinterpret_cast<const char*>(buf);
      *error += " at offset " + std::to_string(erroffset);
    }
    return nullptr;
  }
  // JIT is an optimisation only; the interpreter serves when it is missing.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto holder = std::make_shared<Regex::Code>();
  holder->code = code;
  return holder;
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
};

// pcre2_match's result: whether it matched; any failure but finding no
// match throws.
bool matched(int rc, const std::string& pattern) {
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  throw zido::Error(reinterpret_cast<const char*>(buf)).context("matching " + pattern);
}

// PCRE2 refuses a null subject pointer even for an empty subject.
PCRE2_SPTR subject_of(std::string_view s) {
  return reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : "");
}

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t extra_options) : pattern_(pattern) {
  std::string error;
  code_ = compile_code(pattern, extra_options, &error);
  if (!code_) throw zido::Error(error).context("invalid regular expression " + std::string(pattern));
}

bool Regex::search(std::string_view subject) const {
  MatchData m(code_->code);
  int rc = pcre2_match(code_->code, subject_of(subject), subject.size(), 0, 0, m.md, nullptr);
  return matched(rc, pattern_);
}

std::optional<std::vector<std::optional<std::string_view>>> Regex::captures(std::string_view subject) const {
  MatchData m(code_->code);
  int rc = pcre2_match(code_->code, subject_of(subject), subject.size(), 0, 0, m.md, nullptr);
  if (!matched(rc, pattern_)) return std::nullopt;
  std::uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  std::vector<std::optional<std::string_view>> out;
  out.reserve(groups + 1);
  for (std::uint32_t i = 0; i <= groups; ++i) {
    if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
  }
  return out;
}

}  // namespace core::re
