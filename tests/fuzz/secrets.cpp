// The secret scanner: its one-pass anchor filter must never hide a token
// that the full pattern finds.
#include <iterator>

#include "core/lint/chosen.hpp"
#include "core/lint/detail.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "harness.hpp"

namespace fuzz {

namespace ld = core::lint::detail;

// A file's content; its first byte picks the file's name (source files also
// have their imports read).
int secrets(const std::uint8_t* data, std::size_t size) {
  static const char* names[] = {"notes.txt", "main.py", "index.js", "server.key", "app.ts", "cert.pem"};
  std::string rel = size ? names[data[0] % std::size(names)] : "empty.txt";
  std::string_view content(reinterpret_cast<const char*>(data), size);
  if (size) content.remove_prefix(1);
  std::filesystem::path dir = fresh_dir("secrets");
  write_file(dir / rel, content);

  core::lint::Sources sources(dir);
  auto shipped = ld::read_shipped(sources, {{rel, rel}}, [](std::string_view) { return false; });
  expect(shipped.size() == 1, "one record per listed file");
  ld::Findings findings;
  ld::secret_rules(shipped, findings);

  // Every content form checked on its own, as if there were no anchors.
  if (core::text::is_valid_utf8(content) && content.find('\0') == std::string_view::npos) {
    static const std::vector<std::optional<core::re::Regex>> plain = [] {
      std::vector<std::optional<core::re::Regex>> out;
      for (const auto& f : ld::kSecretPatterns)
        out.push_back(f.target == ld::Target::Content ? std::optional(core::re::Regex(f.pattern)) : std::nullopt);
      return out;
    }();
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (!plain[i]) continue;
      bool found = (shipped[0].secrets >> i) & 1u;
      expect(found == plain[i]->search(content), "the scan finds a secret exactly when its pattern matches");
    }
  }
  return 0;
}

}  // namespace fuzz
