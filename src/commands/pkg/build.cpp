// `pkg build`: shows a version's build plan for this platform and, with
// --run, builds it here from source and vouches for the artifact's digest.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/common.hpp"
#include "commands/pkg/author.hpp"
#include "commands/pkg/install.hpp"
#include "constants.hpp"
#include "core/archive_safety.hpp"
#include "core/gnu_tar.hpp"
#include "core/process.hpp"
#include "core/build_artifact.hpp"
#include "core/fsutil.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::pkg::build {

namespace fs = std::filesystem;

namespace {

using client::HttpMethod;
using commands::common::page_segment;
using commands::common::parse_slug_spec;

// Thrown by execute_and_vouch when the source download answers 403. That status is tested ahead of
// the general HTTP failure, so the user reads this explanation and not a bare status number.
const char* const kSealed =
    "source is sealed: this package has source_visibility: private, so build-from-source is only available to its "
    "owner/org members. Install the published binary instead (varu-wiki pkg install <ref>), or ask the owner to "
    "build and vouch it.";

// Writes one progress line to standard error. Standard output is flushed first so that text
// already buffered there comes out before this line when both streams share a terminal.
void progress(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// A fresh build directory that nobody else can have prepared: mkdtemp picks
// an unused name, and the process id and version stay in it for people
// looking at /tmp. It is the builder's alone (mode 0700), so nobody else
// reaches the source that tar unpacks inside it, with the archive's owners
// and modes, before it is checked and made ordinary.
fs::path make_build_dir(const std::string& version) {
  // For process 4242 and version 1.2.0 the name starts with "varu-wiki-build-4242-1.2.0". The
  // version must be a single path component, which execute_and_vouch checks before calling this.
  return core::fsutil::make_unique_dir(core::fsutil::temp_dir(),
                                      "varu-wiki-build-" + std::to_string(::getpid()) + "-" + version);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  // The "e" opens the file close-on-exec, so a child process started meanwhile does not inherit
  // it. The "w" truncates a file that already exists.
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) throw zido::os_error(errno, "writing " + path.string());
  // Empty input skips fwrite and leaves n at 0, which equals the size, so an empty file counts as
  // written.
  size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  int err = n == bytes.size() ? 0 : errno;
  // fclose flushes what stdio still buffers, so a full disk may show up only here. An error
  // already taken from fwrite is kept, because it came first.
  if (std::fclose(f) != 0 && err == 0) err = errno;
  // A short write that left errno at 0 is reported as EIO, so it cannot pass as success.
  if (err != 0 || n != bytes.size()) throw zido::os_error(err ? err : EIO, "writing " + path.string());
}

}  // namespace

// Builds the hints for a plan whose status is "needs_build": a warning with the recipe, then, if
// the plan carries a vouched build, a note on where that one came from. The steps "./configure"
// and "make" are shown as "./configure && make"; a plan without steps gets a general instruction
// instead. run() appends its own hint after these.
hints::Hints needs_build_hints(const json& plan, const std::string& name, const std::string& version) {
  std::vector<std::string> steps = core::fields::strings(core::fields::get(plan, "recipe"));
  std::string joined = core::fields::join(steps, " && ");
  std::string action = joined.empty() ? "run the steps in `recipe` from the unpacked source, then vouch the artifact"
                                      : "in the unpacked source, run: " + joined;
  hints::Hints out;
  out.push_back(hints::Hint::warn("NEEDS_BUILD", "no prebuilt binary for this platform; " + name + "@" + version +
                                                     " declares a build recipe to run from source")
                    .with_action(action));
  const json* vouched = core::fields::get(plan, "vouched");
  if (vouched && !vouched->is_null()) {
    std::string builder = core::fields::text(vouched, "builder").value_or("someone");
    // Twelve characters are enough to recognise the digest in a message; a missing digest becomes
    // an empty string, not an error.
    std::string sha = core::fields::first_chars(core::fields::text(vouched, "sha256").value_or(""), 12);
    const json* single = core::fields::get(vouched, "single_vouch");
    // Only a JSON true counts. A string "true", a number or a missing key selects the plainer
    // message.
    bool single_vouch = single && single->is_boolean() && single->get<bool>();
    std::string message = single_vouch ? "a single-vouch build exists (by " + builder + ", sha " + sha +
                                             "): promoted on one build, no cross-builder consensus"
                                       : "a vouched build exists (by " + builder + ", sha " + sha + ")";
    out.push_back(hints::Hint::info("BUILD_PROVENANCE", message));
  }
  return out;
}

// Unpacks the archive into dest, which must already exist because tar changes into it. The caller
// checks the archive before this call and the unpacked tree after it, and removes dest when either
// the unpacking or the later check throws. Both handlers add context by reference and rethrow with
// a bare throw, so the exception keeps its own type.
void extract_tgz(const fs::path& archive, const fs::path& dest) {
  constexpr const char* kFailed = "extracting source tarball failed";
  int status = 0;
  try {
    status = core::gnu_tar::run({"xzf", archive.string(), "-C", dest.string()}).status;
  } catch (core::gnu_tar::Failed& e) {
    // tar ran and ended badly, for want of what the machine could not give
    // (a signal, no fork for its decompressor): the extraction failed, and
    // the want stays beneath as its cause, still the machine's.
    e.context(kFailed);
    throw;
  } catch (zido::Error& e) {
    e.context("spawning tar to extract source");
    throw;
  }
  // The exit status means something only when tar exited by itself, so WIFEXITED is tested first.
  // Death by a signal counts as failure too.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) throw zido::Error(kFailed);
}

// Finds the declared output on disk after the recipe has run. It looks under the source root
// first, then inside the sole top-level directory, as many tarballs wrap their content in one:
// "dist/app" may be found as src/tool-1.0/dist/app. The existence test follows symbolic links, so
// the caller must still pass the result to check_artifact_inside.
fs::path resolve_output(const fs::path& src_root, const std::string& output) {
  std::error_code ec;
  // "." is the source root itself, named without a trailing dot.
  fs::path first = output == "." ? src_root : src_root / output;
  if (fs::exists(first, ec)) return first;

  std::vector<fs::path> dirs;
  int unread = 0;
  for (const std::string& name : core::fsutil::list_dir(src_root, &unread)) {
    std::error_code dec;
    if (fs::is_directory(src_root / name, dec)) dirs.push_back(src_root / name);
  }
  // With two or more directories the choice would be a guess, so the search ends in the error
  // below. Plain files beside a single directory do not matter.
  if (dirs.size() == 1) {
    fs::path second = output == "." ? dirs.front() : dirs.front() / output;
    if (fs::exists(second, ec)) return second;
  }
  throw zido::Error("build finished but the declared output '" + output + "' was not found under " +
                    src_root.string());
}

// Judges the declared path by its text alone, so it can run before anything is downloaded. Links
// that lead elsewhere can only be seen once the tree exists, and check_artifact_inside deals with
// those.
void check_declared_output(const std::string& output) {
  fs::path p(output);
  // A NUL byte is refused because system calls would end the path there and act on a shorter name
  // than the one checked.
  bool escapes = p.is_absolute() || output.find('\0') != std::string::npos;
  // Walk the parts: a ".." that climbs above the start leaves the tree.
  int depth = 0;
  for (const auto& part : p) {
    if (escapes) break;
    if (part == "..") {
      // For "a/../../b" the depth goes 1, 0, -1 and the path is refused; "a/../b" goes 1, 0, 1 and
      // passes. The test is made at each step, since a later part could raise a negative depth
      // back to zero.
      if (--depth < 0) escapes = true;
    } else if (part != "." && !part.empty()) {
      // A "." or the empty part that a trailing slash leaves does not descend, so it must not earn
      // credit for a later "..".
      ++depth;
    }
  }
  if (escapes)
    throw zido::Error("refusing build output '" + output +
                      "': it must be a relative path inside the unpacked source (no absolute path, no '..' above it)");
}

// Compares the fully resolved paths, so a symbolic link in the source or one made by the recipe
// cannot point the digest at a file outside the tree. It has to run after the recipe and before
// the digest.
void check_artifact_inside(const fs::path& src_root, const fs::path& artifact) {
  std::error_code ec;
  // The root is resolved as well: if the temporary directory is itself reached through a link, a
  // resolved artifact would never match the unresolved root.
  fs::path root = fs::canonical(src_root, ec);
  core::fsutil::throw_if_out_of_memory(ec);
  if (ec) throw zido::os_error(ec.value(), "resolving " + src_root.string());
  fs::path real = fs::canonical(artifact, ec);
  core::fsutil::throw_if_out_of_memory(ec);
  if (ec) throw zido::os_error(ec.value(), "resolving " + artifact.string());
  if (!core::fsutil::is_within(real, root))
    throw zido::Error("refusing build output '" + artifact.string() + "': it resolves to " + real.string() +
                      ", outside the unpacked source " + root.string());
}

// A host build is only evidence for the host's own platform: the platform a
// vouch would name, whether typed or the plan's, must be this machine's.
void check_run_platform(const std::optional<std::string>& platform, bool typed) {
  if (!platform) return;
  // Case is ignored, so "Linux" passes like "linux". The generic name "linux" is accepted beside
  // this machine's exact platform.
  std::string p = core::text::ascii_lower(*platform);
  if (p == constants::PLATFORM || p == "linux") return;
  throw zido::Error("refusing --run for platform '" + *platform + "': this machine builds for " +
                    constants::PLATFORM +
                    ", and its artifact must not be vouched for another platform. Run the build on a '" + *platform +
                    "' machine" + (typed ? ", or drop --platform." : "."));
}

// Carries out a "needs_build" plan: fetch, unpack, run the recipe, digest the output, post the
// vouch, print the result. The plan's fields, platform, output path and version are checked first,
// so a bad plan fails before a directory is made or a byte fetched. After success the source tree
// stays on disk, and the result names it.
void execute_and_vouch(client::ZidoClient& client, const json& plan, const std::string& version) {
  const json* source = core::fields::get(plan, "source");
  auto tarball = core::fields::text(source, "tarball");
  if (!tarball) throw zido::Error("build plan is missing source.tarball");
  std::vector<std::string> steps = core::fields::strings(core::fields::get(plan, "recipe"));
  // A plan without "output" means the source root itself is the artifact.
  std::string output = core::fields::text(&plan, "output").value_or(".");
  auto vouch_url = core::fields::text(&plan, "vouch_url");
  if (!vouch_url) throw zido::Error("build plan is missing vouch_url");
  std::string platform = core::fields::text(&plan, "platform").value_or(constants::PLATFORM);
  if (steps.empty()) throw zido::Error("build plan declares no recipe steps");
  // The plan's platform is tested here although run() has tested the typed one, because this is
  // the value the vouch will name.
  check_run_platform(platform, false);
  check_declared_output(output);
  // The version names the build directory; one from the registry must stay
  // one plain path component.
  core::state::check_component(version, "version");
  // Asked before anything is downloaded or made: without GNU tar the source
  // could not be unpacked.
  core::gnu_tar::require();

  fs::path build_dir = make_build_dir(version);
  fs::path src = build_dir / "src";
  core::fsutil::create_dirs(src);

  progress("build: fetching source " + *tarball);
  client::BytesAnswer got = client.get_bytes(*tarball, client::MAX_FILE_BYTES);
  if (got.status == 403) throw zido::Error(kSealed);
  if (!output::is_success(got.status))
    throw zido::Error("downloading source " + *tarball + " returned HTTP " + std::to_string(got.status));
  fs::path archive = build_dir / "source.tgz";
  write_bytes(archive, got.bytes);

  // The archive is checked before tar reads it, and the tree again after unpacking. The recipe
  // must not start until both have passed.
  core::archive_safety::assert_safe_archive(archive);
  try {
    extract_tgz(archive, src);
    // The source is never installed: a hard link inside it may stay.
    core::archive_safety::check_unpacked_tree(src, core::archive_safety::HardLinks::Allow);
  } catch (const zido::Error&) {
    // A tree that failed to unpack or failed its check is removed, so it is not left behind
    // looking like usable source.
    core::fsutil::remove_tree_quietly(src);
    throw;
  }

  progress("build: running recipe in " + src.string() + " ...");
  for (const std::string& step : steps) {
    progress("  $ " + step);
    int status = 0;
    try {
      core::process::Options options;
      options.cwd = src;
      // Each step gets a new shell started in src, so a cd or an export in one step is gone in the
      // next. Steps that depend on such state must be one string.
      status = core::process::run({"sh", "-c", step}, options).status;
    } catch (zido::Error& e) {
      e.context("spawning recipe step: " + step);
      throw;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    // A step that exits with 2 is reported as "(2)"; one killed by a signal has no exit code and
    // is reported as "(-1)". A command the shell cannot find is an exit with 127, not a spawning
    // error.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    throw zido::Error("recipe step failed (" + std::to_string(code) + "): " + step);
  }

  fs::path artifact = resolve_output(src, output);
  check_artifact_inside(src, artifact);
  core::build_artifact::ArtifactDigest digest = core::build_artifact::canonical_digest(artifact);

  json body = json::object();
  body["platform"] = platform;
  body["sha256"] = digest.digest;
  body["bytes"] = digest.size;
  client::Answer answer = client.send_raw(HttpMethod::Post, *vouch_url, body);
  output::require_success(answer.status, answer.body);

  hints::Hints out;
  const json* promoted = core::fields::get(answer.body, "promoted");
  // The hints depend on "promoted" being a boolean. Without it the result is still printed, just
  // with no hint.
  if (promoted && promoted->is_boolean()) {
    const json* matches = core::fields::get(answer.body, "matches");
    if (promoted->get<bool>()) {
      out.push_back(hints::Hint::info(
          "BUILD_VOUCHED", "your build is the canonical artifact for this version + platform (first vouch, N=1)"));
    } else if (matches && matches->is_boolean() && !matches->get<bool>()) {
      out.push_back(
          hints::Hint::warn("BUILD_MISMATCH",
                            "your artifact hash differs from the already-promoted build for this version + platform")
              .with_action(
                  "a different build is canonical; check your toolchain/recipe, or the canonical build may be wrong"));
    } else {
      out.push_back(hints::Hint::info(
          "BUILD_VOUCHED", "vouch recorded; an artifact was already promoted for this version + platform"));
    }
  }

  json data = json::object();
  data["vouched"] = body;
  data["build_dir"] = src.string();
  data["output"] = artifact.string();
  data["response"] = answer.body;
  output::emit(data, out);
}

// Resolves the reference to a version, fetches its build plan and acts on the plan's status.
// Without run_it the plan is only printed with advice. With it, "ready" returns without building,
// "needs_build" builds and vouches, and anything else is an error.
void run(client::ZidoClient& client, const std::string& reference, const std::optional<std::string>& platform,
         bool run_it) {
  auto spec = parse_slug_spec(reference);
  std::string seg = page_segment(spec.slug);

  std::string version = spec.spec;
  if (spec.spec == "latest") {
    client::Answer manifest = client.send_raw(HttpMethod::Get, "/api/packages/" + seg + "/manifest");
    output::require_success(manifest.status, manifest.body);
    // "latest" is exchanged for the manifest's version so that the plan, the messages and the
    // build directory name a concrete one; a manifest without a version leaves "latest" standing.
    version = core::fields::text(&manifest.body, "version").value_or("latest");
  }

  const std::string path = "/api/packages/" + seg + "/" + commands::common::segment("version", version) +
                           "/build-plan" + commands::common::build_query({{"platform", platform}});
  client::Answer answer = client.send_raw(HttpMethod::Get, path);
  output::require_success(answer.status, answer.body);
  const json& plan = answer.body;
  // A missing status becomes an empty string, which matches no case: the plan is printed without
  // hints, or, with --run, refused at the end.
  std::string status = core::fields::text(&plan, "status").value_or("");

  const std::string install_cmd = "varu-wiki pkg install " + spec.slug;
  if (!run_it) {
    hints::Hints out;
    if (status == "ready") {
      out.push_back(
          hints::Hint::info("BUILD_READY", "a prebuilt asset already exists for this platform; no build needed")
              .with_cmd(install_cmd));
    } else if (status == "no_build") {
      out.push_back(
          hints::Hint::warn("NO_BUILD", "no prebuilt asset for this platform and no build recipe is declared")
              .with_action("ask the maintainer to add a build recipe or publish a per-platform release asset"));
    } else if (status == "needs_build") {
      out = needs_build_hints(plan, spec.slug, version);
      out.push_back(hints::Hint::info("BUILD_RUN", "build it here and vouch the artifact")
                        .with_cmd("varu-wiki pkg build " + spec.slug + " --run"));
    }
    output::emit(plan, out);
    return;
  }

  if (status == "ready") {
    output::emit(plan, {hints::Hint::info("BUILD_READY",
                                          "a prebuilt asset already exists for this platform; nothing to build")
                            .with_cmd(install_cmd)});
    return;
  }
  if (status == "needs_build") {
    // Only a build is refused for another platform: a "ready" or "no_build"
    // plan answers the same whichever platform it was asked for.
    check_run_platform(platform, true);
    return execute_and_vouch(client, plan, version);
  }
  throw zido::Error("nothing to build: this version has no build recipe for this platform");
}

}  // namespace commands::pkg::build

namespace commands::pkg::author {

// Hands the parsed arguments to build::run. The name before "::" is looked up among namespaces and
// types only, so it finds the build namespace although this function has the same name.
void build(const cli::Matches& verb, client::ZidoClient& client) {
  build::run(client, verb.required("reference"), verb.value("platform"), verb.flag("run"));
}

}  // namespace commands::pkg::author
