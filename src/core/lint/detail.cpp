#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/lint/detail.hpp"

#include <pcre2.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text.hpp"
#include "util/error.hpp"

namespace core::lint::detail {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

// One match context per thread with a JIT stack large enough for long
// subjects; the default 32 KiB stack can run out on a 1 MiB file and a
// failed match must not pass for "no secret here".
struct MatchEnv {
  pcre2_match_context* ctx = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchEnv() {
    ctx = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
    if (ctx && stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
  }
  ~MatchEnv() {
    if (stack) pcre2_jit_stack_free(stack);
    if (ctx) pcre2_match_context_free(ctx);
  }
};

pcre2_match_context* match_context() {
  thread_local MatchEnv env;
  return env.ctx;
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

}  // namespace

Pattern::Pattern(std::string_view pattern) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &off, cc);
  pcre2_compile_context_free(cc);
  if (!code) {
    // Only the linter's own fixed patterns come here; a bad one is a bug.
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::logic_error("lint pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(buf));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter still works without it
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(as_code(code_)); }

namespace {
// PCRE2 refuses a null subject pointer even for an empty subject.
std::string_view nonnull(std::string_view s) { return s.data() ? s : std::string_view("", 0); }

// Whether pcre2_match found a match. A match that failed for any other
// reason than finding none (a limit, the JIT stack) throws: it must never
// pass for "no secret here".
bool matched(int rc) {
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  throw zido::Error(std::string("a lint pattern could not be matched: ") + reinterpret_cast<char*>(buf));
}
}  // namespace

bool Pattern::search(std::string_view subject) const {
  subject = nonnull(subject);
  MatchData m(as_code(code_));
  int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_NO_UTF_CHECK, m.md, match_context());
  return matched(rc);
}

void Pattern::for_each_capture(std::string_view subject, int group,
                               const std::function<void(std::string_view)>& on_match) const {
  subject = nonnull(subject);
  MatchData m(as_code(code_));
  auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  PCRE2_SIZE start = 0;
  while (start <= subject.size()) {
    int rc = pcre2_match(as_code(code_), s, subject.size(), start, PCRE2_NO_UTF_CHECK, m.md, match_context());
    if (!matched(rc)) return;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    if (group < rc && ov[2 * group] != PCRE2_UNSET) {
      on_match(subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
    } else {
      on_match({});
    }
    PCRE2_SIZE end = ov[1];
    if (end == ov[0]) {
      // Empty match: step over one whole character.
      if (end >= subject.size()) return;
      ++end;
      while (end < subject.size() && core::text::is_continuation(static_cast<unsigned char>(subject[end]))) ++end;
    }
    start = end;
  }
}

std::optional<std::string> Pattern::first_capture(std::string_view subject, int group) const {
  subject = nonnull(subject);
  MatchData m(as_code(code_));
  int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_NO_UTF_CHECK, m.md, match_context());
  if (!matched(rc)) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  if (group >= rc || ov[2 * group] == PCRE2_UNSET) return std::string();
  return std::string(subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
}

std::string lower(std::string_view s) { return core::text::unicode_lower(s); }

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  const size_t n = core::text::char_at(s, 0).len;
  std::string first;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(n)));
  u.toUpper(icu::Locale::getRoot());
  u.toUTF8String(first);
  return first + std::string(s.substr(n));
}

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }
std::size_t chars(std::string_view s) { return core::text::char_count(s); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::optional<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(core::text::lossy_utf8(it->path().filename().native()));
  }
  return names;
}

// Well-formed UTF-8, checked word by word through ASCII runs; the non-ASCII
// runs between them (which must be whole sequences) go to the full check.
bool valid_utf8(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    if (i == n) break;
    size_t j = i;
    while (j < n && static_cast<unsigned char>(p[j]) >= 0x80) ++j;
    if (!core::text::is_valid_utf8(s.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  const std::string_view* vals = values.begin();
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size()) {
      if (tmpl[i + 1] == '}' && next < values.size()) {
        out.append(vals[next++]);
        ++i;
        continue;
      }
      // "{0}".."{9}" repeat a value by its position.
      if (i + 2 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9' && tmpl[i + 2] == '}' &&
          static_cast<size_t>(tmpl[i + 1] - '0') < values.size()) {
        out.append(vals[tmpl[i + 1] - '0']);
        i += 2;
        continue;
      }
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

}  // namespace core::lint::detail
