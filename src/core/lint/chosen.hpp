#pragma once
// The few values the linter picks for itself, all in one place: the token
// forms of the secret scan (as each vendor documents them), the STEP-to-GLB
// converter named in the component advice, and the compiled-language test
// command among the dev phrases.

#include <string_view>

namespace core::lint::detail {

enum class Target { Content, Path };

// One entry of the secret table.
struct SecretPattern {
  std::string_view label;
  std::string_view pattern;
  Target target;
  // A literal every match contains; files without it are not matched against
  // the pattern at all (empty: always matched).
  std::string_view anchor;
};

// In finding order for one file. A pattern only answers whether it matches
// somewhere, and reads each run of token characters once: its repeats are
// possessive, since giving characters back could never let the word boundary
// after them hold. A token that may hold "-" besides word characters can end
// at any change between the two kinds, so its pattern takes the least length
// less one, then the next run of one kind whole, and asks for the boundary
// after that run: there is one there exactly when there is one at the least
// length or beyond.
inline constexpr SecretPattern kSecretPatterns[] = {
    {"GitHub personal access token", "\\bghp_[A-Za-z0-9]{36,}+\\b", Target::Content, "ghp_"},
    {"AWS access key id", "\\bAKIA[A-Z0-9]{16}\\b", Target::Content, "AKIA"},
    {"Stripe live key", "\\bsk_live_[A-Za-z0-9]{24,}+\\b", Target::Content, "sk_live_"},
    {"Anthropic API key", "\\bsk-ant-[A-Za-z0-9_\\-]{31}(?:[A-Za-z0-9_]++|-++)\\b", Target::Content, "sk-ant-"},
    {"OpenAI API key", "\\bsk-[A-Za-z0-9]{32,}+\\b", Target::Content, "sk-"},
    {"GitLab personal access token", "\\bglpat-[A-Za-z0-9_\\-]{19}(?:[A-Za-z0-9_]++|-++)\\b", Target::Content,
     "glpat-"},
    {"Slack webhook", "hooks\\.slack\\.com/services/[A-Za-z0-9/_\\-]++", Target::Content,
     "hooks.slack.com/services/"},
    {"Private key file (.pem/.key)", "\\.(pem|key)$", Target::Path, ""},
    {"PEM-encoded private key", "-----BEGIN (?:RSA |EC |OPENSSH |DSA |PGP )?PRIVATE KEY(?: BLOCK)?-----",
     Target::Content, "-----BEGIN "},
};

inline constexpr std::string_view kStepConverter = "FreeCAD";

inline constexpr std::string_view kBuilderTestPhrase = "cargo test";

}  // namespace core::lint::detail
