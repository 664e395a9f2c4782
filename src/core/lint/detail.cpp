#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/lint/detail.hpp"

#include <pcre2.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>


#include "core/fsutil.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::lint::detail {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

using core::re::pcre2_result::made;

// A match context with a JIT stack large enough for long subjects: the
// default 32 KiB stack can run out on a 1 MiB file, and a failed match must
// not pass for "no secret here". The stack reserves 16 MiB of address space
// at once; where a limit leaves none, the interpreter matches instead (the
// same results, its memory asked for as it goes).
struct MatchEnv {
  pcre2_match_context* ctx = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchEnv* next = nullptr;  // in the pool's list of free ones
  ~MatchEnv() {
    if (stack) pcre2_jit_stack_free(stack);
    if (ctx) pcre2_match_context_free(ctx);
  }
};

// A JIT stack serves one match at a time, so each call of pcre2_match
// borrows an environment from this pool and gives it back (never across a
// caller's code, which may match too: a thread holds at most one, and each
// reserves 16 MiB of address space). The pool is one object for the whole
// process, constant-initialised, whose environments are made when no free
// one is left (memory running out there is std::bad_alloc): an object of
// each thread's own with a destructor would be registered with the C
// library when a thread first touched it, and glibc ends the process when
// that registration finds no memory.
class EnvPool {
 public:
  constexpr EnvPool() = default;
  ~EnvPool() {
    while (MatchEnv* env = free_) {
      free_ = env->next;
      delete env;
    }
  }
  MatchEnv* take() {
    MatchEnv* env = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if ((env = free_)) free_ = env->next;
    }
    if (!env) {
      auto made_env = std::make_unique<MatchEnv>();
      made_env->ctx = made(pcre2_match_context_create(nullptr));
      env = made_env.release();
    }
    if (!env->stack) {
      env->stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
      if (env->stack) pcre2_jit_stack_assign(env->ctx, nullptr, env->stack);
    }
    return env;
  }
  void give_back(MatchEnv* env) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    env->next = free_;
    free_ = env;
  }

 private:
  std::mutex mutex_;
  MatchEnv* free_ = nullptr;
};

EnvPool env_pool;

// One call of pcre2_match in a borrowed environment.
int match(const pcre2_code* code, std::string_view subject, PCRE2_SIZE start, pcre2_match_data* md) {
  struct Borrowed {
    MatchEnv* env = env_pool.take();
    ~Borrowed() { env_pool.give_back(env); }
  } borrowed;
  const std::uint32_t options = PCRE2_NO_UTF_CHECK | (borrowed.env->stack ? 0 : PCRE2_NO_JIT);
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, md,
                     borrowed.env->ctx);
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(pcre2_code* code) : md(made(pcre2_match_data_create_from_pattern(code, nullptr))) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

}  // namespace

Pattern::Pattern(std::string_view pattern) {
  std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> cc(
      made(pcre2_compile_context_create(nullptr)), pcre2_compile_context_free);
  pcre2_set_newline(cc.get(), PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &off, cc.get());
  // Only the linter's own fixed patterns come here: one that does not
  // compile for another reason than memory is a bug.
  if (!code) core::re::pcre2_result::compile_failed(err, off, pattern);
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
bool matched(int rc) { return core::re::pcre2_result::matched(rc, "a lint pattern could not be matched"); }
}  // namespace

bool Pattern::search(std::string_view subject) const {
  subject = nonnull(subject);
  MatchData m(as_code(code_));
  return matched(match(as_code(code_), subject, 0, m.md));
}

void Pattern::for_each_capture(std::string_view subject, int group,
                               const std::function<void(std::string_view)>& on_match) const {
  subject = nonnull(subject);
  MatchData m(as_code(code_));
  PCRE2_SIZE start = 0;
  while (start <= subject.size()) {
    int rc = match(as_code(code_), subject, start, m.md);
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
  int rc = match(as_code(code_), subject, 0, m.md);
  if (!matched(rc)) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  if (group >= rc || ov[2 * group] == PCRE2_UNSET) return std::string();
  return std::string(subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
}

std::string lower(std::string_view s) { return core::text::unicode_lower(s); }

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  const size_t n = core::text::char_at(s, 0).len;
  return core::text::unicode_upper(s.substr(0, n)) + std::string(s.substr(n));
}

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }
std::size_t chars(std::string_view s) { return core::text::char_count(s); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::optional<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  int unread = 0;
  std::vector<std::string> names = core::fsutil::list_dir(dir, &unread);
  // Not opened at all: no listing; cut short part-way: what was read.
  if (names.empty() && unread != 0) return std::nullopt;
  for (std::string& name : names) name = core::text::lossy_utf8(name);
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
