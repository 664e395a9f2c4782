#pragma once
// Harnesses that feed untrusted bytes to the program's readers. Each is a
// plain function over one input; the regular suite replays the saved inputs
// through them and scripts/fuzz links them to libFuzzer. A harness returns 0
// and lets a fault show itself: a sanitizer report, a crash, a hang, or a
// broken property reported through `expect`.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

using Harness = int (*)(const std::uint8_t* data, std::size_t size);

struct Entry {
  const char* name;  // also the folder of its seeds and reproducers
  Harness run;
};

// Every harness, by name.
const std::vector<Entry>& registry();
// Nothing for an unknown name.
Harness find(std::string_view name);

// A broken property: says which on stderr, then aborts so that both the
// fuzzer and the replaying test see a crash with the input that caused it.
void expect(bool ok, const char* what);

// The input cut at every NUL byte, at most `max` pieces (the last one keeps
// the rest, NULs included).
std::vector<std::string> split(const std::uint8_t* data, std::size_t size, std::size_t max = SIZE_MAX);

// The i-th piece, or the empty text past the end.
inline const std::string& piece(const std::vector<std::string>& pieces, std::size_t i) {
  static const std::string empty;
  return i < pieces.size() ? pieces[i] : empty;
}

// A private directory for the files a harness writes, made once per process
// and removed at exit. HOME, XDG_CONFIG_HOME, TMPDIR and the install prefix
// point into it, so no harness touches the user's files.
const std::filesystem::path& scratch();

// An empty directory under scratch() (emptied on every call).
std::filesystem::path fresh_dir(std::string_view name);

void write_file(const std::filesystem::path& path, std::string_view bytes);

// Runs `f` with C stdio's stdout and stderr sent to /dev/null: the printers
// under test write there, while a sanitizer's report still reaches fd 2.
template <typename F>
void quietly(F&& f);

struct Silence {
  Silence();
  ~Silence();
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  std::FILE* saved_out_;
  std::FILE* saved_err_;
};

template <typename F>
void quietly(F&& f) {
  Silence s;
  f();
}

// ---- the harnesses ----
int answer(const std::uint8_t* data, std::size_t size);
int error_hints(const std::uint8_t* data, std::size_t size);
int success_hints(const std::uint8_t* data, std::size_t size);
int config(const std::uint8_t* data, std::size_t size);
int manifest(const std::uint8_t* data, std::size_t size);
int version(const std::uint8_t* data, std::size_t size);
int version_bump(const std::uint8_t* data, std::size_t size);
int ignore(const std::uint8_t* data, std::size_t size);
int glob(const std::uint8_t* data, std::size_t size);
int frontmatter(const std::uint8_t* data, std::size_t size);
int lint(const std::uint8_t* data, std::size_t size);
int secrets(const std::uint8_t* data, std::size_t size);
int archive(const std::uint8_t* data, std::size_t size);
int archive_tar(const std::uint8_t* data, std::size_t size);
int cli(const std::uint8_t* data, std::size_t size);
int alias(const std::uint8_t* data, std::size_t size);
int refs(const std::uint8_t* data, std::size_t size);
int release_asset(const std::uint8_t* data, std::size_t size);
int state(const std::uint8_t* data, std::size_t size);
int key_pin(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
