// `release download` and `release verify`: one walk over a version's assets
// that fetches each selected one, hashing it as it streams in, and either
// keeps it under the output directory (download) or only reports (verify).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/common.hpp"
#include "commands/release/platform.hpp"
#include "commands/release/release.hpp"
#include "commands/repo/fetch_into.hpp"
#include "core/fsutil.hpp"
#include "core/integrity.hpp"
#include "core/segment.hpp"
#include "core/staged_file.hpp"
#include "hints/catalog.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::release {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using client::HttpMethod;
namespace common = commands::common;

namespace {

// An asset without a published digest never matches.
bool digest_matches(const std::string& expected, const std::string& computed) {
  using core::integrity::without_sha256_prefix;
  return !expected.empty() && without_sha256_prefix(computed) == without_sha256_prefix(expected);
}

// The asset's file name comes from the registry: only its last component is
// used, and one that still names no plain file is refused.
std::string local_name(const std::string& filename) {
  auto slash = filename.rfind('/');
  std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
  if (core::segment::problem(name))
    throw zido::Error("refusing release asset file name '" + filename +
                      "': it names no file inside the output directory");
  return name;
}

struct Fetched {
  std::uint16_t status = 0;
  std::string integrity;  // "sha256-" + hex of the body
};

// Streams one asset through the hasher and, when `file` is given, into it.
Fetched fetch(client::ZidoClient& client, const std::string& url, core::fsutil::StagedFile* file) {
  core::integrity::Sha256 hasher;
  auto hash = [&](const char* data, std::size_t len) { hasher.update(data, len); };
  Fetched result;
  if (file) {
    result.status = repo::fetch_into(client, url, *file, hash);
  } else {
    result.status = client.get_stream(url, [&](const char* data, std::size_t len) {
      hash(data, len);
      return true;
    });
  }
  result.integrity = "sha256-" + hasher.finish_hex();
  return result;
}

}  // namespace

void download(client::ZidoClient& client, const DownloadArgs& args) {
  const std::string seg = common::page_segment(args.reference);
  const std::string ver = common::segment("version", args.version);
  client::Answer listing = client.send_raw(HttpMethod::Get, "/api/packages/" + seg + "/" + ver + "/assets");
  if (!output::is_success(listing.status)) output::emit_error(listing.status, listing.body);

  json assets = json::array();
  if (listing.body.is_object() && listing.body.contains("assets") && listing.body["assets"].is_array())
    assets = listing.body["assets"];

  const fs::path out_dir = args.out_dir.empty() ? fs::path(".") : fs::path(args.out_dir);
  std::optional<std::string> platform_word;
  std::optional<std::string> arch_word;
  json records = json::array();
  bool all_ok = true;
  // The output directory, made at the first asset kept in it: one the run
  // made stays only when the run has kept an asset in it, and goes with all
  // it holds should the run fail.
  std::optional<repo::TargetDir> target;
  bool kept = false;
  bool mismatched = false;                // a digest that did not match
  std::vector<std::string> not_fetched;  // "name (HTTP status)" of each asset the registry did not give

  for (const json& asset : assets) {
    const json element = asset.is_object() ? asset : json::object();
    const std::string platform = core::fields::text(&element, "platform").value_or("any");
    const std::string arch = core::fields::text(&element, "arch").value_or("any");

    if (args.platform) {
      if (!platform_word) platform_word = normalize_platform(*args.platform);
      if (platform != *platform_word && platform != "any") continue;
    }
    if (args.arch) {
      // Typed forms are folded the way `upload` folds them (amd64 is x64).
      if (!arch_word) arch_word = normalize_arch(*args.arch);
      if (arch != *arch_word && arch != "universal" && arch != "any") continue;
    }

    const std::string filename = core::fields::text(&element, "filename").value_or("asset");
    const std::optional<std::string> url = core::fields::text(&element, "download_url");
    if (!url || url->empty()) continue;
    const std::string expected = core::fields::text(&element, "sha256").value_or("");

    json record = json::object();
    record["filename"] = filename;
    record["platform"] = platform;
    record["arch"] = arch;

    if (args.verify) {
      Fetched got = fetch(client, *url, nullptr);
      if (!output::is_success(got.status)) {
        record["ok"] = false;
        record["http_status"] = got.status;
        all_ok = false;
      } else {
        bool match = digest_matches(expected, got.integrity);
        all_ok = all_ok && match;
        mismatched = mismatched || !match;
        record["integrity_ok"] = match;
        record["expected"] = expected;
        record["computed"] = got.integrity;
      }
      records.push_back(std::move(record));
      continue;
    }

    const std::string name = local_name(filename);
    std::string shown_path;
    if (args.out_dir.empty()) {
      shown_path = name;
    } else {
      shown_path = args.out_dir + (args.out_dir.ends_with("/") ? "" : "/") + name;
    }

    if (!target) target.emplace(out_dir);
    // The bytes land in a temporary file beside the target and take its name
    // only once they are whole and their digest matches.
    core::fsutil::StagedFile file(out_dir / name);
    Fetched got = fetch(client, *url, &file);
    if (!output::is_success(got.status)) {
      file.discard();
      record["ok"] = false;
      record["http_status"] = got.status;
      all_ok = false;
      not_fetched.push_back(filename + " (HTTP " + std::to_string(got.status) + ")");
    } else {
      bool match = digest_matches(expected, got.integrity);
      mismatched = mismatched || !match;
      if (match) {
        file.commit();
        kept = true;
        record["path"] = shown_path;
      } else {
        file.discard();
        record["path"] = nullptr;
        all_ok = false;
      }
      record["integrity_ok"] = match;
    }
    records.push_back(std::move(record));
  }
  if (target && kept) target->keep();
  target.reset();

  if (records.empty()) {
    json data = json::object();
    data["reference"] = args.reference;
    data["version"] = args.version;
    hints::Hint hint = hints::Hint::warn("NO_ASSETS", "no matching release assets found");
    if (args.platform)
      hint.action = "no asset for platform '" + *args.platform + "'; try without --platform to see all";
    output::print_envelope("unavailable", data, {std::move(hint)}, false);
    return;
  }

  json data = json::object();
  data["reference"] = args.reference;
  data["version"] = args.version;
  data["assets"] = std::move(records);

  // One rule for both verbs: an asset that was selected but not fetched
  // whole and verified fails the command, with every asset's record. A
  // download says which of the two went wrong; verify reports either as a
  // failed verification.
  if (!all_ok) {
    hints::Hints failed;
    if (mismatched || args.verify)
      failed.push_back(hints::Hint::error("INTEGRITY_MISMATCH", "one or more assets failed sha256 verification"));
    if (!not_fetched.empty()) {
      const std::size_t n = not_fetched.size();
      failed.push_back(hints::Hint::error(
          "DOWNLOAD_FAILED", "could not download " + std::to_string(n) + " asset(s): " +
                                 core::fields::join(not_fetched, ", ", 10) +
                                 (n > 10 ? " (+" + std::to_string(n - 10) + " more)" : "")));
    }
    output::fail(data, std::move(failed));
  }
  output::emit(data, hints::catalog::from_success_body_with(listing.body, std::nullopt));
}

}  // namespace commands::release
