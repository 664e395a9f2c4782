#pragma once
// The install run's look-ahead. While one package is being placed, its
// scripts run and its records are written, the packages after it are already
// downloaded (one request at a time, in install order, on the run's one
// connection), then checked, cached and unpacked by a pool of workers, two
// `tar` processes a core at once, each into the package's own staging
// directory.
// Placing, scripts, skills and records stay with install_one, in install
// order.
//
// Only what install_one is certain to ask for is fetched ahead, so the
// registry sees the requests of a sequential run: a package found current is
// not fetched; one that shares a record key, a module directory or a cache
// file with a package still in hand waits until the run reaches it; and an
// entry the run would refuse before downloading it (its names, its module
// directory against the records, no tarball) is not fetched, nor anything
// after it, until the run has dealt with it. A failed download stops the
// fetching there in the same way. Only a package that fails after its
// download (its checks, its unpacking, its scripts) may find later packages
// already requested: no more of them than there are workers (two a core),
// and no more of their tarballs' bytes than the cores set, however long the
// run spends on one package's scripts. The workers check and unpack the
// package the run waits for first, then the largest downloaded, so that a
// large archive is not left for when the run reaches it. What tar says
// is held back and shown when the run reaches its package. What the
// look-ahead did for packages the run never reached (cache files it wrote,
// staging directories, directories it created) goes when the run ends; each
// staging directory is in the journal before it is made, for a run killed
// outright.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "commands/pkg/install.hpp"
#include "core/crypto.hpp"

namespace commands::pkg::install {

class Prefetch;

// One package's tarball on its way to a staging directory.
class Fetched {
 public:
  struct Job;

  // "sha256-" and the hex digest of the verified tarball, which is in the
  // cache by now. Throws what failed: the download, a check or the cache.
  std::string digest();

  // The tarball unpacked inside the module directory's staging directory
  // (staged_tree of tmp_dir_for): that is removed and made afresh, `tar`
  // fills the tree in it, and the tree is checked and made the installer's
  // own. Throws when that failed, with the staging directory gone.
  void unpack();

 private:
  friend class Prefetch;
  Fetched(std::shared_ptr<Job> job, Prefetch* owner) : job_(std::move(job)), owner_(owner) {}
  std::shared_ptr<Job> job_;
  Prefetch* owner_ = nullptr;
};

class Prefetch {
 public:
  // `entries`: the run's entries in install order; they must outlive the
  // pipeline. The client is used only by the pipeline's downloader while the
  // pipeline lives.
  Prefetch(client::ZidoClient& client, const std::vector<ResolvedEntry>& entries, const Opts& opts,
           const std::optional<core::crypto::RegistryKey>& key);
  // Waits for the work in flight and removes what it left for packages that
  // were never handed over.
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // The run is about to install entries[index], with its records as they
  // stand: the look-ahead moves on from there.
  void reach(std::size_t index, Run& run);

  // The fetch of the entry reached last; fetched now, ahead of anything
  // else, if it was not ahead.
  Fetched take(const ResolvedEntry& entry);

  struct State;

 private:
  friend class Fetched;
  std::unique_ptr<State> state_;
};

}  // namespace commands::pkg::install
