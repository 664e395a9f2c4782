/*
 * Wraps PCRE2: the constructor compiles a pattern into a code object under shared ownership, and
 * search or captures runs it against a subject. Each run allocates its own match data, so
 * concurrent runs share just the compiled code. Results of compiling and matching pass through the
 * pcre2_result functions, which separate a plain non-match from exhausted memory (std::bad_alloc)
 * and other failures (zido::Error).
 */
#include "core/regex.hpp"

// Must be defined before pcre2.h is included: it maps the unsuffixed pcre2_ names to the 8-bit
// library.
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

namespace pcre2_result {

namespace {
std::string message_of(int errcode) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(errcode, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}
}  // namespace

void compile_failed(int errcode, std::size_t offset, std::string_view pattern) {
  if (errcode == PCRE2_ERROR_HEAP_FAILED) throw std::bad_alloc();
  throw zido::Error(message_of(errcode) + " at offset " + std::to_string(offset))
      .context("invalid regular expression " + std::string(pattern));
}

bool matched(int rc, std::string_view context, std::string_view subject_of_context) {
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  throw zido::Error(message_of(rc)).context(std::string(context) + std::string(subject_of_context));
}

}  // namespace pcre2_result

namespace {

std::shared_ptr<Regex::Code> compile_code(std::string_view pattern, std::uint32_t extra) {
  // The holder first, so that the code is never left unowned.
  auto holder = std::make_shared<Regex::Code>();
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  // PCRE2_MATCH_INVALID_UTF keeps a malformed subject from failing the whole match with a UTF
  // error.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra;
  holder->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &errcode,
                               &erroffset, nullptr);
  if (!holder->code) pcre2_result::compile_failed(errcode, erroffset, pattern);
  // JIT is an optimisation only; the interpreter serves when it is missing
  // (memory running out included).
  pcre2_jit_compile(holder->code, PCRE2_JIT_COMPLETE);
  return holder;
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code)
      : md(pcre2_result::made(pcre2_match_data_create_from_pattern(code, nullptr))) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

// PCRE2 refuses a null subject pointer even for an empty subject.
PCRE2_SPTR subject_of(std::string_view s) {
  return reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : "");
}

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t extra_options)
    : pattern_(pattern), code_(compile_code(pattern, extra_options)) {}

bool Regex::search(std::string_view subject) const {
  MatchData m(code_->code);
  int rc = pcre2_match(code_->code, subject_of(subject), subject.size(), 0, 0, m.md, nullptr);
  return pcre2_result::matched(rc, "matching ", pattern_);
}

std::optional<std::vector<std::optional<std::string_view>>> Regex::captures(std::string_view subject) const {
  MatchData m(code_->code);
  int rc = pcre2_match(code_->code, subject_of(subject), subject.size(), 0, 0, m.md, nullptr);
  if (!pcre2_result::matched(rc, "matching ", pattern_)) return std::nullopt;
  std::uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  std::vector<std::optional<std::string_view>> out;
  out.reserve(groups + 1);
  for (std::uint32_t i = 0; i <= groups; ++i) {
    // rc is one more than the highest group that took part, so later groups are unset without a
    // look at ov, while earlier ones can still hold PCRE2_UNSET. With (a)|(b), subject "a" gives
    // rc 2 and group 2 is cut off by i >= rc; subject "b" gives rc 3 and group 1 is found unset in
    // ov.
    if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET) {
      out.emplace_back(std::nullopt);
    } else {
      // A view into the caller's bytes, so the result must not outlive the subject's storage.
      out.emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
  }
  return out;
}

}  // namespace core::re
