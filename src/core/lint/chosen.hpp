#pragma once
// The few values the linter picks for itself, all in one place: the token
// forms of the secret scan (as each vendor documents them), the STEP-to-GLB
// converter named in the component advice, and the compiled-language test
// command among the dev phrases.

#include <string_view>

namespace core::lint::detail {

enum class Target { Content, Path };

struct SecretForm {
  std::string_view label;
  Target target;
  std::string_view pattern;
  // A literal every match contains; files without it are not matched against
  // the pattern at all (empty: always matched).
  std::string_view anchor;
};

// In finding order for one file.
inline constexpr SecretForm kSecretForms[] = {
    {"GitHub personal access token", Target::Content, "\\bghp_[A-Za-z0-9]{36,}\\b", "ghp_"},
    {"AWS access key id", Target::Content, "\\bAKIA[A-Z0-9]{16}\\b", "AKIA"},
    {"Stripe live key", Target::Content, "\\bsk_live_[A-Za-z0-9]{24,}\\b", "sk_live_"},
    {"Anthropic API key", Target::Content, "\\bsk-ant-[A-Za-z0-9_\\-]{32,}\\b", "sk-ant-"},
    {"OpenAI API key", Target::Content, "\\bsk-[A-Za-z0-9]{32,}\\b", "sk-"},
    {"GitLab personal access token", Target::Content, "\\bglpat-[A-Za-z0-9_\\-]{20,}\\b", "glpat-"},
    {"Slack webhook", Target::Content, "hooks\\.slack\\.com/services/[A-Za-z0-9/_\\-]+", "hooks.slack.com/services/"},
    {"Private key file (.pem/.key)", Target::Path, "\\.(pem|key)$", ""},
    {"PEM-encoded private key", Target::Content,
     "-----BEGIN (?:RSA |EC |OPENSSH |DSA |PGP )?PRIVATE KEY(?: BLOCK)?-----", "-----BEGIN "},
};

inline constexpr std::string_view kStepConverter = "FreeCAD";

inline constexpr std::string_view kBuilderTestPhrase = "cargo test";

}  // namespace core::lint::detail
