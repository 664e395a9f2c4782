#pragma once
// A compiled PCRE2 expression (UTF and UCP on, so \s, \w, \d and \b follow
// Unicode). Compile once and match many times; copies share the compiled
// code, which is immutable and safe to match from several threads.

#include <cstdint>
#include <memory>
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

}  // namespace core::re
