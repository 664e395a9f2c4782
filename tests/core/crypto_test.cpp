#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/crypto.hpp"
#include "core/integrity.hpp"
#include "helpers.hpp"
#include "support/concurrent.hpp"
#include "support/pkg_fixtures.hpp"
#include "support/run.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;
namespace cr = core::crypto;
using coretest::error_of;
using coretest::read_file;
using coretest::write_file;
using testsupport::pkgfix::base64;

namespace {

const std::string kIntegrity = core::integrity::sha256_bytes("tarball bytes");

struct Signed {
  coretest::KeyPair key;
  std::string sign(const std::string& owner, const std::string& slug, const std::string& version,
                   const std::string& integrity = kIntegrity) const {
    return base64(key.sign(cr::signed_message(owner, slug, version, integrity)));
  }
  std::string pub() const { return base64(key.raw_public()); }
};

// Run as a child of the test of memory running out below, with
// VARU_CRYPTO_CHILD set to "<check>:<stage>", this binary makes one check
// before its tests would start and ends with what came of it: 0 success, 1 a
// verdict of "no", 2 memory ran out, 3 another error. At the stage "ready" it
// ends just before the check, having done everything a run of the check does
// until then (so that the allocations between the two are the check's own).
int run_child_check() {
  const char* asked = std::getenv("VARU_CRYPTO_CHILD");
  if (!asked) return 0;
  const bool ready = std::strstr(asked, ":ready") != nullptr;
  try {
    if (std::strncmp(asked, "signature:", 10) == 0) {
      Signed s;
      const std::string sig = s.sign("acme", "tool", "1.2.0"), pub = s.pub();
      if (ready) ::_exit(0);
      ::_exit(cr::verify_signature("acme", "tool", "1.2.0", kIntegrity, sig, pub) ? 0 : 1);
    }
    const std::string bytes(100, 'x'), want = core::integrity::sha256_bytes(bytes);
    if (ready) ::_exit(0);
    ::_exit(core::integrity::sha256_bytes(bytes) == want ? 0 : 1);
  } catch (const std::bad_alloc&) {
    ::_exit(2);
  } catch (const zido::Error& e) {
    std::fputs(e.what(), stderr);
    ::_exit(3);
  }
}

[[maybe_unused]] const int kChildCheck = run_child_check();

using testsupport::kSanitized;

}  // namespace

TEST(Signatures, SignedMessage) {
  EXPECT_EQ(cr::signed_message("acme", "tool", "1.2.0", "sha256-ab"), "zeverev-sig-v1\nacme/tool@1.2.0\nsha256-ab");
}

TEST(Signatures, StrictBase64) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zg", std::nullopt},     // padding missing
      {"Zg=", std::nullopt},
      {"Zh==", std::nullopt},   // non-zero trailing bits
      {"Zm9=", std::nullopt},
      {"Zg=a", std::nullopt},   // padding inside
      {"Z===", std::nullopt},
      {"-_-_", std::nullopt},   // URL-safe alphabet
      {"Zm9v\n", std::nullopt}, // white space
      {"Zm 9v", std::nullopt},
      {"====", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cr::base64_decode_strict(c.text), c.want) << c.text;
}

TEST(Signatures, VerifiesWithRawAndDerKeys) {
  Signed s;
  std::string sig = s.sign("acme", "tool", "1.2.0");
  std::string der = s.key.der_public();
  ASSERT_EQ(der.size(), 44u);
  EXPECT_TRUE(cr::verify_signature("acme", "tool", "1.2.0", kIntegrity, sig, s.pub()));
  EXPECT_TRUE(cr::verify_signature("acme", "tool", "1.2.0", kIntegrity, sig, base64(der)));
  // The DER prefix is not examined.
  std::string odd_prefix = std::string(12, 'z') + der.substr(12);
  EXPECT_TRUE(cr::verify_signature("acme", "tool", "1.2.0", kIntegrity, sig, base64(odd_prefix)));
}

// Verification is the ordinary one, not the strict variant that refuses
// small-order keys: with the identity point as key, R the identity and s
// zero, the equation holds for any message.
TEST(Signatures, SmallOrderKeyIsNotRefused) {
  std::string identity(32, '\0');
  identity[0] = 1;
  std::string sig = identity + std::string(32, '\0');
  EXPECT_TRUE(cr::verify_signature("acme", "tool", "1.2.0", kIntegrity, base64(sig), base64(identity)));
  // s must still be below the group order.
  std::string big_s = identity + std::string(32, '\xff');
  EXPECT_FALSE(cr::verify_signature("acme", "tool", "1.2.0", kIntegrity, base64(big_s), base64(identity)));
}

TEST(Signatures, RefusesAnythingElse) {
  Signed s, other;
  std::string sig = s.sign("acme", "tool", "1.2.0");
  std::string pub = s.pub();
  std::string unpadded = sig;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string flipped = s.key.sign(cr::signed_message("acme", "tool", "1.2.0", kIntegrity));
  flipped[10] = static_cast<char>(flipped[10] ^ 1);

  struct Case {
    const char* why;
    std::string owner, slug, version, integrity, sig, key;
  } cases[] = {
      {"other version", "acme", "tool", "1.2.1", kIntegrity, sig, pub},
      {"other owner", "acmf", "tool", "1.2.0", kIntegrity, sig, pub},
      {"other integrity", "acme", "tool", "1.2.0", core::integrity::sha256_bytes("x"), sig, pub},
      {"other key", "acme", "tool", "1.2.0", kIntegrity, sig, other.pub()},
      {"unpadded signature", "acme", "tool", "1.2.0", kIntegrity, unpadded, pub},
      {"damaged signature", "acme", "tool", "1.2.0", kIntegrity, base64(flipped), pub},
      {"short signature", "acme", "tool", "1.2.0", kIntegrity, base64(std::string(63, 'a')), pub},
      {"key of 33 bytes", "acme", "tool", "1.2.0", kIntegrity, sig, base64(s.key.raw_public() + "x")},
      {"key not a point", "acme", "tool", "1.2.0", kIntegrity, sig,
       base64(std::string("\x02") + std::string(31, '\xff'))},
      {"key not base64", "acme", "tool", "1.2.0", kIntegrity, sig, "not base64!"},
      {"empty owner", "", "tool", "1.2.0", kIntegrity, s.sign("", "tool", "1.2.0"), pub},
      {"empty integrity", "acme", "tool", "1.2.0", "", s.sign("acme", "tool", "1.2.0", ""), pub},
      {"empty signature", "acme", "tool", "1.2.0", kIntegrity, "", pub},
      {"empty key", "acme", "tool", "1.2.0", kIntegrity, sig, ""},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(cr::verify_signature(c.owner, c.slug, c.version, c.integrity, c.sig, c.key)) << c.why;

  // Empty slug and version are signed like any other text.
  EXPECT_TRUE(cr::verify_signature("acme", "", "", kIntegrity, s.sign("acme", "", ""), pub));
}

// Memory running out inside the crypto library, at any of a check's
// allocations, ends the check with std::bad_alloc (or the library makes do
// and the check succeeds): never a signature that "does not verify", which an
// install reports as a trust failure, nor another error. The allocations are
// made to fail by the preloaded library of tests/support/alloc_fail, one run
// of this binary each.
TEST(Signatures, MemoryRunningOutInTheCryptoLibraryIsNeverAVerdict) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  testsupport::Sandbox box;
  box.env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
  auto run = [&](const std::string& child, const std::map<std::string, std::string>& more, const fs::path& dir) {
    testsupport::Sandbox b;
    b.env = box.env;
    b.env["VARU_CRYPTO_CHILD"] = child;
    for (const auto& [k, v] : more) b.env[k] = (k == "VARU_FAIL_ALLOC_AT" ? v : (dir / v).string());
    return b.run_program(self, {});
  };
  for (const char* check : {"signature", "digest"}) {
    SCOPED_TRACE(check);
    coretest::TempDir tmp;
    // The allocations made until the check, and with it.
    std::size_t counted[2];
    for (int i = 0; i < 2; ++i) {
      const testsupport::RunResult r = run(std::string(check) + (i ? ":check" : ":ready"),
                                           {{"VARU_FAIL_ALLOC_COUNT", "count"}}, tmp.path());
      ASSERT_EQ(r.status, 0) << r.err;
      counted[i] = std::stoul(read_file(tmp / "count"));
    }
    ASSERT_GT(counted[1], counted[0]);
    const std::size_t allocations = counted[1] - counted[0];
    std::vector<int> status(allocations);
    std::vector<std::string> err(allocations);
    testsupport::for_each_concurrently(allocations, [&](std::size_t i) {
      coretest::TempDir dir;
      const testsupport::RunResult r =
          run(std::string(check) + ":check",
              {{"VARU_FAIL_ALLOC_AT", std::to_string(counted[0] + 1 + i)}, {"VARU_FAIL_ALLOC_MARK", "failed"}},
              dir.path());
      status[i] = fs::exists(dir / "failed") ? r.status : -1;  // the allocation never came
      err[i] = r.err;
    });
    std::size_t ran_out = 0;
    for (std::size_t i = 0; i < allocations; ++i) {
      EXPECT_TRUE(status[i] == 0 || status[i] == 2)
          << "allocation " << i + 1 << " of " << allocations << " failing ended with " << status[i] << " " << err[i];
      ran_out += status[i] == 2;
    }
    EXPECT_GT(ran_out, 0u);
  }
}

namespace {

struct PinPrefix {
  coretest::TempDir tmp;
  testsupport::ScopedEnv env;
  PinPrefix() { env.set("ZEVEREV_PREFIX", tmp.path().string()); }
  fs::path pin() const { return tmp / ".cache" / "registry-keys.json"; }
};

const std::string kRegistry = "https://varu.wiki";

}  // namespace

TEST(KeyPinning, NothingFetchedNothingPinned) {
  PinPrefix p;
  EXPECT_FALSE(cr::resolve_registry_key(kRegistry, std::nullopt));
  EXPECT_FALSE(fs::exists(p.pin()));
}

TEST(KeyPinning, FirstKeyIsPinnedAndKeptThereafter) {
  PinPrefix p;
  auto got = cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k1", "PUB1"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key_id, "k1");
  EXPECT_EQ(read_file(p.pin()), "{\n  \"https://varu.wiki\": {\n    \"key_id\": \"k1\",\n    \"public_key\": \"PUB1\"\n  }\n}");

  // Same id, other public key: the pinned key wins.
  got = cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k1", "PUB-OTHER"});
  EXPECT_EQ(got->public_key, "PUB1");
  // Nothing fetched: the pin.
  got = cr::resolve_registry_key(kRegistry, std::nullopt);
  EXPECT_EQ(got->public_key, "PUB1");

  // Another registry gets its own entry, after the first.
  cr::resolve_registry_key("http://127.0.0.1:9", cr::RegistryKey{"k9", "PUB9"});
  EXPECT_EQ(read_file(p.pin()),
            "{\n  \"https://varu.wiki\": {\n    \"key_id\": \"k1\",\n    \"public_key\": \"PUB1\"\n  },\n"
            "  \"http://127.0.0.1:9\": {\n    \"key_id\": \"k9\",\n    \"public_key\": \"PUB9\"\n  }\n}");
}

TEST(KeyPinning, ChangedKeyIdIsRefused) {
  PinPrefix p;
  cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k1", "PUB1"});
  std::string before = read_file(p.pin());
  EXPECT_EQ(error_of([] { cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k2", "PUB2"}); }),
            "registry signing key for https://varu.wiki changed (pinned k1, now k2). If this is intentional, delete " +
                p.pin().string() + "; otherwise you may be under attack.");
  EXPECT_EQ(read_file(p.pin()), before);
}

TEST(KeyPinning, DamagedPinFileIsAnErrorAndKept) {
  PinPrefix p;
  write_file(p.pin(), "{\"https://varu.wiki\": {\"key_id\": \"k1\"");
  auto err = error_of([] { cr::resolve_registry_key(kRegistry, cr::RegistryKey{"evil", "PUBX"}); });
  EXPECT_EQ(err.rfind("failed to parse " + p.pin().string() + ": ", 0), 0u) << err;
  EXPECT_EQ(read_file(p.pin()), "{\"https://varu.wiki\": {\"key_id\": \"k1\"");
}

TEST(KeyPinning, NonObjectDocumentIsAnErrorAndKeptWhileAMalformedEntryCountsAsNoPin) {
  PinPrefix p;
  write_file(p.pin(), "[1, 2]");
  EXPECT_EQ(error_of([] { cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k1", "PUB1"}); }),
            "refusing to use " + p.pin().string() + ": it holds a JSON array, not an object of pinned keys");
  EXPECT_EQ(read_file(p.pin()), "[1, 2]");

  // A malformed entry is replaced where it stands.
  write_file(p.pin(), R"({"a": {"key_id": "ka", "public_key": "PA"}, "https://varu.wiki": {"key_id": 5}, "z": 1})");
  EXPECT_EQ(cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k2", "PUB2"})->key_id, "k2");
  EXPECT_EQ(read_file(p.pin()),
            "{\n  \"a\": {\n    \"key_id\": \"ka\",\n    \"public_key\": \"PA\"\n  },\n  \"https://varu.wiki\": {\n"
            "    \"key_id\": \"k2\",\n    \"public_key\": \"PUB2\"\n  },\n  \"z\": 1\n}");
}

TEST(KeyPinning, UnreadableOrUnwritablePinFile) {
  PinPrefix p;
  fs::create_directories(p.pin());  // a directory where the file should be
  EXPECT_EQ(error_of([] { cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k1", "PUB1"}); }),
            "reading " + p.pin().string() + ": Is a directory (os error 21)");

  fs::remove_all(p.tmp / ".cache");
  write_file(p.tmp / ".cache", "a file where the cache should be");
  EXPECT_EQ(error_of([] { cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k1", "PUB1"}); }),
            "writing key pin " + p.pin().string() + ": creating " + (p.tmp / ".cache").string() +
                ": Not a directory (os error 20)");
}

TEST(KeyPinning, EndToEndWithPinnedKey) {
  PinPrefix p;
  Signed s;
  auto key = cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k1", s.pub()});
  // A later fetch with the same id but a swapped public key still verifies
  // against the pinned one only.
  Signed attacker;
  key = cr::resolve_registry_key(kRegistry, cr::RegistryKey{"k1", attacker.pub()});
  EXPECT_TRUE(cr::verify_signature("acme", "tool", "1.0.0", kIntegrity, s.sign("acme", "tool", "1.0.0"),
                                   key->public_key));
  EXPECT_FALSE(cr::verify_signature("acme", "tool", "1.0.0", kIntegrity, attacker.sign("acme", "tool", "1.0.0"),
                                    key->public_key));
}
