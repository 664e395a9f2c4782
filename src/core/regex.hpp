#pragma once
// A compiled PCRE2 expression (UTF and UCP on, so \s, \w, \d and \b follow
// Unicode). Compile once and match many times; copies share the compiled
// code, which is immutable and safe to match from several threads.

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::re {

class Regex {
 public:
  // Throws zido::Error naming the pattern and the compiler's message.
  explicit Regex(std::string_view pattern, std::uint32_t extra_options = 0);

  // True when the expression matches somewhere in the subject. A subject
  // that is not valid UTF-8 is matched in its valid parts only. A match that
  // fails for any other reason than finding none (a resource limit) throws
  // zido::Error rather than pass for "no match"; the program's patterns are
  // written so that it cannot happen.
  bool search(std::string_view subject) const;

  // The capture groups of the first match (index 0 is the whole match); an
  // unset group is nothing. Nothing at all when there is no match; a failed
  // match throws as for search.
  std::optional<std::vector<std::optional<std::string_view>>> captures(std::string_view subject) const;

  const std::string& pattern() const { return pattern_; }

  struct Code;

 private:
  std::string pattern_;
  std::shared_ptr<Code> code_;
};

// What the results of PCRE2's calls mean, for every user of the library
// (this class and the linter's patterns): memory running out is
// std::bad_alloc wherever the library reports it, never a broken pattern, a
// failed match or a null passed on to the next call.
namespace pcre2_result {

// An object the library was asked to make (a compile or match context, match
// data, a JIT stack): null means memory ran out.
template <class T>
T* made(T* object) {
  if (!object) throw std::bad_alloc();
  return object;
}

// pcre2_compile returned no code with this error code and offset: throws
// std::bad_alloc for memory, else zido::Error with the compiler's message
// under "invalid regular expression <pattern>".
[[noreturn]] void compile_failed(int errcode, std::size_t offset, std::string_view pattern);

// pcre2_match's result: whether it matched. Memory running out throws
// std::bad_alloc; any other failure but finding no match throws zido::Error
// with the library's message under the context `context` followed by
// `subject_of_context`, rather than pass for "no match".
bool matched(int rc, std::string_view context, std::string_view subject_of_context = {});

}  // namespace pcre2_result

}  // namespace core::re
