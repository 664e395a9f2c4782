#pragma once
// The lockfile, <prefix>/.lock.json: the resolver's entries of the install
// runs in install order, and for each package the digest of the bytes that
// were installed, so that `pkg ci` can replay it without the resolver.

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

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

  // The resolver's entries, in install order; empty when there are none.
  json resolved() const;

  // Whether "packages" holds `key` at this version and digest.
  bool pins(const std::string& key, const std::string& version, const std::string& integrity) const;
  // Files the resolver's entry under `key` in "packages", with the digest of
  // the bytes that were installed.
  void pin(const std::string& key, const json& entry, const std::string& integrity);
  // The entry was installed in this run under `key`: it takes the place of
  // the resolved entry of that name, or joins the end, and the key joins
  // "order" once.
  void add(const std::string& key, const json& entry);
  // Forgets the packages in "resolved", "order" and "packages"; true when
  // that changed anything.
  bool prune(const std::set<std::string>& names);

  // Writes the document as it is.
  void save() const;
  // Stamps "generatedAt" with the current time and writes the document.
  void save_generated();

 private:
  explicit Lockfile(json doc) : doc_(std::move(doc)) {}
  json& packages();
  json doc_;
};

}  // namespace commands::pkg::install
