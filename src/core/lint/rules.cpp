// README, "files", install-script, tags, hero, media, component, binary,
// title and shadowed-readme rules.

#include <algorithm>

#include "core/lint/chosen.hpp"
#include "core/fsutil.hpp"
#include "core/lint/detail.hpp"

namespace core::lint {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// Judges the package's README, manifest fields, install script and shipped files, one concern to a
// rule. The rules take the shared context or the list of shipped files, return early where they do
// not apply, and append findings without looking at those of others. They meet in a few places:
// find_hero_image serves both the rule that demands a hero and the one that warns when the README
// repeats it, and problems with the README file itself are left to readme_rules, while the image,
// video and hero rules stay silent without its text.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds A to Z only, so bytes of UTF-8 sequences must match exactly and the locale plays no
    // part.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Counts without overlap, going on after each hit. The needle must not be empty: the search would
// find the same position for ever.
size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Compared with the trimmed text: "USB" and "USB " both count 3 and are refused, "Hubs" counts 4
// and passes.
constexpr size_t kMinHeroChars = 4;

}  // namespace

// The folder decides before the name: docs/Hero-shot.PNG wins over hero.png in the root. Within a
// folder the first match in the order of list_names is taken, and "hero" may stand anywhere in the
// name. A folder that cannot be listed is passed over.
std::optional<std::string> find_hero_image(const fs::path& root) {
  static const Pattern image("(?i)\\.(png|jpe?g|webp)$");
  for (std::string_view dir : {"docs", "screenshots", "."}) {
    auto names = list_names(root / dir);
    if (!names) continue;
    for (const auto& name : *names) {
      if (!contains(lower(name), "hero") || !image.search(name)) continue;
      // Returned without "./", because hero_in_readme_rule looks for this very path in the
      // README's text.
      if (dir == ".") return name;
      return std::string(dir) + "/" + name;
    }
  }
  return std::nullopt;
}

namespace detail {

// "![", text without "]", "](", then at least one character and ")", with no
// ")" between: the pattern "!\[[^\]]*\]\([^)]+\)" read in one pass. Every
// "![" before the same first "]" leads to the same outcome, so the search
// goes on after that "]"; and once no ")" follows, nothing later can match.
bool has_markdown_image(std::string_view text) {
  for (std::size_t from = 0;;) {
    const std::size_t open = text.find("![", from);
    if (open == std::string_view::npos) return false;
    const std::size_t close = text.find(']', open + 2);
    // With no "]" after this "![", there is none after a later one either, so the search can stop.
    if (close == std::string_view::npos) return false;
    if (close + 1 < text.size() && text[close + 1] == '(') {
      const std::size_t end = text.find(')', close + 2);
      if (end == std::string_view::npos) return false;
      // In "![a]() ![b](x)" the first "]" is at 3 and the first ")" at 5, which is close + 2, so
      // the target is empty and the search resumes at 4. The second image has its "]" at 10 and
      // ")" at 13, past 12, and matches.
      if (end > close + 2) return true;
    }
    from = close + 1;
  }
}

void readme_rules(const Ctx& c, Findings& out) {
  // Takes README.md, readme.html and Readme.private.md, but not readme.txt.
  static const Pattern readme_name("(?i)^readme(\\.(public|private))?\\.(md|html)$");
  std::vector<std::string> listed;
  for (auto& n : list_names(c.root).value_or(std::vector<std::string>{}))
    if (readme_name.search(n)) listed.push_back(std::move(n));

  const std::string* readme = nullptr;
  bool private_readme = false;
  for (const auto& n : listed) {
    // Points into `listed`, which must not change from here on. Where the directory holds both
    // README.md and readme.md, the first one listed is used.
    if (!readme && ascii_iequal(n, "README.md")) readme = &n;
    if (contains(lower(n), ".private.")) private_readme = true;
  }
  if (!readme) {
    out.push_back(error(
        "README.md is required to publish: add one describing the package. It renders under any readme.html and is "
        "what search indexing and non-HTML contexts read."));
    return;
  }
  if (private_readme)
    out.push_back(warning(
        "A readme.private.* only renders for authorized viewers (owner/org members), like private source. The "
        "public Overview shows the public/bare readme."));
  std::string_view text;
  // A README that is there but cannot be read, or is not valid UTF-8, leaves `text` empty and so
  // ends in the "is empty" error below.
  if (const std::string* read = c.sources.text(*readme)) text = *read;
  std::string_view body = core::text::trim(text);
  if (body.empty()) {
    out.push_back(error("README.md is empty: it must describe the package to publish."));
    return;
  }
  size_t n = chars(body);
  // Counted after trimming, so padding does not help: 199 characters warn, 200 do not.
  if (n <= 199)
    out.push_back(warning(fmt("README.md is only {} chars; aim for at least 200 with a real description and examples.",
                              {std::to_string(n)})));
  if ((c.is("app") || c.is("skill")) && !has_markdown_image(text))
    out.push_back(warning("README.md has no inline screenshots. Visual context dramatically improves discoverability."));
}

void files_rules(const Ctx& c, Findings& out) {
  const json* files = get(c.manifest, "files");
  if (!files || !files->is_array()) return;
  for (const auto& el : *files) {
    if (!el.is_string()) continue;
    const std::string& entry = el.get_ref<const std::string&>();
    if (entry.find_first_of("*?") != std::string::npos) continue;
    std::string part = entry;
    while (!part.empty() && part.back() == '/') part.pop_back();
    std::error_code ec;
    fs::file_status st = fs::status(c.root / part, ec);
    // Any failure to get the status counts as not there. A link whose target is missing does too,
    // since status follows links.
    if (ec || !fs::exists(st)) {
      out.push_back(warning(fmt(
          "files entry \"{}\" matches nothing on disk, so it will be silently omitted from the tarball.", {entry})));
    } else if (fs::is_directory(st)) {
      out.push_back(error(fmt("files entry \"{}\" is a directory, but the 'files' allowlist is glob-based: a bare "
                              "directory name matches none of its contents and would ship an empty/partial tarball. "
                              "Use \"{}/**\".",
                              {entry, part})));
    }
  }
}

// Looks for lines that name a standard install target and a copy command, and drops those with a
// symlink command close by. What is left goes into a single error listing every such line. A
// bootstrap package, "bundled": true and "install_style": "bundled" each turn the rule off.
void install_script_rule(const Ctx& c, Findings& out) {
  if (c.is("bootstrap")) return;
  // Must be the boolean: the string "true" does not opt out.
  if (const json* b = get(c.manifest, "bundled"); b && b->is_boolean() && b->get<bool>()) return;
  if (const json* s = get(c.manifest, "install_style"); s && s->is_string() && s->get_ref<const std::string&>() == "bundled")
    return;
  const std::string* script = c.sources.text("install.sh");
  if (!script) return;
  // The word boundaries keep "scp" from counting as "cp", and "install" counts only when followed
  // by -m. The symlink pattern needs just the start of the option, so "ln -sfn" matches.
  static const Pattern copy_cmd("\\b(cp|install\\s++-m|rsync)\\b");
  static const Pattern symlink("\\bln\\s++-s");
  static constexpr std::string_view targets[] = {"/.local/bin/", "/usr/local/bin/", "/.claude/skills/",
                                                 "/.varu/skills/"};
  std::vector<std::string_view> lines;
  std::string_view rest = *script;
  for (;;) {
    size_t nl = rest.find('\n');
    // The piece after the last newline is kept even when empty, so `lines` has at least one
    // element and lines.size() - 1 below cannot wrap.
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<std::string> reported;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (starts_with(core::text::trim(line), "#")) continue;
    bool target = std::any_of(std::begin(targets), std::end(targets), [&](auto t) { return contains(line, t); });
    if (!target || !copy_cmd.search(line)) continue;
    // From three lines before to two after, cut off at the ends of the script: in a script of ten
    // lines, i = 5 gives 2 to 7, and i = 1 gives 0 to 3. The test on i comes before the
    // subtraction because size_t would wrap below zero.
    size_t from = i >= 3 ? i - 3 : 0, to = std::min(lines.size() - 1, i + 2);
    std::string window;
    for (size_t j = from; j <= to; ++j) {
      if (j > from) window += '\n';
      window += lines[j];
    }
    if (symlink.search(window)) continue;
    reported.push_back(fmt("    install.sh:{}  {}", {std::to_string(i + 1), core::text::trim(line)}));
  }
  if (reported.empty()) return;
  out.push_back(error(fmt(
      "install.sh copies files into a standard install target without a symlink. The Varu convention is to symlink "
      "(ln -sfn) install targets back into ~/project/varu_modules/<slug>/ so edits propagate and reinstalls don't "
      "clobber. If this app ships a prebuilt binary or only wires hooks/config, set \"bundled\": true in package.json "
      "to opt out. Offending line(s):\n{}",
      {join(reported, "\n")})));
}

// One string that is not blank is enough: ["", 5, "cli"] passes, while [" "] and a "tags" that is
// no array get the error.
void tags_rule(const Ctx& c, Findings& out) {
  if (c.is("bootstrap")) return;
  if (const json* tags = get(c.manifest, "tags"); tags && tags->is_array()) {
    for (const auto& t : *tags)
      if (t.is_string() && !core::text::trim(t.get_ref<const std::string&>()).empty()) return;
  }
  out.push_back(error(
      "No tags set. Add a 'tags' array to package.json (e.g. [\"cli\", \"pcb\"]): apps, skills, and components are "
      "unfindable in search without them."));
}

// Accepts a full declaration or an image found by name. Once all three fields are strings the
// declaration decides alone: if its screenshot is missing, that is the error, even when
// docs/hero.png exists. With only some of them declared, a found image still satisfies the rule.
void hero_presence_rule(const Ctx& c, Findings& out) {
  if (c.is("component")) return;
  const json* hero = get(c.manifest, "hero");
  const json* headline = hero ? get(*hero, "headline") : nullptr;
  const json* subhead = hero ? get(*hero, "subhead") : nullptr;
  const json* shot = hero ? get(*hero, "screenshot") : nullptr;
  // Only the types are tested here; texts that are too short are left to hero_text_rule.
  if (shot && shot->is_string() && headline && headline->is_string() && subhead && subhead->is_string()) {
    const std::string& path = shot->get_ref<const std::string&>();
    if (!core::fsutil::exists(c.root / path))
      out.push_back(error(fmt("hero.screenshot \"{}\" is declared but missing from the package. Add the screenshot "
                              "file so the billboard can be composed.",
                              {path})));
    return;
  }
  if (!find_hero_image(c.root))
    out.push_back(error(
        "No hero. Declare hero: { headline, subhead, screenshot } in package.json and ship the screenshot (e.g. "
        "docs/shot.png), or drop a docs/hero.png (1200x630). The hero is a billboard reused on the page header, "
        "homepage, and screensaver. (Republishing from an extracted tarball? The hero is a page asset excluded via "
        "files[], so it is not in the tarball -- copy it back into the source dir before publishing.)"));
}

void inline_images_rule(const Ctx& c, Findings& out) {
  if (c.is("component") || c.is("bootstrap")) return;
  const auto& text = c.readme;
  if (!text) return;
  // Counts opening marks, not complete images as has_markdown_image does; one "![" and one "<img"
  // make 2 and pass.
  size_t n = count_occurrences(*text, "![") + count_occurrences(*text, "<img");
  if (n < 2)
    out.push_back(warning(fmt("README has only {} inline image(s). Add 2+ screenshots of the tool in action "
                              "(empty/loaded/error states), sized to 760px.",
                              {std::to_string(n)})));
}

void video_rule(const Ctx& c, Findings& out) {
  if (c.is("component") || c.is("bootstrap")) return;
  const auto& text = c.readme;
  if (!text) return;
  // Any one of these in any letter case will do, so the word "youtube" in plain prose is enough.
  static const Pattern video("(?i)<video|\\.webm|\\.mp4|youtube|vimeo|<iframe");
  if (!video.search(*text))
    out.push_back(warning(
        "README has no video. A walkthrough with voiceover and chapters dramatically improves a listing; record one "
        "and embed it."));
}

// Runs for every package type, but only when both texts are strings; otherwise hero_presence_rule
// decides. Each text is measured by itself, so both errors can appear, quoting the text as
// written.
void hero_text_rule(const Ctx& c, Findings& out) {
  const json* hero = get(c.manifest, "hero");
  if (!hero || !hero->is_object()) return;
  const json* headline = get(*hero, "headline");
  const json* subhead = get(*hero, "subhead");
  if (!headline || !headline->is_string() || !subhead || !subhead->is_string()) return;
  const std::string& h = headline->get_ref<const std::string&>();
  const std::string& s = subhead->get_ref<const std::string&>();
  if (chars(core::text::trim(h)) < kMinHeroChars)
    out.push_back(error(fmt("hero.headline \"{}\" is too short: the registry requires a billboard headline of at "
                            "least {} characters and otherwise rejects the publish with a misleading \"a hero is "
                            "required\" error.",
                            {h, std::to_string(kMinHeroChars)})));
  if (chars(core::text::trim(s)) < kMinHeroChars)
    out.push_back(error(fmt("hero.subhead \"{}\" is too short: the registry requires a meaningful billboard subhead "
                            "(at least {} characters).",
                            {s, std::to_string(kMinHeroChars)})));
}

void component_rules(const std::vector<std::string>& rels, Findings& out) {
  std::vector<std::string> paths;
  paths.reserve(rels.size());
  // Lower-cased so that PART.STEP counts as a STEP model.
  for (const auto& r : rels) paths.push_back(lower(r));
  auto any_ends = [&](std::string_view suffix) {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return ends_with(p, suffix); });
  };
  if (!any_ends(".kicad_sym"))
    out.push_back(warning(
        "component has no schematic symbol (.kicad_sym): the wiki page won't show the symbol viewer."));
  if (!any_ends(".kicad_mod"))
    out.push_back(warning("component has no PCB footprint (.kicad_mod): the wiki page won't show the footprint viewer."));
  // Must come before the STEP test: a package with both .glb and .step is complete. STEP alone is
  // a warning, and neither is the error that blocks publishing.
  if (any_ends(".glb")) return;
  if (any_ends(".step") || any_ends(".stp")) {
    out.push_back(warning(std::string("component has a STEP model but no .glb: the wiki 3D viewer needs GLB. Convert "
                                      "it (e.g. via ") +
                          std::string(kStepConverter) + ") before publishing."));
  } else {
    out.push_back(error("component has no 3D source (.glb or .step/.stp): components must ship a 3D model."));
  }
}

void hero_in_readme_rule(const Ctx& c, Findings& out) {
  std::optional<std::string> image;
  const json* hero = get(c.manifest, "hero");
  // A declared screenshot comes first; the search by file name is used only when there is no
  // string to go by.
  if (const json* shot = hero ? get(*hero, "screenshot") : nullptr; shot && shot->is_string())
    image = shot->get<std::string>();
  else
    image = find_hero_image(c.root);
  if (!image) return;
  const auto& text = c.readme;
  if (!text) return;
  std::string_view base = *image;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // The bare file name counts only when it contains "hero", since a name like shot.png may belong
  // to another image. For docs/hero.png a README holding assets/hero.png is flagged; for
  // docs/shot.png one holding img/shot.png is not.
  bool embedded = contains(*text, *image) || (contains(lower(base), "hero") && contains(*text, base));
  if (embedded)
    out.push_back(warning(fmt("HERO_IN_README: the hero image ({}) is embedded in README.md, but the page renders the "
                              "hero above the README automatically. Drop it from the body and use other screenshots.",
                              {*image})));
}

// Goes by file name alone, while platform_binary_rule goes by the first bytes, so one file can be
// reported by both.
void binary_rule(const std::vector<std::string>& rels, Findings& out) {
  static constexpr std::string_view flagged_ext[] = {"so",  "gz",  "7z",  "exe", "dll",  "dmg",  "deb",
                                                     "rpm", "zip", "tar", "tgz", "bz2",  "rar",  "bin",
                                                     "app", "msi", "pkg", "node", "wasm", "dylib", "appimage"};
  // Has to stay a subset of flagged_ext: the loop skips a file whose extension is not in that
  // table before it looks here.
  static constexpr std::string_view installer_ext[] = {"exe", "msi", "dmg", "pkg", "deb", "rpm", "app", "appimage"};
  auto extension = [](std::string_view path) {
    // The folders go first so that a dot in one is not taken for the extension: "a.bin/run" gives
    // "run". After that the last dot counts, "x.tar.gz" giving "gz", and a name without a dot is
    // returned whole.
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (auto dot = path.rfind('.'); dot != std::string_view::npos) path.remove_prefix(dot + 1);
    return lower(path);
  };
  auto in = [](const auto& table, const std::string& e) {
    return std::find(std::begin(table), std::end(table), e) != std::end(table);
  };
  std::vector<std::string> flagged, installers;
  for (const auto& r : rels) {
    std::string e = extension(r);
    if (!in(flagged_ext, e)) continue;
    flagged.push_back(r);
    if (in(installer_ext, e)) installers.push_back(r);
  }
  if (flagged.empty()) return;
  std::string sentence;
  if (!installers.empty())
    sentence = fmt(" {} of these are Windows/macOS installers or platform packages ({}) -- those ESPECIALLY do not "
                   "belong in a tarball; they are downloads.",
                   {std::to_string(installers.size()), join(installers, ", ", 5)});
  out.push_back(warning(fmt(
      "BINARY_IN_REPO: {} binary/archive/installer file(s) are about to ship in the install tarball:\n      {}\n    "
      "The tarball is only the install payload (manifest + install scripts + skills). A downloadable binary or "
      "installer -- Windows, macOS, or Linux -- is a RELEASE asset (varu-wiki release upload <ref> <ver> <file> "
      "--platform <windows|macos|linux>), never tarball content; the repo is for source and README images.{}",
      {std::to_string(flagged.size()), join(flagged, "\n      ", 10), sentence})));
}

void platform_binary_rule(const std::vector<Shipped>& files, Findings& out) {
  struct Sig {
    std::string_view bytes;
    std::string_view kind;
    std::string_view platform;
  };
  // None of these holds a zero byte, and a new one must not if written this way: a string_view
  // made from a plain literal ends at the first zero.
  static constexpr Sig sigs[] = {
      {"\x4D\x5A", "Windows PE/.exe", "windows"},      {"\x7F\x45\x4C\x46", "Linux ELF", "linux"},
      {"\xCA\xFE\xBA\xBE", "macOS Mach-O", "macos"}, {"\xCE\xFA\xED\xFE", "macOS Mach-O", "macos"},
      {"\xCF\xFA\xED\xFE", "macOS Mach-O", "macos"}, {"\xFE\xED\xFA\xCE", "macOS Mach-O", "macos"},
      {"\xFE\xED\xFA\xCF", "macOS Mach-O", "macos"},
  };
  for (const auto& f : files) {
    for (const auto& s : sigs) {
      if (!starts_with(f.head, s.bytes)) continue;
      out.push_back(warning(fmt(
          "PKG_VS_RELEASE: {} is a {} binary sitting in the install tarball. The tarball is only the install payload "
          "(manifest + install scripts + skills); every downloadable binary -- Windows/macOS/Linux -- and every "
          "installer is a RELEASE asset, not tarball content. Ship it with `varu-wiki release upload "
          "<owner>/<slug>@<version> {0} --platform {2}`.",
          {f.rel, s.kind, s.platform})));
      // No signature is the start of another, so their order does not matter, and a file gets at
      // most one finding.
      break;
    }
  }
}

void title_rule(const Ctx& c, Findings& out) {
  const json* title = nullptr;
  // The first key that holds a string wins, even a blank one: with "title": " " the rule ends
  // below and "name" is not tried.
  for (std::string_view k : {"title", "displayName", "display_name", "name"}) {
    if (const json* v = get(c.manifest, k); v && v->is_string()) {
      title = v;
      break;
    }
  }
  if (!title) return;
  std::string t = trimmed(title->get_ref<const std::string&>());
  if (t.empty()) return;
  std::optional<std::string> slug;
  if (const json* s = get(c.manifest, "slug"); s && s->is_string() && !s->get_ref<const std::string&>().empty())
    slug = s->get<std::string>();
  // Three ways to look like a slug: equal to the slug in any letter case, lower-case letters,
  // digits and hyphens with at least one hyphen, or a "varu-" prefix. Without a slug, "usb-hub" is
  // caught by the second and "Varu-Hub" by the third, while "Usb-Hub" passes.
  bool slug_like = (slug && ascii_iequal(t, *slug)) ||
                   (t.find('-') != std::string::npos &&
                    std::all_of(t.begin(), t.end(), [](char ch) {
                      return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
                    })) ||
                   starts_with(lower(t), "varu-");
  if (!slug_like) return;
  // The suggestion is built from the slug when there is one, else from the title: "varu-usb_hub"
  // gives "Varu USB Hub".
  out.push_back(warning(fmt(
      "TITLE_IS_SLUG: the display title \"{}\" looks like a raw slug. Use a human title (Title Case, keep the Varu "
      "prefix, expand initialisms like USB/EDA/KiCad), e.g. \"{}\". This text is shown on the page header, homepage, "
      "and in search.",
      {t, humanize_title(slug ? *slug : t)})));
}

// Names are compared, and shown in the message, in lower case. With no README.md there is nothing
// to shadow, and readme.private.html does not count here; readme_rules warns of it. The first
// match ends the rule, so two HTML readmes still give one warning.
void readme_shadowed_rule(const Ctx& c, Findings& out) {
  auto names = list_names(c.root);
  if (!names) return;
  for (auto& n : *names) n = lower(n);
  if (std::find(names->begin(), names->end(), "readme.md") == names->end()) return;
  for (const auto& n : *names) {
    if (n == "readme.public.html" || n == "readme.html") {
      out.push_back(warning(fmt("README_SHADOWED: both README.md and {} are in the publish tree. {0} is what renders "
                                "on the page, so edits to README.md will not be visible. Edit {0}, or remove it to "
                                "fall back to README.md.",
                                {n})));
      return;
    }
  }
}

}  // namespace detail
}  // namespace core::lint
