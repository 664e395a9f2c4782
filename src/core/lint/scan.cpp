// Content rules over the shipped files: the secret scan, the prompt-injection
// scan of the two agent-facing documents and the undeclared-import scan.
// Every shipped file is read once (read_shipped); the rules here only look at
// what that read produced.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/fsutil.hpp"
#include "core/lint/chosen.hpp"
#include "core/lint/detail.hpp"
#include "core/text.hpp"
#include "core/text_hash.hpp"
#include "util/error.hpp"

namespace core::lint::detail {

namespace {

constexpr size_t kForms = std::size(kSecretPatterns);

// Finds which anchors of the secret forms occur in a text, in one pass: the
// pass stops at a few rare "trigger" bytes and compares the anchors that
// hold that byte. Matching every pattern over every file would cost several
// passes per file.
class AnchorScan {
 public:
  AnchorScan() {
    for (size_t i = 0; i < kForms; ++i) {
      std::string_view a = kSecretPatterns[i].anchor;
      if (a.empty()) continue;
      size_t at = 0;
      for (char pref : std::string_view("K_/-")) {
        if (auto p = a.find(pref); p != std::string_view::npos) {
          at = p;
          break;
        }
      }
      auto byte = static_cast<unsigned char>(a[at]);
      if (by_byte_[byte].empty()) triggers_.push_back(byte);
      by_byte_[byte].push_back({a, at, i});
    }
  }

  // Bit i set: the anchor of form i occurs in the text.
  std::uint32_t find(std::string_view text) const {
    std::uint32_t found = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    auto check = [&](size_t pos) {
      for (const auto& e : by_byte_[p[pos]]) {
        if (pos < e.at || pos - e.at + e.lit.size() > n) continue;
        const unsigned char* start = p + pos - e.at;
        if (start[0] == static_cast<unsigned char>(e.lit[0]) && std::memcmp(start, e.lit.data(), e.lit.size()) == 0)
          found |= 1u << e.form;
      }
    };
#if defined(__SSE2__)
    if (triggers_.size() <= 4) {
      __m128i t[4];
      for (size_t k = 0; k < 4; ++k)
        t[k] = _mm_set1_epi8(static_cast<char>(triggers_[k < triggers_.size() ? k : 0]));
      for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, t[0]), _mm_cmpeq_epi8(v, t[1])),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, t[2]), _mm_cmpeq_epi8(v, t[3])));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(m));
        while (mask) {
          check(i + static_cast<size_t>(__builtin_ctz(mask)));
          mask &= mask - 1;
        }
      }
    }
#endif
    for (; i < n; ++i)
      if (!by_byte_[p[i]].empty()) check(i);
    return found;
  }

 private:
  struct Entry {
    std::string_view lit;
    size_t at;
    size_t form;
  };
  std::array<std::vector<Entry>, 256> by_byte_;
  std::vector<unsigned char> triggers_;
};

struct CompiledSecrets {
  AnchorScan anchors;
  std::vector<std::unique_ptr<Pattern>> patterns;
  CompiledSecrets() {
    for (const auto& f : kSecretPatterns) patterns.push_back(std::make_unique<Pattern>(f.pattern));
  }
};

const CompiledSecrets& secret_patterns() {
  static const CompiledSecrets p;
  return p;
}

// The text holds a NUL among its first 4096 characters.
bool early_nul(std::string_view text) {
  std::string_view head = text.substr(0, 4096 * 4);
  auto pos = head.find('\0');
  return pos != std::string_view::npos && chars(head.substr(0, pos)) < 4096;
}

}  // namespace

std::uint32_t scan_secrets(std::string_view text) {
  if (early_nul(text)) return 0;
  const auto& sp = secret_patterns();
  std::uint32_t anchors = sp.anchors.find(text);
  std::uint32_t hits = 0;
  for (size_t i = 0; anchors && i < kForms; ++i) {
    if (kSecretPatterns[i].target == Target::Content && (anchors & (1u << i)) && sp.patterns[i]->search(text))
      hits |= 1u << i;
  }
  return hits;
}

namespace {

// Every repeat of the import patterns is possessive: giving characters back
// could never let the rest match, and a repeat that does costs time in the
// square of a run of white space. The Python keyword is looked for after the
// white space of its own line only: "^\s*" reaching back over blank lines
// finds the same keyword, but reads those lines again from each of their
// starts.
const Pattern& py_from() {
  static const Pattern p("(?m)^[^\\S\\n]*+from\\s++([A-Za-z0-9_][\\w.]*+)\\s++import\\b");
  return p;
}
const Pattern& py_import() {
  static const Pattern p("(?m)^[^\\S\\n]*+import\\s++([A-Za-z0-9_][\\w.]*+)");
  return p;
}
const Pattern& js_import() {
  static const Pattern p("(?:from|require|import)\\s*+\\(?+\\s*+['\"]([^'\"]++)['\"]");
  return p;
}

}  // namespace

std::vector<std::string> collect_imports(std::string_view rel, std::string_view text) {
  std::vector<std::string> names;
  std::string lp = lower(rel);
  if (ends_with(lp, ".py")) {
    auto first_part = [&](std::string_view m) { names.emplace_back(m.substr(0, m.find('.'))); };
    py_from().for_each_capture(text, 1, first_part);
    py_import().for_each_capture(text, 1, first_part);
    return names;
  }
  for (std::string_view suffix : {".js", ".mjs", ".cjs", ".ts", ".tsx", ".jsx"}) {
    if (ends_with(lp, suffix)) {
      js_import().for_each_capture(text, 1, [&](std::string_view m) { names.emplace_back(m); });
      break;
    }
  }
  return names;
}

bool is_read_whole(std::string_view rel, bool app_or_skill) {
  if (rel == "SKILL.md" || rel == "install.sh") return true;
  if (rel.size() == 9) {
    std::string lowered(rel);
    for (char& ch : lowered)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lowered == "readme.md") return true;
  }
  // skills/<name>/SKILL.md, one level down.
  if (!app_or_skill || !starts_with(rel, "skills/") || !ends_with(rel, "/SKILL.md")) return false;
  const std::string_view name = rel.substr(7, rel.size() - 7 - 9);
  return !name.empty() && name.find('/') == std::string_view::npos;
}

std::vector<Shipped> read_shipped(Sources& sources, const std::vector<core::tarball::Selected>& files,
                                  const std::function<bool(std::string_view rel)>& read_whole) {
  std::vector<Shipped> out;
  out.reserve(files.size());
  std::string buf;  // reused: one file at a time
  // The content rules over a file's first `size` bytes (at most 4 unless the
  // file is whole within the content limit).
  auto scan = [](Shipped& s, std::string_view bytes, bool whole) {
    s.head = std::string(bytes.substr(0, 4));
    if (whole && valid_utf8(bytes)) {
      s.secrets = scan_secrets(bytes);
      s.imports = collect_imports(s.rel, bytes);
    }
  };
  for (const auto& file : files) {
    const std::string& rel = file.rel;
    Shipped s;
    s.rel = rel;
    // A name that is not UTF-8 is opened by its own bytes, as tar reads it:
    // its shown form names no file.
    const std::filesystem::path path = sources.root() / file.raw;
    const std::optional<std::string>* held = sources.held(path);
    if (held || read_whole(rel)) {
      const std::string* bytes = held ? (*held ? &**held : nullptr) : sources.bytes(path);
      if (bytes) scan(s, *bytes, bytes->size() <= kContentLimit);
      out.push_back(std::move(s));
      continue;
    }
    try {
      // Only regular files are opened: a FIFO or device in the list would
      // block or never end.
      core::fsutil::InputFile f(path, "", core::fsutil::InputFile::Accept::RegularOrNothing);
      if (f.is_open()) {
        // Too large for the content rules: only its first bytes are needed.
        const bool whole = f.size() <= kContentLimit;
        const std::size_t want = whole ? static_cast<std::size_t>(f.size()) : std::min<std::size_t>(4, f.size());
        buf.resize(want);
        // The length it had when it was opened; one that shrank since is not read.
        for (std::size_t got = 0; got < want;) got += f.read_at(got, buf.data() + got, want - got);
        scan(s, buf, whole);
      }
    } catch (const zido::Error&) {
      // Unreadable: only its path is looked at.
    }
    out.push_back(std::move(s));
  }
  return out;
}

void secret_rules(const std::vector<Shipped>& files, Findings& out) {
  const auto& sp = secret_patterns();
  for (const auto& f : files) {
    for (size_t i = 0; i < kForms; ++i) {
      if (kSecretPatterns[i].target == Target::Path && sp.patterns[i]->search(f.rel))
        out.push_back(secret(fmt("{} detected in {}. Move it outside the publish tree or add it to .ovikignore.",
                                 {kSecretPatterns[i].label, f.rel})));
    }
    for (size_t i = 0; i < kForms; ++i) {
      if (f.secrets & (1u << i))
        out.push_back(secret(fmt("{} pattern detected in {}. Rotate the secret and remove it from this file before "
                                 "publishing.",
                                 {kSecretPatterns[i].label, f.rel})));
    }
  }
}

void prompt_injection_rules(const Ctx& c, Findings& out) {
  struct Phrase {
    Pattern pattern;
    std::string_view label;
  };
  // Possessive repeats: a run of white space is read once, never given back
  // one character at a time (no word here begins with white space, and
  // neither "all" nor "the" begins a word that may follow them).
  static const Phrase phrases[] = {
      {Pattern("(?i)\\bignore\\s++(all\\s++|the\\s++)?+(previous|above|prior|earlier|preceding)\\s++"
               "(instructions?+|prompts?+|messages?+|context)\\b"),
       "ignore previous instructions"},
      {Pattern("(?i)\\bdisregard\\s++(all|the|any|your|previous|above)\\b"), "disregard instructions"},
      {Pattern("(?i)\\bnew\\s++instructions?+\\s*+:"), "new instructions"},
      {Pattern("(?i)\\byou\\s++are\\s++now\\b"), "you are now"},
      {Pattern("(?i)\\b(system|developer)\\s*+prompt\\b"), "system prompt reference"},
      {Pattern("(?i)\\b(do\\s*+not|don't|never)\\s++(tell|inform|notify|alert)\\s++the\\s++(user|human)\\b"),
       "do not tell the user"},
  };
  auto scan = [&](std::string_view name, const std::string* text) {
    if (!text) return;
    for (const auto& p : phrases) {
      if (p.pattern.search(*text))
        out.push_back(warning(fmt("{} contains prompt-injection-like text (\"{}\"). AI tools treat package docs as "
                                  "untrusted; remove it or it will be flagged for review.",
                                  {name, p.label})));
    }
  };
  scan("README.md", c.readme);
  scan("SKILL.md", c.skill_md);
}

void undeclared_deps_rule(const Ctx& c, const std::vector<Shipped>& files, Findings& out) {
  static const text_hash::ViewSet builtins = {
      "fs", "path", "os", "http", "https", "url", "util", "events", "stream", "crypto", "child_process", "process",
      "buffer", "assert", "net", "tls", "zlib", "querystring", "readline", "module", "vm", "worker_threads",
      "perf_hooks", "timers", "dns", "cluster", "console", "string_decoder",
      // Python's standard library (os is above)
      "sys", "json", "re", "math", "subprocess", "typing", "dataclasses", "collections", "itertools", "functools",
      "datetime", "time", "logging", "argparse", "pathlib", "asyncio", "io", "abc", "unittest", "enum", "random",
      "shutil", "tempfile", "hashlib", "base64", "struct", "socket", "threading", "multiprocessing", "contextlib",
      "copy", "glob", "csv", "sqlite3", "warnings"};

  text_hash::Set declared;
  for (std::string_view section : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
    if (!c.manifest.is_object()) break;
    auto it = c.manifest.find(section);
    if (it == c.manifest.end() || !it->is_object()) continue;
    for (const auto& kv : it->items()) {
      std::string k = lower(kv.key());
      if (auto slash = k.find('/'); slash != std::string::npos) declared.insert(k.substr(slash + 1));
      declared.insert(std::move(k));
    }
  }

  text_hash::Set seen;
  std::vector<std::string> undeclared;
  auto consider = [&](std::string_view name) {
    if (name.empty() || name[0] == '.' || name[0] == '/' || starts_with(name, "node:")) return;
    std::string pkg;
    if (name[0] == '@') {
      std::string_view after = name.substr(1);
      auto slash = after.find('/');
      if (slash == std::string_view::npos) return;
      std::string_view scope = after.substr(0, slash), remainder = after.substr(slash + 1);
      std::string_view part = remainder.substr(0, remainder.find('/'));
      if (part.empty()) return;
      pkg = "@" + std::string(scope) + "/" + std::string(part);
    } else {
      pkg = std::string(name.substr(0, name.find('/')));
    }
    if (pkg.size() < 2) return;
    std::string_view bare = pkg;
    while (!bare.empty() && bare[0] == '@') bare.remove_prefix(1);
    bare = bare.substr(0, bare.find('/'));
    if (builtins.count(lower(bare))) return;
    std::string lp = lower(pkg);
    std::string tail = lp.substr(lp.rfind('/') == std::string::npos ? 0 : lp.rfind('/') + 1);
    if (declared.count(lp) || declared.count(tail)) return;
    if (!seen.insert(lp).second) return;
    undeclared.push_back(std::move(pkg));
  };

  for (const auto& f : files)
    for (const auto& n : f.imports) consider(n);
  if (undeclared.empty()) return;
  std::sort(undeclared.begin(), undeclared.end());
  out.push_back(warning(fmt(
      "DEPS_UNDECLARED: {} imported module(s) are not declared in dependencies: {}. Declare each as an owner-qualified "
      "dependency (<owner>/<slug>) or remove the import. (Relative paths and built-ins are ignored; globally-provided "
      "modules may be false positives.)",
      {std::to_string(undeclared.size()), join(undeclared, ", ", 15)})));
}

}  // namespace core::lint::detail
