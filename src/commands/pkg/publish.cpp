// `pkg publish` (validate, lint, guard the version, pack and upload the
// package directory) and `pkg verify` (download a published version and check
// its integrity and signature against the pinned registry key).
#include <unistd.h>

#include "commands/common.hpp"
#include "commands/pkg/author.hpp"
#include "commands/pkg/install.hpp"
#include "constants.hpp"
#include "core/crypto.hpp"
#include "core/fsutil.hpp"
#include "core/interrupt.hpp"
#include "core/integrity.hpp"
#include "core/lint/lint.hpp"
#include "core/manifest.hpp"
#include "core/semver.hpp"
#include "core/tarball.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "hints/context.hpp"
#include "hints/error_map.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::pkg::publish {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::ordered_json;
using client::HttpMethod;
using commands::common::page_segment;
using commands::common::parse_slug_spec;
using hints::Hint;
using hints::Hints;

// Holds the options of `pkg publish` as the command line gave them. An absent optional leaves the
// manifest's own value in force. The underscores on private_ and public_ are there because the
// bare words are C++ keywords.
struct PublishArgs {
  std::optional<std::string> version;
  std::optional<std::string> org;
  std::optional<std::string> tag;
  bool skip_lint = false;
  bool allow_fork = false;
  bool allow_secret = false;
  bool private_ = false;
  bool public_ = false;
  bool include_media = false;
};

// Matches part as a plain, case-sensitive substring, so "Hero" does not match "hero".
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A missing key, a value of another type and an empty array all give false, so callers can treat
// them alike as nothing declared.
bool non_empty_array(const json& doc, const char* key) {
  const json* v = core::fields::get(doc, key);
  return v && v->is_array() && !v->empty();
}

// The package tarball, packed into a private temporary directory so that an
// owner-qualified slug cannot turn its name into a path.
struct PackedTarball {
  std::string bytes;
  // Kept beside the bytes because the hints about left-out media and skill layout are worked out
  // from these lists after the temporary directory is gone.
  core::tarball::TierSplit split;
};

// Builds the archive on disk, then reads it back whole, because the caller needs the bytes for
// both the hash and the upload. The file name inside the directory is fixed; slug and version go
// to build_tarball as values and never form a path here.
PackedTarball pack_for_upload(const fs::path& root, const core::manifest::Manifest& manifest, const std::string& slug,
                              const std::string& version, bool include_media, bool keep_hero,
                              const std::vector<core::ignore::Rule>& rules) {
  // The directory goes with all it holds however the run ends: its path as
  // made is taken over by the guard (nothing asks for memory between making
  // the directory and guarding it), with the signals held meanwhile.
  struct Cleanup {
    // Declared before dir so that it is destroyed last: the destructor body removes the tree
    // first, while the signal guard still exists.
    core::interrupt::RemoveOnSignal on_signal;
    fs::path dir;
    ~Cleanup() { core::fsutil::remove_tree_quietly(dir); }
  } cleanup;
  {
    // The inner scope ends the hold as soon as the guard is armed, so signals are not held back
    // during the much longer packing below.
    core::interrupt::HoldSignals held;
    cleanup.dir = core::tarball::make_temp_dir("publish");
    cleanup.on_signal.arm(cleanup.dir, core::interrupt::RemoveOnSignal::What::Tree);
  }
  fs::path out = cleanup.dir / "package.tgz";
  core::tarball::BuiltTarball built =
      core::tarball::build_tarball(root, slug, version, manifest, out, include_media, keep_hero, &rules);
  PackedTarball packed;
  // The read has to happen before the return, since cleanup deletes the archive on the way out.
  packed.bytes = core::fsutil::read_user_file(built.path, "reading " + built.path.string());
  packed.split = std::move(built.split);
  return packed;
}

// The owner the registry filed the package under, as far as the answer tells.
std::optional<std::string> published_owner(const json& answer, const std::string& slug,
                                           const std::optional<std::string>& org) {
  // The sources are tried from the most direct to the least: an explicit owner field, the part of
  // name before its slash ("acme/tool" gives "acme"), the first segment of url, and last the --org
  // value, which may itself be absent.
  if (auto owner = core::fields::text(&answer, "owner")) return owner;
  if (auto name = core::fields::text(&answer, "name"); name && contains(*name, "/"))
    return name->substr(0, name->find('/'));
  if (auto url = core::fields::text(&answer, "url")) {
    std::string rest = *url;
    size_t start = rest.find_first_not_of('/');
    // A url of nothing but slashes leaves an empty rest here, which the test on first then
    // rejects.
    rest = start == std::string::npos ? std::string() : rest.substr(start);
    std::string first = rest.substr(0, rest.find('/'));
    // With slug "tool", "/acme/tool" yields "acme". "/tool" yields the slug itself, which says
    // nothing about the owner, so the --org value is used instead.
    if (!first.empty() && first != slug) return first;
  }
  return org;
}

// Runs the stages in a fixed order: credentials, manifest, lint, version guard, packing, upload,
// report. Each stage that refuses ends the run by throwing or through output::fail, and the code
// after those calls relies on fail not returning. Nothing is packed until the checks have passed.
void run(const PublishArgs& args, client::ZidoClient& client) {
  // Tested before any other work, so a missing credential is reported without waiting for lint and
  // packing. An empty token counts as none.
  if (!client.token() || client.token()->empty())
    throw zido::Error(
        "not authenticated: inside an Varu container the token is read from /var/run/varu/api-key automatically; "
        "otherwise run `varu-wiki auth token --set <TOKEN>`");
  const fs::path root = core::fsutil::current_dir();
  core::manifest::Manifest manifest = core::manifest::Manifest::read_from(root);

  // The command-line overrides go into the manifest object before validation, so that the checks,
  // the packing and the uploaded manifest all see the same values.
  if (args.version) manifest.set_str("version", *args.version);
  // Must come before the two visibility writes below; with both flags set, the later write,
  // "public", would silently win.
  if (args.private_ && args.public_) throw zido::Error("--private and --public are mutually exclusive");
  if (args.private_) manifest.set_str("visibility", "private");
  if (args.public_) manifest.set_str("visibility", "public");
  if (args.org) manifest.set_str("org", *args.org);
  if (args.tag) manifest.set_str("tag", *args.tag);

  // Reports all the problems found in one go. --skip-lint has no effect on this stage.
  std::vector<std::string> problems = core::manifest::validate_local(manifest, root);
  if (!problems.empty()) {
    Hints hs;
    for (const auto& p : problems) hs.push_back(Hint::error("VALIDATION", p));
    output::fail(json{{"stage", "validate"}}, hs);
  }

  // --skip-lint waves the soft checks through, but never a leaked credential:
  // those stay visible, and shipping one takes --allow-secret as well.
  std::vector<std::string> lint_errors, lint_warnings, secret_findings;
  // The package's files are read once: what the linter saw of the ignore
  // files is what packing follows.
  core::lint::Sources sources(root);
  // Sorts the findings into lists that the two gates below read. With --skip-lint, a secret and
  // one other error give two lint_errors, one secret finding and one warning; the secret is
  // entered as a warning too, so it is still shown after a publish that --allow-secret let
  // through.
  for (const core::lint::Finding& f : core::lint::run_pre_publish(sources, manifest)) {
    if (f.level == core::lint::FindingLevel::Error) {
      lint_errors.push_back(f.message);
      if (args.skip_lint && f.rule == core::lint::FindingRule::Secret) {
        secret_findings.push_back(f.message);
        lint_warnings.push_back(f.message);
      }
    } else {
      lint_warnings.push_back(f.message);
    }
  }
  // Without --skip-lint a secret stops the run here like any other error, and --allow-secret alone
  // does not change that.
  if (!lint_errors.empty() && !args.skip_lint) {
    Hints hs;
    for (const auto& e : lint_errors) hs.push_back(Hint::error("LINT", e));
    for (const auto& w : lint_warnings) hs.push_back(Hint::warn("LINT", w));
    hs.push_back(Hint::info("SKIP_LINT",
                            "re-run with --skip-lint to bypass the soft checks (the server still enforces "
                            "type/slug/version/description/deps and a hero)")
                     .with_cmd("varu-wiki pkg publish --skip-lint"));
    output::fail(json{{"stage", "lint"}, {"errors", lint_errors}}, hs);
  }
  // The list is filled only under --skip-lint, so this gate matters just for runs that passed the
  // one above by that flag.
  if (!secret_findings.empty() && !args.allow_secret) {
    Hints hs;
    for (const auto& e : secret_findings) hs.push_back(Hint::error("LINT", e));
    hs.push_back(Hint::info("ALLOW_SECRET",
                            "--skip-lint does not bypass the secret scan: remove the secret from the package, or, "
                            "for a genuine false positive, publish with --allow-secret as well")
                     .with_cmd("varu-wiki pkg publish --skip-lint --allow-secret"));
    output::fail(json{{"stage", "lint"}, {"errors", secret_findings}}, hs);
  }

  const std::string slug = manifest.slug().value_or("");
  const std::string version = manifest.version().value_or("");
  // Lower-cased here and again for each listed entry, with a missing platform read as "any" on
  // both sides. "Linux" in the manifest therefore matches "linux" in the listing, and two absent
  // values match each other.
  const std::string platform = core::text::ascii_lower(manifest.str_field("platform").value_or("any"));
  const std::string slug_segment = commands::common::segment("slug", slug);

  // A listing that cannot be had counts as a first publish and skips the
  // guard; the registry still decides whether a version may be published.
  bool first_publish = true;
  // Highest listed version for this platform only. It stays empty when the package exists but has
  // nothing for the platform, and the guard then lets any version through.
  std::optional<std::string> newest;
  std::optional<client::Answer> listing;
  try {
    listing = client.send_raw(HttpMethod::Get, "/api/packages/" + slug_segment + "/versions" +
                                                   commands::common::build_query({{"org", args.org}}));
  } catch (const zido::Error&) {
  }
  const json* versions = listing ? core::fields::get(listing->body, "versions") : nullptr;
  // A failed status, a body without a versions array and an empty array all leave first_publish
  // true, the same as a request that threw.
  if (listing && output::is_success(listing->status) && versions && versions->is_array() &&
      !versions->empty()) {
    // Cleared before the platform filter: an entry for any platform means the package exists,
    // whereas newest is about one platform. With linux 1.2.0 and darwin 2.0.0 listed, publishing
    // 1.3.0 for linux is no first publish, yet it is compared with 1.2.0 and passes.
    first_publish = false;
    for (const json& entry : *versions) {
      auto v = core::fields::text(&entry, "version");
      if (!v) continue;
      if (core::text::ascii_lower(core::fields::text(&entry, "platform").value_or("any")) != platform) continue;
      // Keeps the maximum by version order, so the order of the listing does not matter and 1.10.0
      // beats 1.9.0.
      if (!newest || core::semver::cmp(*v, *newest) == std::strong_ordering::greater) newest = *v;
    }
  }
  // Only a strictly lower version is refused. With 1.4.0 as newest, 1.3.9 stops here, while 1.4.0
  // and 1.5.0 go on; whether a version may be published again is left to the registry.
  if (newest && core::semver::cmp(version, *newest) == std::strong_ordering::less)
    throw zido::Error("refusing to publish " + slug + "@" + version + " (" + platform + "): newer " + platform +
                      " version " + *newest +
                      " is already published. Use `varu-wiki pkg version <bump>` to pick a newer version.");

  // The keep_hero argument is true only for a first publish without --include-media. As an
  // unavailable listing counts as a first publish, it is true in that case as well.
  PackedTarball packed = pack_for_upload(root, manifest, slug, version, args.include_media,
                                         args.include_media ? false : first_publish, sources.ignore_rules());
  std::optional<Hint> media = media_excluded_hint(root, packed.split.excluded_media);
  if (packed.bytes.empty())
    throw zido::Error("refusing to publish: the built tarball is empty. Check your files list / .ovikignore.");
  // Must be computed before the bytes are moved into the form below. After that move packed.bytes
  // is not to be read again, though packed.split still is.
  const std::string integrity = core::integrity::sha256_bytes(packed.bytes);

  client::MultipartForm form;
  // Serialised from the object in memory, so the registry receives the command-line overrides
  // along with the rest.
  form.add(client::Part::text("manifest", manifest.to_json_string()));
  form.add(client::Part::data("tarball", slug + "-" + version + ".tgz", std::move(packed.bytes), "application/gzip"));
  if (args.tag) form.add(client::Part::text("tag", *args.tag));
  // The two permission fields are sent only when their flag was given; their absence stands for
  // no.
  if (args.allow_fork) form.add(client::Part::text("allow_fork", "true"));
  if (args.allow_secret) form.add(client::Part::text("allow_secret", "true"));
  client::Answer answer = client.post_multipart("/api/packages/" + slug_segment + "/publish", form);

  if (!output::is_success(answer.status)) {
    Hints hs = hints::error_map::from_response(answer.status, answer.body);
    // Either form of the registry's complaint may be the one that names the
    // hero: a list of errors beside a summary text is checked in both.
    bool about_hero = false;
    if (const json* errors = core::fields::get(answer.body, "errors"); errors && errors->is_array()) {
      // The is_string test comes first because get<std::string>() throws on an element of another
      // type.
      for (const auto& e : *errors)
        if (e.is_string() && contains(e.get<std::string>(), "hero")) about_hero = true;
    }
    if (auto error = core::fields::text(&answer.body, "error"); !about_hero && error && contains(*error, "hero"))
      about_hero = true;
    // Added only when the manifest does declare a hero. Without one, the registry's complaint is
    // accurate and needs no correction.
    if (about_hero && manifest.value.is_object() && manifest.value.contains("hero"))
      hs.push_back(Hint::error("HERO_REJECTED",
                               "you supplied a hero but the registry rejected it (its 'a hero is required' message is "
                               "misleading here)")
                       .with_action("most common causes: the billboard headline/subhead is too short (need at least 4 "
                                    "characters each), or the screenshot file is not in the published tarball - check "
                                    "both")
                       .with_cmd("varu-wiki pkg lint"));
    output::fail(json{{"http_status", answer.status}, {"response", answer.body}}, hs);
  }

  const json& body = answer.body;
  // With owner "acme" and slug "tool" the package is reported as "acme/tool"; when no source names
  // an owner, the bare slug is used in the report and in the suggested commands.
  std::optional<std::string> owner = published_owner(body, slug, args.org);
  const std::string published = owner ? *owner + "/" + slug : slug;
  const std::string type = manifest.str_field("type").value_or("");

  Hints hs = hints::catalog::from_success_body_with(body, std::nullopt);
  // After --skip-lint together with --allow-secret, the secret findings come out here as warnings.
  for (const auto& w : lint_warnings) hs.push_back(Hint::warn("LINT", w));
  if (media) hs.push_back(std::move(*media));
  if (owner) {
    // Needs a known owner, so the hint is left out rather than built around a guess.
    if (auto h = hints::catalog::ownership_context(*owner, slug, first_publish, args.org.has_value()))
      hs.push_back(std::move(*h));
  }
  if (auto h = hints::catalog::app_skill_location(slug, type, first_publish)) hs.push_back(std::move(*h));
  if (non_empty_array(manifest.value, "assets"))
    hs.push_back(Hint::info("RELEASE_ASSETS_NOT_UPLOADED",
                            "this manifest declares release assets, but this build does not auto-upload them on "
                            "publish")
                     .with_cmd("varu-wiki release upload " + published + " " + version + " <file> --platform <p>"));
  hs.push_back(Hint::info("PUBLISH_LAYERS",
                          "published the package layer (the install payload: manifest + scripts + bundled skills). "
                          "The page git repo (Files tab) is a SEPARATE layer and is not synced by publish.")
                   .with_action("host source by pushing files into the page repo (never a source tarball); ship "
                                "downloadable per-platform binaries with `varu-wiki release upload <ref> <ver> <file> "
                                "--platform <os>`"));
  // The link is built from the registry's url when there is one, with trailing slashes dropped so
  // that "/acme/tool/" becomes "/acme/tool/discover" without a double slash. Otherwise it is put
  // together from the public domain and the published name.
  if (non_empty_array(manifest.value, "discovery_triggers")) {
    std::string link;
    if (auto url = core::fields::text(&body, "url")) {
      std::string u = *url;
      while (!u.empty() && u.back() == '/') u.pop_back();
      link = u + "/discover";
    } else {
      link = std::string("https://") + constants::PUBLIC_DOMAIN + "/" + published + "/discover";
    }
    hs.push_back(Hint::info("DISCOVER_TAB",
                            "verify discovery ranking: the Discover tab self-tests each sample_prompt against live "
                            "search (rank + competitors). Open " +
                                link));
  }
  const auto& split = packed.split;
  if (auto h = hints::catalog::skill_layout(local::count_skill_files(split.shipped),
                                            local::count_skill_files(split.dev_skills),
                                            local::count_skill_files(split.publish_skills), published)) {
    // The hints taken from the registry's answer may already hold one with this code. It is
    // replaced by the one counted from the files just packed, so the user does not see two, and it
    // is dropped only when a replacement exists.
    std::erase_if(hs, [](const Hint& x) { return x.code == "SKILL_LAYOUT"; });
    hs.push_back(std::move(*h));
  }
  if (auto h = hints::catalog::declare_deps(manifest.value, type)) hs.push_back(std::move(*h));

  json data = json::object();
  data["published"] = published;
  data["version"] = version;
  // The hash computed locally from the packed bytes, not a value echoed by the registry.
  data["sha256"] = integrity;
  // The contains test is required: operator[] on a const json must not be given a missing key.
  // Absent values are written as null, so the output has the same keys on every success.
  data["visibility"] = body.is_object() && body.contains("visibility") ? body["visibility"] : json(nullptr);
  data["url"] = body.is_object() && body.contains("url") ? body["url"] : json(nullptr);
  data["install"] = body.is_object() && body.contains("install") ? body["install"] : json(nullptr);
  output::emit(data, hs);
}

// Gathers every verdict before reporting, so a failed check still yields the full document with
// the hashes and the signature state. Only a failed request or a refused reference ends it
// earlier.
void verify(const std::string& reference, client::ZidoClient& client) {
  auto spec = parse_slug_spec(reference);
  const std::string seg = page_segment(spec.slug);
  // Checked before the key is asked for: a refused version sends nothing.
  const std::string manifest_path =
      spec.spec == "latest" ? "/api/packages/" + seg + "/manifest"
                            : "/api/packages/" + seg + "/" + commands::common::segment("version", spec.spec) + "/manifest";

  std::optional<core::crypto::RegistryKey> pinned = install::fetch_registry_key(client);
  client::Answer manifest = client.send_raw(HttpMethod::Get, manifest_path);
  output::require_success(manifest.status, manifest.body);
  const json& m = manifest.body;
  // For "latest" the manifest tells which version was meant, and the tarball is then requested by
  // that number. If the manifest says 2.1.0, the 2.1.0 archive is fetched, and the signature is
  // checked for 2.1.0 too.
  const std::string version = core::fields::text(&m, "version").value_or(spec.spec);
  // Missing integrity or signature becomes an empty string, which the verdicts below treat as a
  // failure, never as a check that may be skipped.
  const std::string expected = core::fields::text(&m, "integrity").value_or("");
  const std::string signature = core::fields::text(&m, "signature").value_or("");
  const std::optional<std::string> signing_key_id = core::fields::text(&m, "signing_key_id");

  auto split = commands::common::split_ref(spec.slug);
  std::optional<std::string> owner = split.owner;
  const std::string name = split.rest;
  // An owner typed in the reference takes precedence; the manifest's owner field, then the prefix
  // of its name, are consulted only when there was none.
  if (!owner) {
    if (auto o = core::fields::text(&m, "owner")) {
      owner = o;
    } else if (auto n = core::fields::text(&m, "name"); n && contains(*n, "/")) {
      owner = n->substr(0, n->find('/'));
    }
  }

  // The platform is fixed, so a version without a tarball for it ends in the error below instead
  // of a verdict.
  const std::string platform = "linux";
  client::BytesAnswer archive = client.get_bytes("/api/packages/" + seg + "/" +
                                                 commands::common::segment("version", version) +
                                                 "/tarball?platform=" + platform,
                                                 client::MAX_FILE_BYTES);
  if (!output::is_success(archive.status))
    throw zido::Error("tarball download for " + owner.value_or("") + "/" + name + "@" + version + " (platform " +
                      platform + ") returned HTTP " + std::to_string(archive.status) +
                      (archive.status == 404 ? " (a platform-specific package may not publish a tarball for this "
                                               "platform)"
                                             : ""));

  const std::string computed = core::integrity::sha256_bytes(archive.bytes);
  const bool integrity_ok = !expected.empty() && expected == computed;
  // The signature covers the published integrity string, not the downloaded bytes. It vouches for
  // the archive only together with integrity_ok, which ties that string to the bytes. Owner and
  // pinned are tested first because both are dereferenced in the call.
  const bool signature_ok = owner && pinned && core::crypto::verify_signature(*owner, name, version, expected,
                                                                              signature, pinned->public_key);
  // Fails only when both ids are known and differ. An absent pinned key passes here, but
  // signature_ok is already false in that case.
  const bool key_consistent = !signing_key_id || !pinned || *signing_key_id == pinned->key_id;
  const bool verified = integrity_ok && signature_ok && key_consistent && !signature.empty();

  Hints hs = hints::catalog::from_success_body_with(m, std::nullopt);
  if (!owner)
    hs.push_back(Hint::warn("OWNER_UNKNOWN", "could not determine the owner; pass an owner-qualified ref")
                     .with_cmd("varu-wiki pkg verify <owner>/" + name + "@" + version));
  if (!integrity_ok)
    hs.push_back(Hint::error("INTEGRITY_MISMATCH", "the downloaded tarball sha256 does not match the published integrity"));
  if (!signature.empty() && !signature_ok)
    hs.push_back(Hint::error("SIGNATURE_INVALID", "the Ed25519 signature did not verify against the pinned registry key"));
  // A missing signature is only a warning among the hints, yet it still makes verified false. An
  // archive with the right hash and no signature therefore shows ok for integrity and ends through
  // output::fail.
  if (signature.empty()) hs.push_back(Hint::warn("UNSIGNED", "this version carries no signature"));

  json data = json::object();
  data["package"] = owner.value_or("") + "/" + name;
  data["version"] = version;
  data["integrity"] = json{{"expected", expected}, {"computed", computed}, {"ok", integrity_ok}};
  data["signature"] = json{{"present", !signature.empty()},
                           {"ok", signature_ok},
                           {"signing_key_id", signing_key_id ? json(*signing_key_id) : json(nullptr)}};
  data["verified"] = verified;
  if (verified) {
    output::emit(data, hs);
    return;
  }
  output::fail(data, hs);
}

}  // namespace

// Returns nothing when no file was left out. The sizes are read from the files under root, so the
// hint describes the package directory and not the archive.
std::optional<Hint> media_excluded_hint(const fs::path& root, const std::vector<std::string>& excluded) {
  if (excluded.empty()) return std::nullopt;
  return Hint::info("MEDIA_EXCLUDED", "kept " + std::to_string(excluded.size()) + " page-asset media file(s) (" +
                                          std::to_string(local::media_kb(root, excluded)) +
                                          " KB) out of the tarball: " + core::fields::join(excluded, ", "))
      .with_action(
          "hero/screenshots/videos are page assets served from the page, not install payload; pass --include-media "
          "if a package genuinely needs one at runtime");
}

}  // namespace commands::pkg::publish

namespace commands::pkg::author {

// Copies the parsed options into PublishArgs without judging them; conflicts such as --private
// with --public are settled in run.
void publish(const cli::Matches& verb, client::ZidoClient& client) {
  publish::PublishArgs args;
  args.version = verb.value("version");
  args.org = verb.value("org");
  args.tag = verb.value("tag");
  args.skip_lint = verb.flag("skip_lint");
  args.allow_fork = verb.flag("allow_fork");
  args.allow_secret = verb.flag("allow_secret");
  args.private_ = verb.flag("private");
  args.public_ = verb.flag("public");
  args.include_media = verb.flag("include_media");
  publish::run(args, client);
}

void verify(const cli::Matches& verb, client::ZidoClient& client) { publish::verify(verb.required("reference"), client); }

}  // namespace commands::pkg::author
