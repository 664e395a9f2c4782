// End to end: the `page` verbs as the real binary sends them to the fake
// registry: requests and bodies, the hero upload, the high-five lookup, the
// render probes, the "unavailable" answers and the command line's refusals.

#include <gtest/gtest.h>

#include "core/json_read.hpp"
#include "support/fake_registry.hpp"
#include "support/help_table.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

using json = nlohmann::ordered_json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;

namespace {

// The base is given the words that stand before each test's arguments, so run({"stars"}) is the
// command `page stars`, and the token, which comes back in RenderReportsTheLiveRoute as "Bearer
// tok-page-0001". The tests share reg, the fake registry whose answers they set, and sb, the
// sandbox holding local files. The recorded requests cover the latest run alone, so a test may run
// several times and still index from 0.
class PageVerbs : public testsupport::VerbEnv {
 protected:
  PageVerbs() : VerbEnv({"page"}, "tok-page-0001") {}
};

// Each row gives the arguments, then the method, target and body expected on the wire. Bodies are
// written as raw text, which pins key order and explicit nulls as well as values.
TEST_F(PageVerbs, EachCommandLineSendsItsRequest) {
  // One answer for everything lets rows with different routes share a table; what the program
  // makes of answers is tested further down.
  answer_everything({{"ok", true}});
  // A hero change sends headline, subhead and screenshot together, null where the flag is missing,
  // while an empty --subhead stays "". Accent alone changes nothing and falls back to the status
  // read. A screenshot that is no local file goes out as typed. For visibility, axis flags and
  // presets write their keys in different orders, and preset open leaves source null. References
  // split at the first slash: "a b/c/d" gives owner a%20b and slug c%2Fd. A render path keeps its
  // slashes, even a leading one.
  const std::vector<Sent> rows = {
      // hero: the status read, and the three kinds of change
      {{"hero", "owner/demo"}, "GET", "/api/pages/owner/demo/hero", ""},
      {{"hero", "owner/demo", "--accent", "red"}, "GET", "/api/pages/owner/demo/hero", ""},
      {{"hero", "owner/demo", "--clear"}, "POST", "/api/pages/owner/demo/hero", R"({"path":null})"},
      {{"hero", "owner/demo", "--headline", "Hi"},
       "POST", "/api/pages/owner/demo/hero", R"({"headline":"Hi","subhead":null,"screenshot":null})"},
      {{"hero", "owner/demo", "--accent", "red", "--subhead", ""},
       "POST", "/api/pages/owner/demo/hero", R"({"headline":null,"subhead":"","screenshot":null,"accent":"red"})"},
      {{"hero", "owner/demo", "--screenshot", "https://x.example/s.png"},
       "POST", "/api/pages/owner/demo/hero", R"({"headline":null,"subhead":null,"screenshot":"https://x.example/s.png"})"},
      {{"hero", "owner/demo", "--screenshot", "docs/not-here.png"},
       "POST", "/api/pages/owner/demo/hero", R"({"headline":null,"subhead":null,"screenshot":"docs/not-here.png"})"},
      {{"hero", "owner/demo", "--image", "/etc/hostname"}, "POST", "/api/pages/owner/demo/hero",
       R"({"path":"/etc/hostname"})"},
      {{"hero", "my org/dé mo"}, "GET", "/api/pages/my%20org/d%C3%A9%20mo/hero", ""},
      // visibility: the log, single axes, and the presets
      {{"visibility", "owner/demo"}, "GET", "/api/pages/owner/demo/visibility-log", ""},
      {{"visibility", "owner/demo", "private"}, "POST", "/api/pages/owner/demo/visibility", R"({"visibility":"private"})"},
      {{"visibility", "owner/demo", "--private-releases"},
       "POST", "/api/pages/owner/demo/visibility", R"({"release_visibility":"private"})"},
      {{"visibility", "owner/demo", "--public-releases"},
       "POST", "/api/pages/owner/demo/visibility", R"({"release_visibility":"public"})"},
      {{"visibility", "owner/demo", "--show-source"},
       "POST", "/api/pages/owner/demo/visibility", R"({"source_visibility":"public"})"},
      {{"visibility", "owner/demo", "--pkg", "private", "--hide-source", "public", "--public-releases"},
       "POST", "/api/pages/owner/demo/visibility",
       R"({"visibility":"public","release_visibility":"public","source_visibility":"private","pkg_visibility":"private"})"},
      {{"visibility", "owner/demo", "--preset", "open"}, "POST", "/api/pages/owner/demo/visibility",
       R"({"visibility":"public","source_visibility":null,"release_visibility":"public","pkg_visibility":"public"})"},
      {{"visibility", "owner/demo", "--preset", "licensed"}, "POST", "/api/pages/owner/demo/visibility",
       R"({"visibility":"public","source_visibility":"private","release_visibility":"public","pkg_visibility":"public"})"},
      {{"visibility", "owner/demo", "--preset", "preview"}, "POST", "/api/pages/owner/demo/visibility",
       R"({"visibility":"private","source_visibility":"private","release_visibility":"private","pkg_visibility":"private"})"},
      {{"visibility", "owner/demo", "--preset", "private"}, "POST", "/api/pages/owner/demo/visibility",
       R"({"visibility":"private","source_visibility":"private","release_visibility":"private","pkg_visibility":"private"})"},
      // stars and the plain reads
      {{"star", "owner/demo"}, "POST", "/api/pages/owner/demo/star", "{}"},
      {{"star", "owner/demo", "--remove"}, "DELETE", "/api/pages/owner/demo/star", ""},
      {{"star", "demo"}, "POST", "/api/pages/demo/star", "{}"},
      {{"star", "a b/c/d"}, "POST", "/api/pages/a%20b/c%2Fd/star", "{}"},
      {{"stars"}, "GET", "/api/me/stars", ""},
      {{"stats", "owner/demo"}, "GET", "/api/pages/owner/demo", ""},
      {{"health", "owner/demo"}, "GET", "/api/pages/owner/demo/health", ""},
      {{"trending"}, "GET", "/api/trending", ""},
      {{"trending", "--limit", "0"}, "GET", "/api/trending?limit=0", ""},
      {{"trending", "--limit", "007"}, "GET", "/api/trending?limit=7", ""},
      {{"trending", "--type", "app", "--limit", "5"}, "GET", "/api/trending?limit=5&type=app", ""},
      {{"trending", "--type", "a b&c"}, "GET", "/api/trending?type=a%20b%26c", ""},
      {{"trending", "--type", ""}, "GET", "/api/trending?type=", ""},
      {{"render", "owner/demo", "docs/privacy policy.html"}, "GET", "/owner/demo/render/docs/privacy%20policy.html", ""},
      {{"render", "owner/demo", "/privacy.html"}, "GET", "/owner/demo/render//privacy.html", ""},
      {{"render", "owner/demo", "--", "-odd.html"}, "GET", "/owner/demo/render/-odd.html", ""},
  };
  // The row's method, target and body are the helper's to compare; this callback adds a check that
  // depends on the verb.
  expect_each_sends(rows, [](const Sent& row, const RunResult&, const RecordedRequest& req) {
    // Every JSON request names its type, body or not; render fetches raw bytes.
    const bool raw_bytes = row.args[0] == "render";
    // Comparing two booleans tests both directions: render must lack the header, and the other
    // verbs must carry it, even on a GET with no body.
    EXPECT_EQ(req.header("Content-Type").has_value(), !raw_bytes) << ::testing::PrintToString(row.args);
  });
}

// Exit 2 marks a command line the parser rejects, exit 1 one that parsed but failed a verb's
// check. A row moved between the two groups is a change that scripts can notice.
TEST_F(PageVerbs, CommandLineRefusalsSendNothing) {
  // With a good answer ready for any request, a failing exit status can't be blamed on the
  // registry.
  answer_everything({{"ok", true}});
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold. Conflicts are
  // tried with the value before and after --preset, since order must not matter. The "nope" row
  // breaks two rules at once and expects the complaint about the value, which fixes the order of
  // the checks. Values and presets are case-sensitive: "Public" and "Open" fail. A bare "demo" is
  // fine for star, but render needs the owner and says so.
  const std::vector<Refusal> rows = {
      // the parser's own (exit 2)
      {{"stars", "extra"}, 2, "unexpected argument"},
      {{"trending", "extra"}, 2, "unexpected argument"},
      {{"hero"}, 2, "REFERENCE"},
      {{"render", "owner/demo"}, 2, "PATH"},
      {{"render", "owner/demo", "a", "b"}, 2, "unexpected argument"},
      {{"watch", "owner/demo"}, 2, "wasn't recognized"},
      {{"trending", "--limit", "-1"}, 2, "--limit"},
      {{"trending", "--limit", "ten"}, 2, "--limit"},
      {{"trending", "--limit", "18446744073709551616"}, 2, "--limit"},
      {{"highfive", "owner/demo", "--note", "a", "--note", "b"}, 2, "cannot be used multiple times"},
      {{"highfive", "owner/demo", "--note", "-x"}, 2, "--note"},
      {{"star", "owner/demo", "--remove=yes"}, 2, "unexpected value"},
      {{"stats", "owner/demo", "--remove"}, 2, "unexpected argument"},
      // options that replace each other are refused rather than dropped
      {{"hero", "owner/demo", "--clear", "--headline", "H"}, 2, "cannot be used with"},
      {{"hero", "owner/demo", "--clear", "--accent", "red"}, 2, "cannot be used with"},
      {{"hero", "owner/demo", "--clear", "--image", "a.png"}, 2, "cannot be used with"},
      {{"hero", "owner/demo", "--image", "a.png", "--subhead", "S"}, 2, "cannot be used with"},
      {{"hero", "owner/demo", "--image", "a.png", "--accent", "red"}, 2, "cannot be used with"},
      {{"hero", "owner/demo", "--screenshot", "s.png", "--image", "a.png"}, 2, "cannot be used with"},
      {{"visibility", "owner/demo", "--preset", "open", "--pkg", "private"}, 2, "cannot be used with"},
      {{"visibility", "owner/demo", "--preset", "open", "--hide-source"}, 2, "cannot be used with"},
      {{"visibility", "owner/demo", "--preset", "open", "--private-releases"}, 2, "cannot be used with"},
      {{"visibility", "owner/demo", "private", "--preset", "open"}, 2, "cannot be used with"},
      {{"visibility", "owner/demo", "--preset", "licensed", "public"}, 2, "cannot be used with"},
      // the verbs' own checks (exit 1)
      {{"visibility", "owner/demo", "Public"}, 1, "visibility must be 'public' or 'private'"},
      {{"visibility", "owner/demo", " private"}, 1, "visibility must be 'public' or 'private'"},
      {{"visibility", "owner/demo", "--pkg", "maybe"}, 1, "--pkg must be 'public' or 'private'"},
      {{"visibility", "owner/demo", "--public-releases", "--private-releases"},
       1, "pass only one of --public-releases / --private-releases"},
      {{"visibility", "owner/demo", "--hide-source", "--show-source"}, 1, "pass only one of --hide-source / --show-source"},
      {{"visibility", "owner/demo", "nope", "--public-releases", "--private-releases"},
       1, "visibility must be 'public' or 'private'"},
      {{"visibility", "owner/demo", "--preset", "Open"}, 1, "unknown preset 'Open'. Use open | licensed | preview | private."},
      {{"render", "demo", "privacy.html"}, 1,
       "page render needs an owner-qualified page: varu-wiki page render <owner>/<slug> <file>"},
      {{"render", "/demo", "privacy.html"}, 1, "invalid page reference"},
      {{"render", "owner/demo", "docs/../../api/x"}, 1, "file path 'docs/../../api/x' has a piece that is '..'"},
      {{"star", "owner/"}, 1, "invalid page reference"},
      {{"stats", ".."}, 1, "invalid page reference"},
  };
  expect_refused(rows);
}

TEST_F(PageVerbs, AcceptedCommandLineForms) {
  // The same answer serves both requests of a high-five: as the page it supplies the id 7, and as
  // the reaction's reply any success will do.
  answer_everything({{"id", 7}});
  // A note that begins with "-" rides attached to its option.
  ASSERT_EQ(run({"highfive", "owner/demo", "--note=-x"}).status, 0);
  // back() is the reaction, as the page lookup comes before it. The detached form `--note -x` is
  // refused with exit 2 in the table above, so the "=" is what makes this note possible.
  EXPECT_EQ(reg.requests().back().body, R"({"target_type":"page","target_id":7,"note":"-x"})");
  // --json anywhere after the verb is the global flag, not an argument.
  RunResult r = sb.run({"page", "star", "--json", "owner/demo", "--remove"});
  // This command goes through sb.run with "page" spelled out, so that --json sits exactly between
  // the verb and its reference. Success shows that the reference and --remove after it were still
  // parsed.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["status"], "ok");
}

// The help text is part of the interface: renaming an option, rewording a summary or changing an
// argument has to be repeated here.
TEST_F(PageVerbs, VerbTablesAsDeclared) {
  // Each entry holds the verb, its summary, the tail of its usage line and its arguments, some
  // with their description. Verbs without positionals, such as trending, have an empty tail.
  const std::vector<testsupport::VerbHelp> verbs = {
      {"hero", "Set the hero (billboard or static, or --clear); with no flags, show its status",
       " <REFERENCE>",
       {"<REFERENCE>", "--headline <HEADLINE>", "--subhead <SUBHEAD>", "--screenshot <SCREENSHOT>", "--image <IMAGE>",
        "--accent <ACCENT>", "--clear"}},
      {"visibility", "Show or set visibility (source / releases axes, or a --preset)",
       " <REFERENCE> [VALUE]",
       {"<REFERENCE>", "[VALUE] public | private (the page itself)", "--public-releases", "--private-releases",
        "--hide-source", "--show-source", "--pkg <PKG> installable-package visibility: public | private",
        "--preset <PRESET> open | licensed | preview | private"}},
      {"star", "Star (or --remove unstar) a page", " <REFERENCE>",
       {"<REFERENCE>", "--remove"}},
      {"stars", "List the pages you've starred (web: varu.wiki/users/<handle>/stars)", "",
       {}},
      {"highfive", "High-five (or --remove) a page", " <REFERENCE>",
       {"<REFERENCE>", "--remove", "--note <NOTE>"}},
      {"stats", "Page info, popularity, metadata", " <REFERENCE>", {"<REFERENCE>"}},
      {"health", "Unresolved health issues for a page", " <REFERENCE>", {"<REFERENCE>"}},
      {"trending", "Trending pages (server endpoint pending)", "",
       {"--limit <LIMIT>", "--type <TYPE_FILTER>"}},
      {"render", "Get the no-chrome public render URL for a page file (e.g. privacy.html)",
       " <REFERENCE> <PATH>", {"<REFERENCE>", "<PATH> File to render, e.g. privacy.html"}},
  };
  // Each index checks one verb in the lane it is handed. The lambda uses lane.sb and not the
  // fixture's own sb, and the table it captures by reference is const, so lanes have nothing
  // writable in common here.
  side_by_side(verbs.size(),
               [&](Lane& lane, std::size_t i) { testsupport::expect_verb_help(lane.sb, "page", {verbs[i]}); });
}

// --- hero --------------------------------------------------------------------

TEST_F(PageVerbs, HeroPushesALocalFileThenSetsIt) {
  // Both steps must succeed for a pushed hero: the file upload, answered 201 here, and then the
  // change that points at it.
  reg.on("POST", "/api/pages/owner/demo/files", Reply::json_body(201, {{"committed", true}}));
  reg.on("POST", "/api/pages/owner/demo/hero", Reply::json_body(200, {{"hero", "set"}}));
  // The explicit length 10 keeps the zero byte and the "raw" after it; built from the bare
  // literal, the string would end after six bytes. The upload therefore has to be binary-clean to
  // match.
  sb.write_file("docs/Shot.PNG", std::string("\x89PNG\r\n\0raw", 10));
  sb.write_file("hero", "plain");
  sb.write_file("shots.old/banner", "banner");
  sb.write_file("img/a.JPEG", "jpeg");

  // One command line with the file it should push and what the two requests should then contain.
  struct Case {
    std::vector<std::string> args;
    // Path inside the sandbox, used to read the expected bytes back and to label failures.
    std::string local;
    // The name the upload must carry: screenshots/hero plus the local extension in lower case, so
    // a.JPEG becomes hero.jpeg. A file without an extension gets .png.
    std::string repo_path;
    // --screenshot fills one of the three hero fields, with the others null unless given; --image
    // sends a body with just "path". Both name the uploaded copy, not the local file.
    std::string hero_body;
  };
  const std::vector<Case> cases = {
      {{"--screenshot", "docs/Shot.PNG", "--headline", "H"}, "docs/Shot.PNG", "screenshots/hero.png",
       R"({"headline":"H","subhead":null,"screenshot":"screenshots/hero.png"})"},
      {{"--screenshot", "hero"}, "hero", "screenshots/hero.png",
       R"({"headline":null,"subhead":null,"screenshot":"screenshots/hero.png"})"},
      // The dot of a directory name is no extension of the file.
      {{"--screenshot", "shots.old/banner"}, "shots.old/banner", "screenshots/hero.png",
       R"({"headline":null,"subhead":null,"screenshot":"screenshots/hero.png"})"},
      {{"--image", "img/a.JPEG"}, "img/a.JPEG", "screenshots/hero.jpeg", R"({"path":"screenshots/hero.jpeg"})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"hero", "owner/demo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << c.local << "\n" << r.err;
    // Upload must come first, since the hero body refers to the file it creates. ASSERT stops the
    // test here because the lines below index both requests.
    ASSERT_EQ(lines(), (std::vector<std::string>{"POST /api/pages/owner/demo/files", "POST /api/pages/owner/demo/hero"}))
        << c.local;
    const RecordedRequest upload = reg.requests()[0];
    // Guards the parts[0] and parts[1] lookups below.
    ASSERT_EQ(upload.parts.size(), 2u) << c.local;
    EXPECT_EQ(upload.parts[0].name, "message");
    EXPECT_EQ(upload.parts[0].bytes, "Set hero asset");
    // The commit message is an ordinary form field; a filename on it would make it look like
    // another file.
    EXPECT_FALSE(upload.parts[0].has_filename);
    EXPECT_EQ(upload.parts[1].name, "files");
    // The part's filename carries the destination path in the page, so the local name
    // docs/Shot.PNG must not appear here.
    EXPECT_EQ(upload.parts[1].filename, c.repo_path) << c.local;
    // Compared with the file on disk byte for byte, including the zero byte in the first case.
    EXPECT_EQ(upload.parts[1].bytes, sb.read_file(c.local)) << c.local;
    EXPECT_EQ(reg.requests()[1].body, c.hero_body) << c.local;
    // The printed result is the hero's answer; the upload's {"committed": true} is not shown.
    EXPECT_EQ(r.out_json()["data"], json({{"hero", "set"}}));
  }
}

TEST_F(PageVerbs, HeroAbsolutePathsAreNeverPushed) {
  reg.on("POST", "/api/pages/owner/demo/hero", Reply::json_body(200, json::object()));
  // The file really exists, so it is the absolute form of its path, not a missing file, that keeps
  // it from being uploaded.
  sb.write_file("banner.png", "x");
  const std::string absolute = (sb.work() / "banner.png").string();
  ASSERT_EQ(run({"hero", "owner/demo", "--screenshot", absolute}).status, 0);
  // only_request stands for a single request, the hero change, and the path in it is exactly what
  // was typed.
  EXPECT_EQ(reg.only_request().json_body()["screenshot"], absolute);
}

TEST_F(PageVerbs, HeroRefusedUploadStopsBeforeTheHero) {
  sb.write_file("img/a.jpg", "jpeg");
  // The hero route gets no answer in this test, because the program should give up before asking
  // for it.
  reg.on("POST", "/api/pages/owner/demo/files", Reply::json_body(403, {{"error", "forbidden"}}));
  RunResult r = run({"hero", "owner/demo", "--image", "img/a.jpg"});
  EXPECT_EQ(r.status, 1);
  // The message joins the local path as typed, the HTTP status and the registry's own "error"
  // text.
  EXPECT_EQ(r.err_json()["data"]["error"], "auto-push of img/a.jpg failed (HTTP 403): forbidden");
  EXPECT_EQ(lines(), std::vector<std::string>{"POST /api/pages/owner/demo/files"});

  // Here "error" is a number, not a string, so the message below ends after the colon instead of
  // printing 5 or failing to parse.
  reg.on("POST", "/api/pages/owner/demo/files", Reply::json_body(500, {{"error", 5}}));
  r = run({"hero", "owner/demo", "--image", "img/a.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "auto-push of img/a.jpg failed (HTTP 500): ");
  EXPECT_EQ(reg.requests().size(), 1u);

  // A directory cannot be read: nothing is uploaded.
  sb.write_file("shots/keep", "");
  // Writing shots/keep made "shots" an existing directory, so it is taken for something local to
  // push, unlike a missing path, which would be sent as text.
  r = run({"hero", "owner/demo", "--screenshot", "shots"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(PageVerbs, HeroPushStaysWhenTheHeroIsRefused) {
  sb.write_file("s.webp", "w");
  // The upload is accepted and the hero then refused, which leaves the file on the page without a
  // hero using it.
  reg.on("POST", "/api/pages/owner/demo/files", Reply::json_body(200, json::object()));
  reg.on("POST", "/api/pages/owner/demo/hero", Reply::json_body(422, {{"error", "bad hero"}}));
  RunResult r = run({"hero", "owner/demo", "--screenshot", "s.webp"});
  EXPECT_EQ(r.status, 1);
  // Upload and hero change, nothing more: a request to take the pushed file back would make three.
  EXPECT_EQ(lines().size(), 2u);
  // The status reported is the hero's 422, not the upload's 200.
  EXPECT_EQ(r.err_json()["data"]["http_status"], 422);
}

TEST_F(PageVerbs, HeroStatusAnswers) {
  // The same GET is answered anew for each case below; registering a route again replaces its
  // earlier answer.
  const std::string path = "/api/pages/owner/demo/hero";
  reg.on("GET", path, Reply::json_body(200, {{"headline", "H"}, {"fresh", true}}));
  RunResult r = run({"hero", "owner/demo"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out_json()["data"], json({{"headline", "H"}, {"fresh", true}}));

  // The registry's "no hero yet": unavailable, with that code's hint.
  reg.on("GET", path, Reply::json_body(404, {{"error", "no hero"}, {"code", "NO_HERO"}}));
  r = run({"hero", "owner/demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  // json is ordered_json here, whose objects compare as sequences, so the order of the keys counts
  // too. The reference is the one typed, since the registry's 404 body holds none.
  EXPECT_EQ(env["data"], json({{"reference", "owner/demo"}, {"hero", nullptr}}));
  // Stops before hints[0]: on a non-const array that lookup would add a null element instead of
  // failing clearly.
  ASSERT_FALSE(env["hints"].empty());
  EXPECT_EQ(env["hints"][0]["code"], "NO_HERO");

  // Any other coded 404 (no such page) is an error.
  reg.on("GET", path, Reply::json_body(404, {{"error", "page not found"}, {"code", "NOT_FOUND"}}));
  r = run({"hero", "owner/demo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 404);
  // Errors go to stderr alone, so a script reading stdout never takes one for a result.
  EXPECT_TRUE(r.out.empty());

  // No code at all: the endpoint is not deployed.
  reg.on("GET", path, Reply::empty(404));
  r = run({"hero", "owner/demo"});
  ASSERT_EQ(r.status, 0);
  env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  // With an empty 404 the data names the endpoint that was asked, where NO_HERO gave the reference
  // and a null hero. Callers can tell the two "unavailable" answers apart by this.
  EXPECT_EQ(env["data"], json({{"endpoint", path}}));
  EXPECT_EQ(env["hints"], json::array({json{
                              {"level", "warn"},
                              {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                              {"message", "the hero meta/freshness endpoint (GET /api/pages/:owner/:slug/hero) is not live yet"},
                              {"action", "set a hero with --headline/--subhead/--screenshot (or --clear); the freshness "
                                         "check lights up when the endpoint ships"}}}));

  // A 500 is a plain failure; the "unavailable" reading with exit 0 belongs to the 404 cases
  // above.
  reg.on("GET", path, Reply::json_body(500, {{"error", "boom"}}));
  EXPECT_EQ(run({"hero", "owner/demo"}).status, 1);
}

// --- high-fives, stats, trending -----------------------------------------------

TEST_F(PageVerbs, HighfiveReadsThePageThenReacts) {
  // Adding and removing use the same path and differ by method, so both are answered here.
  reg.on("POST", "/api/reactions", Reply::json_body(201, {{"reacted", true}}));
  reg.on("DELETE", "/api/reactions", Reply::json_body(200, {{"removed", true}}));
  struct Case {
    // The registry's answer for the page, from which the program has to find the id.
    json page;
    std::string target;  // the target_id as JSON text
  };
  // An id inside "page" wins over one beside it, so the first case sends 42, not 7. When "page" is
  // no object, as with "flat", the outer id is used. The id's JSON type is kept: "p1" stays quoted
  // and 3.5 stays a fraction.
  const std::vector<Case> cases = {
      {{{"page", {{"id", 42}}}, {"id", 7}}, "42"},
      {{{"id", "p1"}}, "\"p1\""},
      {{{"page", "flat"}, {"id", 3.5}}, "3.5"},
  };
  for (const Case& c : cases) {
    reg.on("GET", "/api/pages/owner/demo", Reply::json_body(200, c.page));
    RunResult r = run({"highfive", "owner/demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(), (std::vector<std::string>{"GET /api/pages/owner/demo", "POST /api/reactions"}));
    // target is pasted in without added quotes, which is why the string case carries its own.
    EXPECT_EQ(reg.requests()[1].body, R"({"target_type":"page","target_id":)" + c.target + "}") << c.page.dump();
    EXPECT_EQ(r.out_json()["data"], json({{"reacted", true}}));
  }

  // Set again because the loop left the page answering with the id 3.5.
  reg.on("GET", "/api/pages/owner/demo", Reply::json_body(200, {{"page", {{"id", 42}}}}));
  RunResult r = run({"highfive", "owner/demo", "--note", "nice", "--remove"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines(), (std::vector<std::string>{"GET /api/pages/owner/demo", "DELETE /api/reactions"}));
  // The DELETE carries a body as well: it needs the target, and a note given with --remove is
  // still sent.
  EXPECT_EQ(reg.requests()[1].body, R"({"target_type":"page","target_id":42,"note":"nice"})");
}

TEST_F(PageVerbs, HighfiveWithoutATargetSendsNoReaction) {
  // No id at all, a null id inside "page", and an answer that is no object. The second has an
  // outer id 9 that must not be used: a null in "page" ends the search.
  for (const json& page : {json{{"slug", "x"}}, json{{"page", {{"id", nullptr}}}, {"id", 9}}, json::array()}) {
    reg.on("GET", "/api/pages/owner/demo", Reply::json_body(200, page));
    RunResult r = run({"highfive", "owner/demo"});
    EXPECT_EQ(r.status, 1) << page.dump();
    EXPECT_EQ(r.err_json()["data"]["error"],
              "cannot high-five owner/demo: the registry's answer for the page carries no id");
    EXPECT_EQ(lines(), std::vector<std::string>{"GET /api/pages/owner/demo"});
  }
  reg.on("GET", "/api/pages/owner/demo", Reply::json_body(404, {{"error", "no page"}, {"code", "NOT_FOUND"}}));
  RunResult r = run({"highfive", "owner/demo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 404);
  // Just the lookup: a failed page read must not lead to a reaction.
  EXPECT_EQ(reg.requests().size(), 1u);
}

TEST_F(PageVerbs, StatsNamesThisPageInTheBodysHint) {
  reg.on("GET", "/api/pages/owner/demo",
         Reply::json_body(200, {{"slug", "demo"}, {"code", "BREADCRUMBS_AVAILABLE"}, {"data", {{"count", 2}}}}));
  RunResult r = run({"stats", "owner/demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  json hints = r.out_json()["hints"];
  ASSERT_EQ(hints.size(), 1u) << hints.dump();
  EXPECT_EQ(hints[0]["code"], "BREADCRUMBS_AVAILABLE");
  // The command is built from the reference as typed. The body knows just the slug "demo", which
  // would lose the owner.
  EXPECT_EQ(hints[0]["cmd"], "varu-wiki breadcrumb list owner/demo");
}

TEST_F(PageVerbs, TrendingNotLiveYet) {
  reg.on("GET", "/api/trending", Reply::empty(404));
  RunResult r = run({"trending", "--limit", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  // The endpoint is named without its query, although the command asked for ?limit=3.
  EXPECT_EQ(env["data"], json({{"endpoint", "/api/trending"}}));
  EXPECT_EQ(env["hints"], json::array({json{{"level", "warn"},
                                            {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                                            {"message", "/api/trending is not live on this registry yet"},
                                            {"action", "use `varu-wiki discover popular` for now"},
                                            {"cmd", "varu-wiki discover popular"}}}));

  // A 404 whose body has a "code" key, even a null one, and an empty 405 are both errors. An
  // endpoint counts as not live on a 404 that carries no code.
  for (const Reply& reply : {Reply::json_body(404, {{"code", nullptr}}), Reply::empty(405)}) {
    reg.on("GET", "/api/trending", reply);
    r = run({"trending"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_json()["status"], "error");
  }
}

TEST_F(PageVerbs, PlainVerbsPrintTheAnswerOrTheError) {
  reg.on("GET", "/api/me/stars", Reply::json_body(200, json::array({"a/b", "c/d"})));
  RunResult r = run({"stars"});
  ASSERT_EQ(r.status, 0);
  // An array body is passed through as data unchanged; it need not be an object.
  EXPECT_EQ(r.out_json()["data"], json::array({"a/b", "c/d"}));

  reg.on("POST", "/api/pages/owner/demo/visibility", Reply::json_body(403, {{"error", "not yours"}}));
  r = run({"visibility", "owner/demo", "private"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 403);
  // The registry's error body is kept whole under "response", which render avoids below.
  EXPECT_EQ(r.err_json()["data"]["response"], json({{"error", "not yours"}}));
}

// --- render --------------------------------------------------------------------

TEST_F(PageVerbs, RenderReportsTheLiveRoute) {
  // The content is a known length of filler, because the report gives its size and not the bytes.
  reg.on("GET", "/owner/demo/render/privacy.html", Reply::bytes(200, std::string(5120, 'x')));
  RunResult r = run({"render", "owner/demo", "privacy.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  // render_url is absolute, built from the registry's own address, so it can be opened as it
  // stands.
  EXPECT_EQ(r.out_json()["data"], json({{"render_url", reg.url() + "/owner/demo/render/privacy.html"},
                                        {"path", "privacy.html"},
                                        {"bytes", 5120},
                                        {"status", "live"}}));
  EXPECT_EQ(reg.only_request().header("Authorization"), "Bearer tok-page-0001");

  // An empty file that answers 200 is still live, with 0 bytes.
  reg.on("GET", "/owner/demo/render/docs/a%20b.html", Reply::empty(200));
  r = run({"render", "owner/demo", "docs/a b.html"});
  // The URL has the space encoded and the slash kept, while "path" below repeats the argument
  // untouched.
  EXPECT_EQ(r.out_json()["data"]["render_url"], reg.url() + "/owner/demo/render/docs/a%20b.html");
  EXPECT_EQ(r.out_json()["data"]["path"], "docs/a b.html");
  EXPECT_EQ(r.out_json()["data"]["bytes"], 0);
}

TEST_F(PageVerbs, RenderTellsAMissingRouteFromAMissingFile) {
  const std::string route = "/owner/demo/render/privacy.html";
  const std::string probe = "/api/pages/owner/demo/files/privacy.html";
  // The render route answers 404 for the whole test, which alone can't say whether the route or
  // the file is missing. Only the probe's answer changes between cases.
  reg.on("GET", route, Reply::empty(404));

  reg.on("GET", probe, Reply::text(200, "<html>"));
  RunResult r = run({"render", "owner/demo", "privacy.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The probe of the files endpoint follows the failed render; its 200 proves the file exists, so
  // it must be the route that is missing.
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET " + route, "GET " + probe}));
  json env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  EXPECT_EQ(env["data"], json({{"endpoint", route}}));
  EXPECT_EQ(env["hints"][0]["code"], "ENDPOINT_NOT_YET_AVAILABLE");
  EXPECT_EQ(env["hints"][0]["message"],
            "the no-chrome render route (GET /:owner/:slug/render/:path) is not live on this registry yet");
  EXPECT_EQ(env["hints"][0]["action"],
            "the file is reachable via the wiki UI; the clean render URL lights up when the route ships");

  // The probe's own status is reported.
  for (int status : {404, 403}) {
    reg.on("GET", probe, Reply::json_body(status, {{"error", "no"}}));
    r = run({"render", "owner/demo", "privacy.html"});
    EXPECT_EQ(r.status, 1);
    json err = r.err_json();
    EXPECT_EQ(err["data"], json({{"reference", "owner/demo"}, {"path", "privacy.html"}, {"http_status", status}}));
    EXPECT_EQ(err["hints"], json::array({json{
                                {"level", "warn"},
                                {"code", "RENDER_NOT_FOUND"},
                                {"message", "render 404: 'privacy.html' was not found, or its source is private and "
                                            "not readable by you"},
                                {"action", "check the path; rendering a private-source page's source files needs read "
                                           "access"}}}));
  }

  // A broken probe is a failure of its own, not a missing file.
  reg.on("GET", probe, Reply::drop());
  // The connection is dropped without an answer, so nothing is known about the file.
  r = run({"render", "owner/demo", "privacy.html"});
  EXPECT_EQ(r.status, 1);
  json err = r.err_json();
  // No response came, so there is no status to report; the render route's 404 must not be put in
  // its place.
  EXPECT_EQ(err["data"].count("http_status"), 0u) << err.dump();
  // The message names the probe's path, which shows which of the two requests broke.
  EXPECT_NE(err["data"]["error"].get<std::string>().find(probe), std::string::npos) << err.dump();
}

// The probe only asks whether the file is there: a file larger than any
// answer the program keeps in memory (one byte over is enough) still tells a
// missing route apart.
TEST_F(PageVerbs, RenderProbeOfALargeFileIsNotKept) {
  reg.on("GET", "/owner/demo/render/movie.bin", Reply::empty(404));
  // Made when asked for, so that the test holds one copy of it, not three.
  reg.on("GET", "/api/pages/owner/demo/files/movie.bin", testsupport::Handler([](const RecordedRequest&) {
           // The size comes from the program's own limit, so the body stays one byte over if that
           // limit is changed.
           return Reply::bytes(200, std::string(core::json_read::MAX_BYTES + 1, 'm'));
         }));
  RunResult r = run({"render", "owner/demo", "movie.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Reading the body as an ordinary answer would run into the limit and turn this into an error.
  EXPECT_EQ(r.out_json()["status"], "unavailable");
}

TEST_F(PageVerbs, RenderOtherStatusesAreErrorsWithoutAProbe) {
  // Neither status hints at a missing route, so there is nothing for a probe to settle.
  for (int status : {500, 401}) {
    reg.on("GET", "/owner/demo/render/privacy.html", Reply::json_body(status, {{"error", "secret body"}}));
    RunResult r = run({"render", "owner/demo", "privacy.html"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_json()["data"]["error"],
              "render owner/demo privacy.html returned HTTP " + std::to_string(status));
    // The render route returns page content and not API answers, so its body stays out of the
    // error; the message holds the arguments and the status.
    EXPECT_EQ(r.err.find("secret body"), std::string::npos);
    // The render request alone; a probe would be the second.
    EXPECT_EQ(reg.requests().size(), 1u);
  }
}

}  // namespace
