#include "commands/self_update.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>

#include "client/client.hpp"
#include "commands/common.hpp"
#include "constants.hpp"
#include "core/text.hpp"
#include "core/fsutil.hpp"
#include "core/integrity.hpp"
#include "core/platform.hpp"
#include "core/semver.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::self_update {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using client::HttpMethod;
using hints::Hint;

namespace {

constexpr const char* OS = "linux";
constexpr const char* ARCH = "x64";

// Run in a source checkout: builds the client and puts it over the copy found
// on PATH (or into /usr/local/bin when there is none).
constexpr const char* REBUILD_FROM_SOURCE =
    "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target varu-wiki -j && "
    "install -m 0755 build/varu-wiki \"$(command -v varu-wiki || echo /usr/local/bin/varu-wiki)\"";

fs::path running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw zido::os_error(ec.value()).context("could not locate the running binary");
  // A binary deleted or replaced since it started shows as "<path> (deleted)":
  // there is nothing left at that name to replace.
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) throw zido::os_error(errno).context("could not locate the running binary");
  return exe;
}

}  // namespace

void not_published(const std::string& platform) {
  output::print_envelope(
      "unavailable", json{{"page", CLIENT_PAGE}, {"platform", platform}},
      {Hint::warn("NOT_PUBLISHED_YET", "the CLI is not published to the wiki with release binaries yet")
           .with_action("install from source for now")
           .with_cmd(REBUILD_FROM_SOURCE)},
      false);
}

std::optional<std::string> release_version(const json& release) { return core::fields::text(&release, "version"); }

std::optional<std::string> highest_version(const json& release_list) {
  if (!release_list.is_object()) return std::nullopt;
  auto releases = release_list.find("releases");
  if (releases == release_list.end() || !releases->is_array()) return std::nullopt;
  std::optional<std::string> best;
  for (const json& release : *releases) {
    std::optional<std::string> version = release_version(release);
    if (!version) continue;
    // A later entry of equal precedence wins.
    if (!best || core::semver::cmp(*best, *version) != std::strong_ordering::greater) best = std::move(version);
  }
  return best;
}

fs::path replacement_path(const fs::path& exe) {
  fs::path out = exe;
  out.replace_extension("new");
  // An executable already named *.new would be its own sibling, and clearing
  // the sibling would delete it before its successor is complete.
  if (out == exe) out += ".new";
  return out;
}

void install_binary(const std::string& bytes, const fs::path& replacement, const fs::path& exe) {
  // The whole build reaches the disk as the sibling, removed if a signal
  // comes first, and is renamed over the executable (a link there is
  // replaced, not followed): a crash leaves the old build or the new one,
  // never half of one. A sibling a killed update left (or a link planted
  // under its name) is cleared, not written through. The new build is
  // executable for everyone, whatever the umask.
  zido::with_context("replacing " + exe.string(), [&] {
    core::fsutil::rewrite_file(exe, bytes, core::fsutil::AtPath::Replace, 0755, replacement);
  });
}

void run(client::ZidoClient& client) {
  const std::string platform = constants::PLATFORM;
  const std::string current = constants::VERSION;

  client::Answer releases = client.send_raw(HttpMethod::Get, std::string("/api/pages/") + CLIENT_PAGE + "/releases");
  if (releases.status == 404) return not_published(platform);
  output::require_success(releases.status, releases.body);

  std::optional<std::string> latest = highest_version(releases.body);
  if (!latest) return not_published(platform);

  if (core::semver::cmp(*latest, current) != std::strong_ordering::greater) {
    output::emit(json{{"current", current}, {"latest", *latest}, {"up_to_date", true}},
                 {Hint::info("UP_TO_DATE", "already on the latest version (" + current + ")")});
    return;
  }

  client::Answer assets = client.send_raw(
      HttpMethod::Get, std::string("/api/packages/") + CLIENT_PAGE + "/" + common::segment("version", *latest) + "/assets");
  if (!output::is_success(assets.status)) return not_published(platform);

  json list = assets.body.is_object() && assets.body.contains("assets") && assets.body["assets"].is_array()
                  ? assets.body["assets"]
                  : json::array();
  std::optional<json> asset = core::platform::resolve_asset(list, OS, ARCH);
  if (!asset) {
    output::print_envelope(
        "unavailable", json{{"current", current}, {"latest", *latest}, {"platform", platform}},
        {Hint::warn("NO_PLATFORM_BUILD",
                    "v" + *latest + " has no prebuilt binary for " + platform + " (" + OS + "/" + ARCH + ") yet")
             .with_action("build from source and contribute the binary back with `varu-wiki release upload`")
             .with_cmd(std::string("varu-wiki release upload ") + CLIENT_PAGE + " " + *latest +
                       " ./varu-wiki --platform " + OS + " --arch " + ARCH)},
        false);
    return;
  }

  std::optional<std::string> url = core::fields::text(&*asset, "download_url");
  if (!url) throw zido::Error("the " + platform + " asset of v" + *latest + " names no download link");
  // An unverifiable build never takes the place of the running executable.
  std::optional<std::string> published = core::fields::text(&*asset, "sha256");
  if (!published)
    throw zido::Error("the " + platform + " asset of v" + *latest +
                      " has no published SHA-256; refusing to install an unverified binary");

  client::BytesAnswer download = client.get_bytes(*url, client::MAX_FILE_BYTES);
  if (!output::is_success(download.status))
    throw zido::Error("download of the new binary returned HTTP " + std::to_string(download.status));

  std::string computed = core::integrity::sha256_bytes(download.bytes);
  using core::integrity::without_sha256_prefix;
  if (without_sha256_prefix(computed) != without_sha256_prefix(*published))
    throw zido::Error("integrity check failed for the downloaded binary: expected " + *published + ", got " + computed);

  fs::path exe = running_executable();
  install_binary(download.bytes, replacement_path(exe), exe);

  output::emit(json{{"updated", true},
                    {"from", current},
                    {"to", *latest},
                    {"platform", platform},
                    {"path", core::text::lossy_utf8(exe.string())}},
               {Hint::info("UPDATED", "updated " + current + " -> " + *latest)});
}

}  // namespace commands::self_update
