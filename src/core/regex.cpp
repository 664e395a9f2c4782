#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() {
    if (md) pcre2_match_data_free(md);
  }
};

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t extra_options) : pattern_(pattern) {
  std::string error;
  code_ = compile_code(pattern, extra_options, &error);
  if (!code_) throw zido::Error(error).context("invalid regular expression " + std::string(pattern));
}

bool Regex::search(std::string_view subject) const {
  MatchData m(code_->code);
  if (!m.md) return false;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, m.md,
                       nullptr);
  return rc >= 0;
}

std::optional<std::vector<std::optional<std::string_view>>> Regex::captures(std::string_view subject) const {
  MatchData m(code_->code);
  if (!m.md) return std::nullopt;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, m.md,
                       nullptr);
  if (rc < 0) return std::nullopt;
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
