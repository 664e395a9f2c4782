// SKILL.md front matter and the whole linter over a small package made from
// the input.
#include "core/lint/lint.hpp"
#include "core/manifest.hpp"
#include "core/segment.hpp"
#include "core/text.hpp"
#include "harness.hpp"
#include "util/error.hpp"

namespace fuzz {

namespace fs = std::filesystem;

// A SKILL.md text.
int frontmatter(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = core::lint::frontmatter_body(text);
  auto report = core::lint::analyze_frontmatter(text);
  expect(body.has_value() == report.has_value(), "front matter is analysed exactly when it is closed");
  if (body) {
    core::lint::tolerant_field(*body, "name");
    core::lint::tolerant_field(*body, "description");
    // The reading of flow collections before the library sees the body
    // refuses only what the library's own reading refuses for its depth,
    // and the line breaks it puts in change nothing read.
    const core::lint::FlowReading flow = core::lint::read_flow(*body);
    const auto as_written = core::lint::read_yaml_as_written(*body);
    if (flow.too_deep) {
      expect(!as_written, "a body too deep to read is not read as written either");
    } else {
      const auto strict = core::lint::read_strict_yaml(*body);
      expect(strict.has_value() == as_written.has_value(), "a body reads as written, line breaks put in or not");
      if (strict) {
        expect(strict->nodes.size() == as_written->nodes.size(), "a body reads as written, line breaks put in or not");
        for (std::size_t i = 0; i < strict->nodes.size(); ++i) {
          const auto &a = strict->nodes[i], &b = as_written->nodes[i];
          expect(a.kind == b.kind && a.tag == b.tag && a.text == b.text && a.items == b.items,
                 "a body reads as written, line breaks put in or not");
        }
      }
    }
  }
  if (auto fixed = core::lint::fix_frontmatter(text)) {
    expect(*fixed != text, "a fix changes the text");
    expect(core::lint::analyze_frontmatter(*fixed).has_value(), "a fixed text still has front matter");
    expect(!core::lint::fix_frontmatter(*fixed), "a fixed text needs no further fix");
  }
  return 0;
}

// package.json, README.md, SKILL.md, .gitignore, then pairs of a file path
// and its content.
int lint(const std::uint8_t* data, std::size_t size) {
  auto p = split(data, size, 12);
  fs::path dir = fresh_dir("lint");
  write_file(dir / "package.json", piece(p, 0));
  const char* fixed[] = {"README.md", "SKILL.md", ".gitignore"};
  for (std::size_t i = 0; i < 3; ++i)
    if (i + 1 < p.size()) write_file(dir / fixed[i], p[i + 1]);
  for (std::size_t i = 4; i + 1 < p.size(); i += 2) {
    const std::string& rel = p[i];
    if (core::segment::path_problem(rel) || rel.size() > 200) continue;
    std::error_code ec;
    fs::create_directories((dir / rel).parent_path(), ec);
    if (ec || fs::exists(dir / rel, ec)) continue;
    write_file(dir / rel, p[i + 1]);
  }
  core::manifest::Manifest m;
  try {
    m = core::manifest::Manifest::read_from(dir);
  } catch (const zido::Error&) {
    return 0;
  }
  core::lint::run_pre_publish(dir, m);
  core::lint::license_visibility_finding(m, m.value);
  return 0;
}

}  // namespace fuzz
