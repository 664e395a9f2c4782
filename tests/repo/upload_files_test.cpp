// The repository upload shared with other commands (the page hero uses it
// with bytes in memory, push with files streamed from disk): one multipart
// commit with the message first and one "files" part per entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/repo/repo.hpp"
#include "config/config.hpp"
#include "support/env.hpp"
#include "support/fake_registry.hpp"

namespace fs = std::filesystem;
using commands::repo::UploadEntry;
using testsupport::FakeRegistry;
using testsupport::Reply;

// Sends one entry from memory and one from disk in a single request, then checks the parts as the
// registry received them.
TEST(UploadFiles, OneCommitWithEveryEntryInOrder) {
  FakeRegistry reg;
  reg.on("POST", "/api/pages/acme/notes/files", Reply::json_body(201, {{"commit", "c1"}}));
  config::Config cfg;
  // Set before the client is built, since the client takes its settings from `cfg`.
  cfg.registry_url = reg.url();
  client::ZidoClient client = client::ZidoClient::from_config(cfg);

  testsupport::TempDir dir;
  const fs::path on_disk = dir / "logo.png";
  // Six bytes with the length given, so the zero byte does not end the string. Both entries carry
  // this same value, so the two sources are held to identical bytes.
  const std::string image("\x89PNG\0\xff", 6);
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // upload reads it.
  std::ofstream(on_disk, std::ios::binary) << image;

  client::Answer answer = commands::repo::upload_files(
      client, "acme/notes",
      {UploadEntry::from_bytes("screenshots/hero.png", image), UploadEntry::from_file("docs/logo.png", on_disk)},
      "Set hero asset");

  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, nlohmann::ordered_json({{"commit", "c1"}}));
  auto req = reg.only_request();
  EXPECT_EQ(req.method + " " + req.target, "POST /api/pages/acme/notes/files");
  // The message plus two entries. An ASSERT, because the lines below index into `parts` and must
  // not run on a shorter list.
  ASSERT_EQ(req.parts.size(), 3u);
  EXPECT_EQ(req.parts[0].name, "message");
  EXPECT_EQ(req.parts[0].filename, "");
  EXPECT_EQ(req.parts[0].bytes, "Set hero asset");
  EXPECT_EQ(req.parts[1].name, "files");
  EXPECT_EQ(req.parts[1].filename, "screenshots/hero.png");
  EXPECT_EQ(req.parts[1].bytes, image);
  EXPECT_EQ(req.parts[2].name, "files");
  // The part carries the registry path given to the entry, not the name of the file on disk,
  // "logo.png".
  EXPECT_EQ(req.parts[2].filename, "docs/logo.png");
  EXPECT_EQ(req.parts[2].bytes, image);
}

// An error status is not thrown: upload_files returns normally with status and body, so its caller
// has to look at the status itself.
TEST(UploadFiles, AnyStatusComesBackAsTheAnswer) {
  FakeRegistry reg;
  reg.on("POST", "/api/pages/acme/notes/files", Reply::json_body(413, {{"error", "too large"}}));
  config::Config cfg;
  cfg.registry_url = reg.url();
  client::ZidoClient client = client::ZidoClient::from_config(cfg);
  client::Answer answer =
      commands::repo::upload_files(client, "acme/notes", {UploadEntry::from_bytes("a.md", "a")}, "m");
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body["error"], "too large");
}
