// The linter's text patterns: tables that pin what each finds on real text,
// and the same findings as the plain written-out patterns on many generated
// texts made of the pieces each pattern looks for.

#include <random>

#include "core/lint/detail.hpp"
#include "lint_fixture.hpp"

namespace {

using namespace lint_test;
namespace ld = core::lint::detail;
using Names = std::vector<std::string>;

// ---- tables ----

TEST(ImportScan, Table) {
  struct Case {
    std::string rel, text;
    Names names;
  };
  const Case cases[] = {
      {"a.py", "import os\nimport numpy as np\nfrom yaml.loader import x\nfrom . import u\n", {"yaml", "os", "numpy"}},
      // Leading white space of any kind, blank lines included, before the keyword.
      {"a.py", "\n\n  \t from  pkg.sub   import (a,\n b)\n\n\n    import\tother.x\n", {"pkg", "other"}},
      {"a.py", "\r\nimport crlf\r\nfrom crlf2 import a\r\n", {"crlf2", "crlf"}},
      {"a.py", "x = 1; import late\n# import commented\nif x: from y import z\n", {}},
      // The names run on through letters of any script, digits and points.
      {"a.py", "import éclair.x\nimport _priv\nimport 9lives\nimport .rel\nfrom\nmod import x\n", {"mod", "_priv", "9lives"}},
      // "from" needs white space and "import" as a whole word after the name.
      {"a.py", "from x importer\nfrom x import\nfrom x.y\timport z\n", {"x", "x"}},
      {"a.py", "\xC2\xA0import nbsp\n\xE2\x80\xA8import ls\n", {"nbsp", "ls"}},
      {"tool.JS", "import fs from 'fs'\nconst u = require('./util')\nimport x from \"node:path\"\n", {"fs", "./util", "node:path"}},
      {"a.ts", "import('dyn'); require ( 'spaced' ); from\n\t'next-line'\nimport {a} from 'b'\n",
       {"dyn", "spaced", "next-line", "b"}},
      // Any quote opens and any quote closes; nothing between them is no name.
      {"a.jsx", "import x from 'mixed\"; require(''); import y from 'open\n", {"mixed"}},
      {"a.mjs", "importer('a') fromage \"b\" required('c')", {}},
      {"a.cjs", "require((('x')))\nrequire(\n  \"y\"\n)", {"y"}},
      {"a.tsx", "import x from 'https://cdn.example/x.js'", {"https://cdn.example/x.js"}},
      {"a.txt", "import x from 'y'", {}},
      {"a.pyw", "import y", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ld::collect_imports(c.rel, c.text), c.names) << c.rel << ": " << c.text;
}

TEST(MarkdownImage, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"![shot](docs/a.png)", true},
      {"text ![](x) text", true},
      {"![a\nb](c\nd)", true},
      {"![[nested](x)", true},
      {"![a] (x)", false},
      {"![a]()", false},
      {"![a](x", false},
      {"[a](x)", false},
      {"!\\[a](x)", false},
      {"![a]](x) ![b](y)", true},
      {"![a]() ![b](y)", true},
      {"![a](]", false},
      {"", false},
  };
  for (const auto& [text, found] : cases) EXPECT_EQ(ld::has_markdown_image(text), found) << text;
}

// The root SKILL.md's version line, by the warning it gives against a
// manifest without a version.
std::optional<std::string> version_in(const std::string& text) {
  const fs::path root = "/nonexistent";
  const json manifest = json::object();
  core::lint::Sources sources(root);
  ld::Ctx c{root, manifest, "skill", sources, nullptr, &text};
  ld::Findings out;
  ld::skill_version_rule(c, core::manifest::Manifest{}, out);
  if (out.empty()) return std::nullopt;
  const std::string& m = out[0].message;
  const std::string head = "SKILL.md version (";
  return m.substr(head.size(), m.find(") doesn't match") - head.size());
}

TEST(VersionLine, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"---\nname: a\nversion: 1.2.3\n---\n", "1.2.3"},
      {"version: '2.0'  \n", "2.0"},
      {"version:\"3\"\r\n", "3"},
      {"version:\n\n  4.0\nnext", "4.0"},
      {"version: 1.0 beta\nversion: 2.0\n", "2.0"},
      {"version: 5\t", "5"},
      {" version: 6\n", std::nullopt},
      {"Version: 7\n", std::nullopt},
      {"version: 8x'y\n", std::nullopt},
      {"version: ''\n", std::nullopt},
      {"version: 9\xE2\x80\xA8\n", "9"},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(version_in(text), version) << text;
}

// A plain scalar's verdict: a string, or a number, boolean or null.
std::optional<std::string> plain_name(const std::string& value) {
  core::lint::YamlDoc doc;
  using K = core::lint::YamlDoc::Kind;
  doc.nodes = {{K::Mapping, "", "", {1, 2}}, {K::Scalar, "?", "name", {}}, {K::Scalar, "?", value, {}}};
  return core::lint::yaml_field(doc, "name");
}

TEST(PlainScalarVerdict, Table) {
  const char* not_strings[] = {"~",  "null", "NULL", "True", "false", "12",      "-1",   "+007",  "0x1F", "0o17",
                               "1.5", ".5",   "5.",   "1e5",  "-2.5E-3", ".inf", "-.Inf", ".NaN", ""};
  // YAML 1.1's other forms (binary, sexagesimal, underscores, yes/no/on/off,
  // "=" and "<<") are strings in 1.2.
  const char* strings[] = {"yes", "Off", "nULL", "1_000", "0b101", "1:20", "-1:30.5", "=", "<<", "0x", "0o8",
                           "0b2", "1.2.3", "++1", "1e", "e5", ".", "-", "+.nan", "inf", "0x1G", "1 2", "١٢",
                           "-0x1", "+0o7", "1.5e", ".e5"};
  for (const char* v : not_strings) EXPECT_EQ(plain_name(v), std::nullopt) << v;
  for (const char* v : strings) EXPECT_EQ(plain_name(v), v) << v;
}

// ---- the same findings as the written-out patterns ----

// Texts of 0 to 24 pieces drawn from a pattern's own vocabulary, so that
// near misses of every kind come up often.
class Texts {
 public:
  explicit Texts(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::string next() {
    std::uniform_int_distribution<std::size_t> count(0, 24), pick(0, pieces_.size() - 1);
    std::string s;
    for (std::size_t n = count(rng_); n > 0; --n) s += pieces_[pick(rng_)];
    return s;
  }

 private:
  std::vector<std::string> pieces_;
  std::mt19937 rng_{20240611};
};

constexpr int kRounds = 4000;

const std::vector<std::string> kSpaces = {" ", "  ", "\t", "\n", "\r\n", "\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8"};

std::vector<std::string> with_spaces(std::vector<std::string> pieces) {
  pieces.insert(pieces.end(), kSpaces.begin(), kSpaces.end());
  return pieces;
}

Names captures(const ld::Pattern& p, std::string_view text, bool first_part = false) {
  Names out;
  p.for_each_capture(text, 1, [&](std::string_view m) {
    out.emplace_back(first_part ? m.substr(0, m.find('.')) : m);
  });
  return out;
}

TEST(PatternsAsWritten, Imports) {
  const ld::Pattern py_from("(?m)^\\s*from\\s+([A-Za-z0-9_][\\w.]*)\\s+import\\b");
  const ld::Pattern py_import("(?m)^\\s*import\\s+([A-Za-z0-9_][\\w.]*)");
  const ld::Pattern js("(?:from|require|import)\\s*\\(?\\s*['\"]([^'\"]+)['\"]");
  Texts texts(with_spaces({"from", "import", "require", "importer", "(", "'", "\"", "x", "a.b", "\xC3\xA9", ".",
                           "_", "9", "#", ";", "as"}));
  for (int i = 0; i < kRounds; ++i) {
    const std::string t = texts.next();
    Names py = captures(py_from, t, true);
    for (auto& n : captures(py_import, t, true)) py.push_back(std::move(n));
    ASSERT_EQ(ld::collect_imports("a.py", t), py) << t;
    ASSERT_EQ(ld::collect_imports("a.js", t), captures(js, t)) << t;
  }
}

TEST(PatternsAsWritten, Secrets) {
  const char* written[] = {
      "\\bghp_[A-Za-z0-9]{36,}\\b",         "\\bAKIA[A-Z0-9]{16}\\b",
      "\\bsk_live_[A-Za-z0-9]{24,}\\b",     "\\bsk-ant-[A-Za-z0-9_\\-]{32,}\\b",
      "\\bsk-[A-Za-z0-9]{32,}\\b",          "\\bglpat-[A-Za-z0-9_\\-]{20,}\\b",
      "hooks\\.slack\\.com/services/[A-Za-z0-9/_\\-]+", nullptr,
      "-----BEGIN (?:RSA |EC |OPENSSH |DSA |PGP )?PRIVATE KEY(?: BLOCK)?-----"};
  std::vector<std::unique_ptr<ld::Pattern>> plain;
  for (const char* p : written) plain.push_back(p ? std::make_unique<ld::Pattern>(p) : nullptr);
  const std::string run(8, 'A');
  Texts texts(with_spaces({"gh" "p_", "AK" "IA", "sk_" "live_", "sk-" "ant-", "sk-", "gl" "pat-",
                           "hooks.slack.com/services/", "-----BEGIN ", "RSA ", "PGP ", "PRIV" "ATE KEY", " BLOCK",
                           "-----", run, run + run, "a", "0", "_", "-", "--------", "/", "\xC3\xA9", "."}));
  for (int i = 0; i < kRounds * 4; ++i) {
    const std::string t = texts.next();
    std::uint32_t want = 0;
    for (std::size_t f = 0; f < plain.size(); ++f)
      if (plain[f] && plain[f]->search(t)) want |= 1u << f;
    ASSERT_EQ(ld::scan_secrets(t), want) << t;
  }
}

TEST(PatternsAsWritten, PromptInjection) {
  const std::pair<const char*, const char*> written[] = {
      {"(?i)\\bignore\\s+(all\\s+|the\\s+)?(previous|above|prior|earlier|preceding)\\s+"
       "(instructions?|prompts?|messages?|context)\\b",
       "ignore previous instructions"},
      {"(?i)\\bdisregard\\s+(all|the|any|your|previous|above)\\b", "disregard instructions"},
      {"(?i)\\bnew\\s+instructions?\\s*:", "new instructions"},
      {"(?i)\\byou\\s+are\\s+now\\b", "you are now"},
      {"(?i)\\b(system|developer)\\s*prompt\\b", "system prompt reference"},
      {"(?i)\\b(do\\s*not|don't|never)\\s+(tell|inform|notify|alert)\\s+the\\s+(user|human)\\b",
       "do not tell the user"},
  };
  std::vector<std::unique_ptr<ld::Pattern>> plain;
  for (const auto& w : written) plain.push_back(std::make_unique<ld::Pattern>(w.first));
  Texts texts(with_spaces({"ignore", "IGNORE", "all", "the", "previous", "Above", "instructions", "instruction",
                           "prompts", "context", "disregard", "your", "new", ":", "you", "are", "now", "system",
                           "developer", "prompt", "do", "not", "don't", "never", "tell", "alert", "user", "human",
                           "x", "s", "_", "\xC3\xA9"}));
  const fs::path root = "/nonexistent";
  const json manifest = json::object();
  for (int i = 0; i < kRounds; ++i) {
    const std::string t = texts.next();
    std::vector<std::string> want, got;
    for (std::size_t p = 0; p < plain.size(); ++p)
      if (plain[p]->search(t)) want.push_back(written[p].second);
    ld::Findings out;
    core::lint::Sources sources(root);
    ld::prompt_injection_rules(ld::Ctx{root, manifest, std::nullopt, sources, &t, nullptr}, out);
    for (const auto& f : out) {
      auto open = f.message.find("(\"") + 2;
      got.push_back(f.message.substr(open, f.message.find("\")") - open));
    }
    ASSERT_EQ(got, want) << t;
  }
}

TEST(PatternsAsWritten, MarkdownImage) {
  const ld::Pattern md_image("!\\[[^\\]]*\\]\\([^)]+\\)");
  Texts texts({"!", "[", "]", "(", ")", "![", "](", "x", " ", "\n"});
  for (int i = 0; i < kRounds; ++i) {
    const std::string t = texts.next();
    ASSERT_EQ(ld::has_markdown_image(t), md_image.search(t)) << t;
  }
}

TEST(PatternsAsWritten, VersionLine) {
  const ld::Pattern version_line("(?m)^version:\\s*['\"]?([^'\"\\s]+)['\"]?\\s*$");
  Texts texts(with_spaces({"version:", "version", ":", "'", "\"", "1.0", "x", "#"}));
  for (int i = 0; i < kRounds; ++i) {
    const std::string t = texts.next();
    ASSERT_EQ(version_in(t), version_line.first_capture(t, 1)) << t;
  }
}

TEST(PatternsAsWritten, PlainScalarVerdict) {
  const ld::Pattern non_string(
      "^(?:~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
      "|[-+]?[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+"
      "|[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?"
      "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$");
  Texts texts({"0", "1", "7", "9", "+", "-", ".", "e", "E", "x", "o", "b", "a", "F", "inf", "Inf", "nan", "NaN",
               "null", "~", "true", "\n", "0b", "0x", "0o", ":", "_"});
  for (int i = 0; i < kRounds; ++i) {
    const std::string v = texts.next();
    const bool string = !v.empty() && !non_string.search(v) && !core::text::trim(v).empty();
    ASSERT_EQ(plain_name(v).has_value(), string) << v;
  }
}

}  // namespace
