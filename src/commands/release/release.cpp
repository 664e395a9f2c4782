// The `release` command tree and its verbs. Releases are created, listed,
// shown and edited under /api/pages/; assets, notes, platform tags and
// deletion live under /api/packages/.
#include "commands/release/release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "commands/common.hpp"
#include "commands/release/platform.hpp"
#include "commands/rest.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::release {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using client::HttpMethod;
namespace common = commands::common;

namespace {

// These two give the URL form of the arguments; messages and pending data use the typed text from
// m.required instead.
std::string seg_of(const cli::Matches& m) { return common::page_segment(m.required("reference")); }
std::string ver_of(const cli::Matches& m) { return common::segment("version", m.required("version")); }

// The whole file as text; failures and content that is not UTF-8 come back
// as the system's message under `name` (alone when it is empty).
std::string read_text_file(const std::string& path, const std::string& name) {
  std::string text = core::fsutil::read_user_file(path, name);
  // By default nlohmann::json throws when it serializes a string that is not UTF-8, so the text is
  // checked here, where the error can still name the file.
  if (!core::text::is_valid_utf8(text)) {
    zido::Error e("stream did not contain valid UTF-8");
    if (!name.empty()) e.context(name);
    throw e;
  }
  return text;
}

// The verbs that amount to one request, each described by its method, path and, where needed, body
// and checks. run hands the table to rest::run after it has tried upload, download and verify,
// which need code of their own. The lambdas capture nothing and read their arguments from the
// matches they are given, so one static table serves each call.
const std::vector<rest::Verb>& plain_verbs() {
  static const std::vector<rest::Verb> table = {
      {.name = "create",
       .method = HttpMethod::Post,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/releases"; },
       .body =
           [](const cli::Matches& m) -> std::optional<json> {
             json body = json::object();
             body["version"] = m.required("version");
             // An option that was not typed leaves its key out of the body, rather than sending
             // null or an empty string.
             if (auto v = m.value("title")) body["title"] = *v;
             if (auto v = m.value("changelog")) body["changelog"] = *v;
             if (auto v = m.value("binary_path")) body["binary_path"] = *v;
             return body;
           }},
      {.name = "list",
       .method = HttpMethod::Get,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/releases"; }},
      {.name = "view",
       .method = HttpMethod::Get,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/releases/" + ver_of(m); }},
      {.name = "assets",
       .method = HttpMethod::Get,
       .path = [](const cli::Matches& m) { return "/api/packages/" + seg_of(m) + "/" + ver_of(m) + "/assets"; }},
      {.name = "notes",
       .method = HttpMethod::Put,
       .path = [](const cli::Matches& m) { return "/api/packages/" + seg_of(m) + "/" + ver_of(m) + "/notes"; },
       .body =
           [](const cli::Matches& m) -> std::optional<json> {
             json body = json::object();
             // --file wins when both options are given. The else branch dereferences the message
             // unchecked and so depends on validate below, which refuses a call that has neither.
             if (auto file = m.value("file")) {
               body["notes"] = read_text_file(*file, "reading " + *file);
             } else {
               body["notes"] = *m.value("message");
             }
             return body;
           },
       .validate =
           [](const cli::Matches& m) {
             if (!m.value("file") && !m.value("message"))
               throw zido::Error("provide --message \"...\" or --file notes.md");
           }},
      {.name = "platform",
       .method = HttpMethod::Put,
       .path = [](const cli::Matches& m) { return "/api/packages/" + seg_of(m) + "/" + ver_of(m) + "/platform"; },
       .body =
           [](const cli::Matches& m) -> std::optional<json> {
             json body = json::object();
             // normalize_platform throws on a word with an arch part, so "linux-x64" cannot be
             // used for either tag; "darwin" is sent as "macos".
             body["platform"] = normalize_platform(m.required("platform"));
             body["from"] = normalize_platform(m.value_or("from", "any"));
             return body;
           },
       .validate =
           [](const cli::Matches& m) {
             // Called only for the exception a bad word raises; the results are dropped and body
             // works them out again. The "any" fallback must stay the same in both places, or the
             // value checked would differ from the value sent.
             normalize_platform(m.required("platform"));
             normalize_platform(m.value_or("from", "any"));
           }},
      {.name = "edit",
       .method = HttpMethod::Patch,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/releases/" + ver_of(m); },
       .body =
           [](const cli::Matches& m) -> std::optional<json> {
             json body = json::object();
             if (auto title = m.value("title")) body["title"] = *title;
             if (auto file = m.value("changelog_file")) {
               body["changelog"] = read_text_file(*file, "");
             } else if (auto changelog = m.value("changelog")) {
               body["changelog"] = *changelog;
             }
             return body;
           },
       .pending =
           [](const cli::Matches& m) {
             // The typed reference and version are echoed in the data and repeated in the
             // suggested command, so the user has only the notes text to fill in.
             json data = json::object();
             data["reference"] = m.required("reference");
             data["version"] = m.required("version");
             return output::Pending{
                 .data = data,
                 .message = "general release-edit (PATCH /api/pages/:owner/:slug/releases/:version) is not live on "
                            "this registry yet",
                 .action = "edit the changelog with `release notes` or re-tag platform with `release platform`",
                 .cmd = "varu-wiki release notes " + m.required("reference") + " " + m.required("version") +
                        " -m \"...\""};
           },
       .pending_405 = rest::Pending405::WithoutCode,
       .validate =
           [](const cli::Matches& m) {
             // Without this check, a call with none of the three options would produce an empty
             // JSON object as its body.
             if (!m.value("title") && !m.value("changelog") && !m.value("changelog_file"))
               throw zido::Error("nothing to edit: pass --title and/or --changelog/--changelog-file");
           }},
      {.name = "delete-asset",
       .method = HttpMethod::Delete,
       .path =
           [](const cli::Matches& m) {
             // The file name goes through the same segment helper as the version, with its own
             // label for messages.
             return "/api/packages/" + seg_of(m) + "/" + ver_of(m) + "/assets/" +
                    common::segment("filename", m.required("filename"));
           },
       .pending =
           [](const cli::Matches& m) {
             json data = json::object();
             data["reference"] = m.required("reference");
             data["version"] = m.required("version");
             data["filename"] = m.required("filename");
             return output::Pending{
                 .data = data,
                 .message = "deleting a single release asset has no server endpoint yet",
                 .action = "re-upload the version's assets, or remove the whole release, until DELETE "
                           ".../assets/:file ships",
                 .cmd = std::nullopt};
           },
       .pending_405 = rest::Pending405::Any},
      {.name = "delete",
       .method = HttpMethod::Delete,
       .path =
           [](const cli::Matches& m) {
             // The query is added only for --force; a plain delete sends no force parameter at
             // all.
             std::string path = "/api/packages/" + seg_of(m) + "/releases/" + ver_of(m);
             if (m.flag("force")) path += "?force=true";
             return path;
           },
       .validate =
           [](const cli::Matches& m) {
             // --force does not stand in for --confirm: a call with --force alone is still refused
             // here.
             if (!m.flag("confirm"))
               throw zido::Error("refusing to delete release " + m.required("version") +
                                 ": this unpublishes the whole version (every platform's tarball + assets + tag) "
                                 "and re-points 'latest'. Re-run with --confirm.");
           }},
  };
  return table;
}

// `finish` for the upload: the verb's own hints first, then the answer's.
// An arch hint of the registry's own replaces the local ARCH_UNSET.
void finish_with(std::uint16_t status, const json& body, hints::Hints own) {
  // Everything below treats the answer as a success, so it depends on emit_error not returning.
  if (!output::is_success(status)) output::emit_error(status, body);
  hints::Hints carried = hints::catalog::from_success_body_with(body, std::nullopt);
  // Any code that starts with "ARCH_" counts, not just ARCH_UNSET. The local hint must be erased
  // before the carried ones are appended, because afterwards the same erase would also remove an
  // ARCH_UNSET sent by the registry.
  bool registry_speaks_arch = false;
  for (const hints::Hint& h : carried) registry_speaks_arch = registry_speaks_arch || h.code.starts_with("ARCH_");
  if (registry_speaks_arch) std::erase_if(own, [](const hints::Hint& h) { return h.code == "ARCH_UNSET"; });
  for (hints::Hint& h : carried) own.push_back(std::move(h));
  output::emit(body, std::move(own));
}

// Builds one multipart form, with the platform and arch text parts first and the files after them,
// sends it in a single POST and leaves the reporting to finish_with. The hints are put together
// before the status is looked at; finish_with shows them only for a 2xx answer.
void upload(const cli::Matches& m, client::ZidoClient& client) {
  const std::string seg = seg_of(m);
  const std::string ver = ver_of(m);
  client::MultipartForm form;

  // Platform and arch are settled before any file is looked at.
  std::optional<std::string> platform;
  // Kept apart from `arch` so that an arch typed inside --platform can be compared with --arch
  // below.
  std::optional<std::string> platform_arch;
  std::optional<std::string> arch;
  if (auto typed = m.value("platform")) {
    // "linux-amd64" gives os "linux" and os_arch "x64"; plain "linux" leaves os_arch unset.
    auto [os, os_arch] = split_platform(*typed);
    platform = os;
    platform_arch = os_arch;
    form.add(client::Part::text("platform", os));
  }
  if (auto typed = m.value("arch")) {
    std::string word = normalize_arch(*typed);
    // Both words are already folded, so --platform linux-amd64 with --arch x86_64 agree on x64.
    // "any" is compared like the other words: linux-any with --arch x64 is a conflict.
    if (platform_arch && word != *platform_arch)
      throw zido::Error("conflicting arch: --platform says '" + *platform_arch + "' but --arch says '" + word +
                        "' -- pass one or make them agree");
    arch = word;
  } else if (platform_arch) {
    arch = platform_arch;
  }
  // With no arch from either option the part is left out instead of being sent as "any"; the hint
  // code further down tests the same unset value.
  if (arch) form.add(client::Part::text("arch", *arch));

  // Files are streamed from disk while the request is sent; each is opened
  // here (a pipe is drained into a temporary file, so it goes out whole) so
  // that an unreadable one stops the upload before anything goes out.
  // An asset is known by its file name alone, so two different files with
  // one name would leave only one of them on the registry.
  std::map<std::string, std::string> by_name;
  // Counts the files put into the form; skipped paths and repeats of the same file do not raise
  // it.
  std::size_t added = 0;
  for (const std::string& path : m.all("files")) {
    std::error_code ec;
    // The error_code overload does not throw, so a path that does not exist yields a status that
    // is neither a file nor a pipe and is skipped below. Symbolic links are followed, so a link to
    // a regular file is accepted.
    const fs::file_status status = fs::status(path, ec);
    // Pipes are let through so that shell process substitution can supply an asset. Directories
    // and devices are reported on stderr, and the loop goes on with the remaining paths.
    if (!fs::is_regular_file(status) && !fs::is_fifo(status)) {
      std::string line = "skip (not a file): " + path + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      continue;
    }
    // Only the last path component is kept, so dist/app.zip is sent as app.zip. The map is keyed
    // by the converted name, which makes the clash test compare exactly the names that go into the
    // form.
    std::string name = core::text::lossy_utf8(fs::path(path).filename().native());
    // emplace leaves an existing entry alone, so `seen` then points at the first path that had
    // this name.
    auto [seen, fresh] = by_name.emplace(name, path);
    if (!fresh) {
      // The same file given twice, such as app.zip and ./app.zip, is sent once. Two different
      // files, such as linux/app.zip and mac/app.zip, throw. If the comparison itself fails,
      // equivalent returns false and the upload stops as for different files.
      if (fs::equivalent(seen->second, path, ec)) continue;
      throw zido::Error("two files would be uploaded as the same asset '" + name + "': " + seen->second + " and " +
                        path);
    }
    auto source = std::make_shared<core::fsutil::InputFile>(path);
    source->park();  // one descriptor at a time while the form goes out
    form.add(client::Part::file("files", name, std::move(source)));
    ++added;
  }
  // Reached with nothing added when every path was skipped, in which case no request is sent.
  if (added == 0) throw zido::Error("no files uploaded (none of the given paths were files)");

  client::Answer answer = client.post_multipart("/api/packages/" + seg + "/" + ver + "/assets", form);

  hints::Hints own;
  // The tag named here is the one typed on the command line, or "any" when --platform was not
  // given; it is not read from the answer.
  own.push_back(hints::Hint::info(
      "RELEASE_ASSET_MODEL",
      "uploaded a downloadable asset tagged '" + platform.value_or("any") +
          "'. Release assets are anonymously downloadable but are NOT pulled into `pkg install` (install fetches "
          "only the consumer-platform package: manifest + scripts + bundled skills). Tag each binary's platform so "
          "e.g. a windows installer is never dragged onto a linux install."));
  // An arch typed as "any" also sets `arch`, so a deliberate --arch any gets no warning. The shape
  // of the answer is checked step by step, because operator[] with a string key throws on a JSON
  // value that is neither an object nor null.
  if (!arch && answer.body.is_object() && answer.body.contains("assets") && answer.body["assets"].is_array()) {
    std::vector<std::string> unset;
    for (const json& asset : answer.body["assets"]) {
      if (!asset.is_object()) continue;
      // A missing arch, or one that is not a string, counts as "any". contains has to come first:
      // `asset` is const, and operator[] on a const object must not be given an absent key. So
      // {"filename": "a.bin"} is listed, while the same asset with "arch": "x64" is not.
      bool arch_any = !asset.contains("arch") || !asset["arch"].is_string() || asset["arch"] == "any";
      if (arch_any && asset.contains("filename") && asset["filename"].is_string())
        unset.push_back(asset["filename"].get<std::string>());
    }
    if (!unset.empty()) {
      std::string names;
      // The separator goes before each name but the first: "a.bin" and "b.bin" give "a.bin,
      // b.bin".
      for (std::size_t i = 0; i < unset.size(); ++i) names += (i ? ", " : "") + unset[i];
      own.push_back(
          hints::Hint::warn("ARCH_UNSET",
                            "stored with arch 'any': " + names +
                                " -- no --arch was given and the filename carried no arch, so the asset makes no "
                                "arch claim")
              .with_action("if it is a compiled binary, tag it: --arch x64 | arm64 | universal (raw uname -m is "
                           "folded). An 'any' binary is served to every arch, so an arm64 host can be handed the "
                           "x64 build. If it genuinely is arch-agnostic (a script), 'any' is correct -- ignore "
                           "this."));
    }
  }
  finish_with(answer.status, answer.body, std::move(own));
}

// Turns the matches of either verb into the arguments of the shared asset walk. `verify` declares
// no "out" option and writes no files, so its directory is left empty. For `download` the default
// "." shows in the reported path as "./app.zip", and --out dist gives "dist/app.zip".
DownloadArgs download_args(const cli::Matches& m, bool verify) {
  DownloadArgs args;
  args.reference = m.required("reference");
  args.version = m.required("version");
  args.platform = m.value("platform");
  args.arch = m.value("arch");
  args.out_dir = verify ? std::string() : m.value_or("out", ".");
  args.verify = verify;
  return args;
}

}  // namespace

// Declares the verbs and their arguments. The ids used here, such as "binary_path" for
// --binary-path, are the keys that plain_verbs, upload and download_args look up, and the verb
// names must match those in run and in the table, so a rename has to be made on both sides.
cli::Command command() {
  cli::Command release;
  release.name = "release";
  release.about = "Releases and downloadable assets";
  release.subcommand_required = true;

  // Starts a verb with the arguments they share. Positionals added later come after these, which
  // gives `release upload REFERENCE VERSION FILES`.
  auto base = [](std::string name, std::string about, bool with_version = true) {
    cli::Command c = cli::verb(std::move(name), std::move(about));
    c.arg(cli::positional("reference", "REFERENCE"));
    if (with_version) c.arg(cli::positional("version", "VERSION"));
    return c;
  };
  const std::string arch_filter_help = "Only assets for this CPU arch: x64 | arm64 | universal | any";

  release.sub(base("create", "Create a release for a page [gh release create]")
                  .arg(cli::option("title", "title", "TITLE"))
                  .arg(cli::option("changelog", "changelog", "CHANGELOG"))
                  .arg(cli::option("binary_path", "binary-path", "BINARY_PATH",
                                   "A committed repo-relative file to attach as the release binary")));

  cli::Arg files = cli::positional("files", "FILES");
  // Lets the argument take several paths, which upload reads back with m.all.
  files.many = true;
  release.sub(base("upload", "Upload per-platform downloadable asset(s) [gh release upload]")
                  .arg(files)
                  .arg(cli::option("platform", "platform", "PLATFORM"))
                  .arg(cli::option("arch", "arch", "ARCH",
                                   "CPU arch: x64 | arm64 | universal | any (raw uname -m is folded server-side; "
                                   "omitted -> guessed from the filename)")));

  cli::Arg out = cli::option("out", "out", "OUT");
  // The same directory that download_args falls back to; the two should change together.
  out.default_value = ".";
  release.sub(base("download", "Download release asset(s) [gh release download]")
                  .arg(cli::option("platform", "platform", "PLATFORM"))
                  .arg(cli::option("arch", "arch", "ARCH", arch_filter_help))
                  .arg(out));

  // Listing covers the whole page, so this verb takes no version and its path in the table has
  // none.
  release.sub(base("list", "List releases [gh release list]", false));
  release.sub(base("view", "View a release [gh release view]"));
  release.sub(base("assets", "List a version's downloadable assets"));

  cli::Arg message = cli::option("message", "message", "MESSAGE");
  // The command suggested by the pending answer of `edit` uses this -m form.
  message.short_name = 'm';
  release.sub(base("notes", "Set release notes / changelog").arg(message).arg(cli::option("file", "file", "FILE")));

  cli::Arg from = cli::option("from", "from", "FROM");
  // Matches the "any" that the table's body and validate fall back to when --from is absent.
  from.default_value = "any";
  release.sub(base("platform", "Re-tag an asset's platform").arg(cli::positional("platform", "PLATFORM")).arg(from));

  release.sub(base("verify", "Verify a version's assets against their published sha256")
                  .arg(cli::option("platform", "platform", "PLATFORM"))
                  .arg(cli::option("arch", "arch", "ARCH", arch_filter_help)));

  // A path may hold any bytes, but an empty one names nothing.
  cli::Arg changelog_file = cli::option("changelog_file", "changelog-file", "CHANGELOG_FILE",
                                        "Read the changelog from a file (overrides --changelog)");
  // The check returns the error text, and an empty string accepts the value.
  changelog_file.check = [](const std::string& value) {
    return value.empty() ? std::string("a value is required") : std::string();
  };
  release.sub(base("edit", "Edit a release's title/changelog")
                  .arg(cli::option("title", "title", "TITLE"))
                  .arg(cli::option("changelog", "changelog", "CHANGELOG"))
                  .arg(changelog_file));

  release.sub(base("delete-asset", "Delete a single asset (server endpoint pending)")
                  .arg(cli::positional("filename", "FILENAME")));

  // --confirm is an ordinary flag to the parser. The table's validate step enforces it, so that
  // the refusal can spell out what the deletion would remove.
  release.sub(base("delete",
                   "Delete a whole release: every platform's tarball + assets + tag (requires --confirm) [gh release "
                   "delete]")
                  .arg(cli::flag("confirm", "confirm"))
                  .arg(cli::flag("force", "force", "Unpublish even if other packages depend on this version (breaks them)")));
  return release;
}

// The verbs with code of their own are matched first, and other names go to the table. A false
// from rest::run is taken to mean that the table has no such verb.
void run(const cli::Matches& matches, client::ZidoClient& client) {
  const cli::Matches& v = matches.verb();
  const std::string& name = v.name;
  if (name == "upload") {
    upload(v, client);
  } else if (name == "download") {
    download(client, download_args(v, false));
  } else if (name == "verify") {
    // The same walk as `download`, with the flag that makes it hash and report without keeping
    // anything.
    download(client, download_args(v, true));
  } else if (!rest::run(plain_verbs(), v, client)) {
    cli::unrecognized_subcommand(name);
  }
}

// Tells whether args[i] carries the path given to `release edit --changelog-file`, working on the
// raw words rather than on parsed matches. The index must be below args.size().
bool is_file_name_value(const std::vector<std::string>& args, std::size_t i) {
  // Both spellings count: the word after a bare --changelog-file, and the single word
  // --changelog-file=notes.md. Testing i > 0 first keeps args[i - 1] inside the vector.
  if (!((i > 0 && args[i - 1] == "--changelog-file") || args[i].starts_with("--changelog-file="))) return false;
  auto end = args.begin() + static_cast<std::ptrdiff_t>(i);
  // Only words before i are searched, and "edit" must come after "release", though other words may
  // stand between them. For release edit me/page 1.0 --changelog-file n.md, index 5 gives true and
  // index 4, the option itself, gives false.
  auto release = std::find(args.begin(), end, "release");
  return release != end && std::find(release, end, "edit") != end;
}

}  // namespace commands::release
