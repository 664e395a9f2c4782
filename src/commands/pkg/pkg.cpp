// The `pkg` verb dispatcher: runs exactly one verb, and answers a verb word
// that the command line does not define with an "unavailable" result.
#include "commands/pkg/pkg.hpp"

#include "commands/pkg/author.hpp"
#include "commands/pkg/install.hpp"
#include "output/output.hpp"

namespace commands::pkg {

namespace {

using json = nlohmann::ordered_json;

// A verb word the command line does not define, passed through with the words
// after it: "unavailable", not an error.
void external(const std::vector<std::string>& words) {
  const std::string verb = words.empty() ? std::string() : words.front();
  auto hint = hints::Hint::warn("PKG_VERB_NOT_YET_IMPLEMENTED", "`pkg " + verb + "` is not wired up in this build yet")
                  .with_action("preview the planned pkg verbs")
                  .with_cmd("varu-wiki pkg --help");
  json data = json::object();
  data["pillar"] = "pkg";
  data["verb"] = verb;
  output::print_envelope("unavailable", data, {hint}, false);
}

void dispatch(const cli::Matches& matches, client::ZidoClient& client) {
  if (!matches.sub) {
    if (!matches.external.empty()) {
      external(matches.external);
      return;
    }
    cli::missing_subcommand();
  }
  const cli::Matches& verb = *matches.sub;
  const std::string& name = verb.name;

  if (name == "install") return install::install(install::InstallArgs::from_matches(verb), client);
  if (name == "add") return install::add(install::InstallArgs::from_matches(verb), client);
  if (name == "uninstall") return install::uninstall(verb.all("refs"), verb.flag("force"));
  if (name == "update") return install::update(verb.all("refs"), client);
  if (name == "outdated") return install::outdated(verb.flag("quiet"), client);
  if (name == "list") return install::list();
  if (name == "why") return install::why(verb.required("reference"));
  // Both take the install lock themselves, once the reference has passed
  // its checks, so that a refused reference touches nothing on disk.
  if (name == "link") return author::link(verb, client);
  if (name == "unlink") return author::unlink(verb, client);
  if (name == "audit") return dev::audit(client);
  if (name == "vouch") return author::vouch(verb, client);
  if (name == "secrets-list") return author::secrets_list(verb, client);
  if (name == "ci") return install::ci(client);
  if (name == "bootstrap") return install::bootstrap(verb.value("slug"), client);
  if (name == "search") return author::search(verb, client);
  if (name == "info") return author::info(verb, client);
  if (name == "changelog") return author::changelog(verb, client);
  if (name == "view") return author::view(verb, client);
  if (name == "init") return author::init(verb, client);
  if (name == "build") return author::build(verb, client);
  if (name == "pack") return author::pack(verb, client);
  if (name == "lint") return author::lint(verb, client);
  if (name == "version") return author::version(verb, client);
  if (name == "publish") return author::publish(verb, client);
  if (name == "verify") return author::verify(verb, client);
  // The command line requires one of add, rm and ls here.
  if (name == "dist-tag") return author::dist_tag(verb, client);
  if (name == "deprecate") return author::deprecate(verb, client);
  if (name == "notes") return author::notes(verb, client);
  external({name});
}

}  // namespace

void run(const cli::Matches& matches, client::ZidoClient& client) { dispatch(matches, client); }

}  // namespace commands::pkg
