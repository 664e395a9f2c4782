#pragma once
// The lockfile, <prefix>/.lock.json: the resolver's entries of the install
// runs in install order, and for each package the digest of the bytes that
// were installed, so that `pkg ci` can replay it without the resolver.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/pkg/entry.hpp"
#include "core/fsutil.hpp"

namespace commands::pkg::install {

class Lockfile {
 public:
  using json = nlohmann::ordered_json;

  // The lockfile on disk; nothing when there is none. Throws zido::Error
  // when it exists but cannot be read, like core::state::load_lock.
  static std::optional<Lockfile> load();
  // What an install run starts from: the "resolved", "order" and "packages"
  // of the lockfile on disk (each empty when it has none), nothing else.
  // Throws like load.
  static Lockfile for_run();
  // Removes the packages from the lockfile on disk, so that `ci` does not
  // bring them back. A lockfile that cannot be read is left as it is, for
  // `ci` to report; one that has none of them is not written.
  static void forget(const std::set<std::string>& names);

  // The resolver's entries kept, decoded, in install order; none when there
  // are none.
  std::vector<ResolvedEntry> entries() const;

  // Whether "packages" holds `key` at this version and digest.
  bool pins(const std::string& key, const std::string& version, const std::string& integrity);
  // Files the entry under its key in "packages", with the digest of the
  // bytes that were installed.
  void pin(const ResolvedEntry& entry, const std::string& integrity);
  // The entry was installed (or found current) in this run: it takes the
  // place of the kept entry of that name, or joins the end, and its key
  // joins "order" once.
  void add(const ResolvedEntry& entry);
  // Forgets the packages in "resolved", "order" and "packages"; true when
  // that changed anything.
  bool prune(const std::set<std::string>& names);

  // Writes the document as it is.
  void save() const;
  // Stamps "generatedAt" with the current time and writes the document.
  void save_generated();
  // Stamps it so and writes it beside the file, to take its place on
  // commit (core::state::prepare_lock).
  core::fsutil::PendingFile prepare_generated();

  Lockfile(Lockfile&&) noexcept;
  Lockfile& operator=(Lockfile&&) noexcept;
  ~Lockfile();

 private:
  explicit Lockfile(json doc);
  // What a run looks up for every package it files, made on first use.
  struct Index;
  Index& index();
  // Stamps "generatedAt" with the current time.
  void stamp();
  json doc_;
  std::unique_ptr<Index> index_;
};

}  // namespace commands::pkg::install
