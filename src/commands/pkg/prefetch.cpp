// The install run's look-ahead: a downloader that fetches the coming
// packages in install order, and a pool of workers, sized by the cores this
// process may use, that check each tarball, cache it and unpack it with a
// `tar` of its own. It requests no more packages past the one the run is on
// than there are workers, one to keep each busy, and no more tarball bytes
// than the cores unpack in about a second; the workers take the package the
// run waits for first, then the largest, so that a large archive's `tar`
// starts as soon as it is downloaded instead of when the run comes to it.
#include "commands/pkg/prefetch.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "commands/repo/fetch_into.hpp"
#include "core/archive_safety.hpp"
#include "core/gnu_tar.hpp"
#include "core/process.hpp"
#include "core/fsutil.hpp"
#include "core/staged_file.hpp"
#include "core/integrity.hpp"
#include "core/interrupt.hpp"
#include "core/state.hpp"
#include "output/output.hpp"

namespace commands::pkg::install {

struct Fetched::Job {
  std::size_t index = 0;
  const ResolvedEntry* entry = nullptr;
  fs::path staging;

  // Progress, under the pipeline's lock.
  bool requested = false;  // taken up by the downloader
  bool fetching = false;
  std::uint64_t bytes = 0;  // the tarball's size, once downloaded
  std::unique_ptr<core::fsutil::StagedFile> file;  // downloaded, not yet checked
  bool fetched = false;  // downloaded, checked and cached, or failed
  std::string digest;
  std::exception_ptr fetch_error;
  bool cache_is_new = false;  // no cache file was there before this fetch wrote one
  bool unpacking = false;
  bool unpack_started = false;
  bool unpacked = false;
  std::exception_ptr unpack_error;
  int out_fd = -1;  // what tar wrote, kept to be shown when the run gets there
  int err_fd = -1;
  bool discarded = false;
  // Set when the job is given up, or the run ends: its transfer is cut,
  // stalled or not.
  std::atomic<bool> cut = false;

  // Handed over to install_one: from then on the cache file, and the staging
  // directory, are its business.
  bool cache_handed = false;
  bool staging_handed = false;

  ~Job() {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
  }
};

namespace {

using Job = Fetched::Job;

// The tarball bytes that the look-ahead may hold for each core: about what
// a core unpacks in a second, so that the workers always have work past a
// large package the run waits for, and no more than that is thrown away
// when the run fails.
constexpr std::uint64_t kBytesPerCore = 8u << 20;
// Entries planned at a time (their staging directories journalled in one
// write), whatever their size: planning requests nothing.
constexpr std::size_t kPlannedPerCore = 32;
constexpr std::size_t kMinPlanned = 32;
constexpr std::size_t kMaxPlanned = 512;

// Only GNU tar unpacks what the checks passed. Without it no package can be
// unpacked: like a failed check, that ends every run. Asked once per
// process, by whichever thread gets here first.
void require_gnu_tar() {
  try {
    core::gnu_tar::require();
  } catch (const core::interrupt::Interrupted&) {
    throw;
  } catch (const zido::Error& e) {
    if (e.machine()) throw;  // tar could not be asked: no answer about it
    throw TrustFailure(e);
  }
}

// The tarball, written beside its cache file `C` under a temporary name
// and hashed as its bytes arrive: however large, it is never held in
// memory.
struct Download {
  std::unique_ptr<core::fsutil::StagedFile> file;
  std::string digest;
  std::uint64_t bytes = 0;
};

// A download the run no longer wants ends as soon as `cut` is set.
Download download(client::ZidoClient& client, const ResolvedEntry& entry, const std::atomic<bool>& cut) {
  // Nothing is fetched that could not be unpacked; a run with nothing to
  // fetch never asks.
  require_gnu_tar();
  const fs::path& C = entry.cached;
  core::fsutil::create_dirs(C.parent_path());
  Download d{std::make_unique<core::fsutil::StagedFile>(C), {}};
  core::integrity::Sha256 hasher;
  const std::uint16_t status = repo::fetch_into(
      client, entry.tarball, *d.file,
      [&](const char* data, size_t len) {
        hasher.update(data, len);
        d.bytes += len;
      },
      &cut);
  if (!output::is_success(status))
    throw zido::Error("download failed for " + entry.at + ": HTTP " + std::to_string(status));
  d.digest = "sha256-" + hasher.finish_hex();
  return d;
}

// The integrity, signature and archive safety checks on the downloaded
// file; then it becomes the cache file.
void check_and_cache(const ResolvedEntry& entry, const Opts& opts, const std::optional<core::crypto::RegistryKey>& key,
                     core::fsutil::StagedFile& file, const std::string& D, bool& cache_is_new) {
  const fs::path& C = entry.cached;
  const std::optional<std::string>& owner = entry.owner;
  const std::string& at = entry.at;
  const std::string& integrity = entry.integrity;
  if (!integrity.empty() && integrity != D)
    throw TrustFailure("integrity check failed for " + at + ": expected " + integrity + ", got " + D);
  if (integrity.empty() && !opts.allow_unsigned)
    throw TrustFailure("refusing to install " + at +
                       ": no trusted integrity hash (pass --allow-unsigned to override)");

  const std::string& signature = entry.signature;
  [&] {
    if (!owner) {
      if (opts.allow_unsigned) return;
      throw TrustFailure("cannot verify " + at +
                         ": no owner to bind a signature to (pass --allow-unsigned to override)");
    }
    if (signature.empty()) {
      if (opts.allow_unsigned) return;
      throw TrustFailure("refusing to install " + at + ": release is not signed (pass --allow-unsigned to override)");
    }
    if (!key) {
      if (opts.allow_unsigned) return;
      throw TrustFailure("cannot verify " + at +
                         ": registry signing key unavailable (pass --allow-unsigned to override)");
    }
    if (const auto& kid = entry.signing_key_id; kid && *kid != key->key_id)
      throw TrustFailure("signing-key mismatch for " + at + ": signed by " + *kid + ", pinned key is " + key->key_id);
    if (!core::crypto::verify_signature(*owner, entry.slug, entry.version, integrity, signature, key->public_key))
      throw TrustFailure("signature verification FAILED for " + at + ": refusing to install");
  }();

  // The archive is judged before it has its cache name, so an unsafe one
  // never gets it.
  try {
    core::archive_safety::assert_safe_archive(file.temp(), C);
  } catch (const zido::Error& e) {
    throw TrustFailure(e);
  }

  // Cache: the checked file takes its name whole, so a reader never sees
  // half a file; it is not forced to disk: it is never read back as a cache
  // hit, and a crash costs nothing but a download.
  cache_is_new = !core::fsutil::exists_nofollow(C);
  file.commit();
}

// The staging directory made afresh, tar run into the tree inside it
// (staged_tree), the tree checked and made the installer's own; tar's
// standard output and error go to `out_fd` and `err_fd` when given. The
// staging directory is the installer's alone, so what tar makes is out of
// everybody else's reach until then, whatever owners and modes it keeps from
// the archive (the archive's "." entry gives the tree's top its mode when tar
// finishes), and a package may be unpacked long before the run reaches it.
// A top the archive does not name keeps the mode any new directory gets.
void extract(const fs::path& C, const fs::path& S, const std::string& at, int out_fd = -1, int err_fd = -1) {
  require_gnu_tar();
  core::fsutil::remove_tree_quietly(S);
  if (::mkdir(S.c_str(), 0700) != 0) throw zido::os_error(errno, "creating the staging directory " + S.string());
  const fs::path tree = staged_tree(S);
  if (::mkdir(tree.c_str(), 0777) != 0) {
    const int err = errno;
    core::fsutil::remove_tree_quietly(S);
    throw zido::os_error(err, "creating " + tree.string());
  }
  // Only tar's refusal of the archive is the package's failure. One for
  // want of a process, a pipe or memory is the machine's, and so is a
  // signal (one the run took over stops it): no package is passed by for
  // those.
  bool extracted = false;
  try {
    core::process::Options options;
    options.output_fd = out_fd;
    options.error_fd = err_fd;
    extracted = core::process::succeeded(
        core::gnu_tar::run({"xzf", C.string(), "-C", tree.string(), "--warning=no-unknown-keyword"}, options).status);
  } catch (const core::interrupt::Interrupted&) {
    core::fsutil::remove_tree_quietly(S);
    throw;
  } catch (zido::Error& e) {
    if (e.machine()) {
      core::fsutil::remove_tree_quietly(S);
      e.context("failed to extract tarball for " + at);
      throw;
    }
    extracted = false;
  }
  if (!extracted) {
    core::fsutil::remove_tree_quietly(S);
    throw zido::Error("failed to extract tarball for " + at);
  }
  try {
    core::archive_safety::check_unpacked_tree(tree);
  } catch (const zido::Error& e) {
    core::fsutil::remove_tree_quietly(S);
    throw TrustFailure(e);
  }
}

// Where what tar says waits until the run reaches its package: an unnamed
// file on disk beside the cache, as a tarball of many members can make tar
// say a great deal; in memory where the disk offers no unnamed files.
int held_output(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  return fd >= 0 ? fd : ::memfd_create("tar-output", MFD_CLOEXEC);
}

// A held output that caught nothing is let go at once, so that the
// descriptors held follow what tar said, not how far the look-ahead reaches.
void drop_if_empty(int& fd) {
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size == 0) {
    ::close(fd);
    fd = -1;
  }
}

// Writes what a descriptor captured to one of this process's streams.
void replay(int from, int to) {
  if (from < 0 || ::lseek(from, 0, SEEK_SET) != 0) return;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += w;
    }
  }
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many packages the look-ahead may request past the one the run is on:
// one for each unpacker, which keeps every one of them busy while the run
// places a package, and no more, so that a run that ends on a failing
// package has asked the registry for little it never uses. Never so many
// that their descriptors (two each, at worst, while tar runs and while what
// it said waits for the run) come near the process's limit.
std::size_t requests_ahead(std::size_t unpackers) {
  std::size_t most = unpackers;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t spare = limit.rlim_cur > 64 ? static_cast<std::size_t>(limit.rlim_cur - 64) / 2 : 1;
    most = std::max<std::size_t>(1, std::min(most, spare));
  }
  return most;
}

// Whether two module directories may not be worked on at the same time:
// one is the other or inside it, or one's name continues the other's with
// ".tmp-", the mark of staging and set-aside copies that a sweep removes.
bool paths_related(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia == *ib) continue;
    const std::string x = ia->string(), y = ib->string();
    return x.rfind(y + ".tmp-", 0) == 0 || y.rfind(x + ".tmp-", 0) == 0;
  }
  return true;
}

}  // namespace

struct Prefetch::State {
  client::ZidoClient& client;
  const std::vector<ResolvedEntry>& entries;
  const Opts opts;
  const std::optional<core::crypto::RegistryKey> key;

  std::mutex mu;
  // Each waits on its own: the downloader for work, the unpackers for
  // tarballs, the run for the progress of a package.
  std::condition_variable fetch_cv;
  std::condition_variable unpack_cv;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> to_fetch;
  std::deque<std::shared_ptr<Job>> to_unpack;
  std::vector<std::shared_ptr<Job>> live;  // planned and not yet settled
  std::size_t current = 0;
  std::size_t planned = 0;
  std::size_t window = 4;
  std::shared_ptr<Job> paused_on;  // a failed fetch the run has not reached
  // Downloaded and not yet checked: at most as many as the pool has
  // workers, so that the requests run only a little ahead of the checks.
  std::size_t unchecked = 0;
  std::size_t workers = 1;
  // Requested and not yet taken by the run (nor given up), and their bytes.
  // Those past the package the run is on are bounded by `most_ahead`, and
  // all of them by `byte_budget`, so that the requests run ahead of the run
  // only as far as the unpacking needs, whatever holds the run up.
  std::size_t in_hand = 0;
  std::uint64_t in_hand_bytes = 0;
  std::size_t most_ahead = 1;
  std::uint64_t byte_budget = kBytesPerCore;
  // Set when the run ends: work in flight is cut short, as it would only be
  // thrown away (a stalled download would hold the run open).
  bool stop = false;
  // What ended a thread's loop, for the run to end with.
  std::exception_ptr broken;
  std::vector<fs::path> parents_created;
  // The staging directory of every job, in the journal before the job is
  // handed to the downloader, so that a run that dies leaves none for good.
  StagingJournal journal;
  // The last planning stopped at an entry that waits for the run.
  bool held_up = false;
  std::thread downloader;
  std::vector<std::thread> unpackers;
  // A signal the run takes over stops the run's waits for a package.
  core::interrupt::Waker waker{[this] {
    { std::lock_guard<std::mutex> lk(mu); }
    cv.notify_all();
  }};

  State(client::ZidoClient& c, const std::vector<ResolvedEntry>& e, const Opts& o,
        const std::optional<core::crypto::RegistryKey>& k)
      : client(c), entries(e), opts(o), key(k) {}

  // A thread's loop; what escapes it (memory running out where no job can
  // take it) breaks the pipeline: the run's waits end with it.
  void guarded(void (State::*loop)()) noexcept {
    try {
      (this->*loop)();
    } catch (...) {
      std::lock_guard<std::mutex> lk(mu);
      if (!broken) broken = std::current_exception();
      stop = true;
      cv.notify_all();
      fetch_cv.notify_all();
      unpack_cv.notify_all();
    }
  }

  // Rethrows what broke the pipeline, if anything did; under the lock.
  void check_broken() const {
    if (broken) std::rethrow_exception(broken);
  }

  // Tells the threads to stop, cutting the transfers in flight.
  void stop_workers() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
      for (const auto& job : live) job->cut = true;
    }
    fetch_cv.notify_all();
    unpack_cv.notify_all();
  }

  // Stops the threads that started and waits for them: for a pipeline whose
  // threads could not all start, which was given no work yet.
  void stop_threads() noexcept {
    stop_workers();
    if (downloader.joinable()) downloader.join();
    for (auto& t : unpackers)
      if (t.joinable()) t.join();
  }

  // Whether the downloader may take up the first job waiting. The entry the
  // run waits for always may.
  bool may_request() const {
    if (to_fetch.empty()) return false;
    const Job& next = *to_fetch.front();
    if (next.discarded || next.index == current) return true;
    return (!paused_on || next.index < paused_on->index) && unchecked < workers && in_hand_past_current() < most_ahead &&
           in_hand_bytes < byte_budget;
  }

  // Requested, not yet taken by the run nor given up, and past the package
  // the run is on.
  std::size_t in_hand_past_current() const {
    for (const auto& j : live)
      if (j->index == current && j->requested && !settled(*j)) return in_hand - 1;
    return in_hand;
  }

  // The next job for a worker: the one the run waits for, else the largest
  // archive (the earliest of equals), whose tar takes longest.
  std::shared_ptr<Job> next_to_unpack() {
    auto best = to_unpack.begin();
    for (auto it = to_unpack.begin(); it != to_unpack.end(); ++it) {
      const Job& j = **it;
      if (j.index == current) {
        best = it;
        break;
      }
      if (j.bytes > (*best)->bytes) best = it;
    }
    std::shared_ptr<Job> job = std::move(*best);
    to_unpack.erase(best);
    return job;
  }

  // The look-ahead asks for nothing past a package whose fetch failed,
  // until the run has gone past it (the package was optional).
  void refresh_pause() {
    const std::shared_ptr<Job> was = std::move(paused_on);
    paused_on = nullptr;
    for (const auto& j : live)
      if (j->fetch_error && !j->discarded && j->index >= current && (!paused_on || j->index < paused_on->index))
        paused_on = j;
    // The downloader is woken only when this changes what it may request:
    // a run through thousands of current packages wakes it for none.
    if (paused_on != was) fetch_cv.notify_one();
  }

  void download_loop() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      fetch_cv.wait(lk, [&] { return stop || may_request(); });
      if (stop) return;
      std::shared_ptr<Job> job = to_fetch.front();
      to_fetch.pop_front();
      if (job->discarded) continue;
      job->requested = true;
      ++in_hand;
      job->fetching = true;
      lk.unlock();
      Download d;
      std::exception_ptr error;
      try {
        d = download(client, *job->entry, job->cut);
      } catch (...) {
        error = std::current_exception();
      }
      lk.lock();
      job->fetching = false;
      if (error) {
        job->fetched = true;
        job->fetch_error = error;
        refresh_pause();
        cv.notify_all();
        continue;
      }
      job->digest = std::move(d.digest);
      job->file = std::move(d.file);
      job->bytes = d.bytes;
      // Counted until the run takes it, or gives it up (perhaps already).
      if (!settled(*job)) in_hand_bytes += d.bytes;
      ++unchecked;
      to_unpack.push_back(job);
      unpack_cv.notify_one();
      cv.notify_all();  // a discard may be waiting for the download to end
    }
  }

  // A downloaded job leaves the checks, checked or not.
  void release_unchecked(Job& job) {
    --unchecked;
    job.file.reset();  // committed, or its temporary file goes
    fetch_cv.notify_one();
  }

  // Checks and caches a downloaded job; then unpacks it when it passed.
  void unpack_loop() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      unpack_cv.wait(lk, [&] { return stop || !to_unpack.empty(); });
      if (stop) return;
      std::shared_ptr<Job> job = next_to_unpack();
      if (job->discarded) {
        release_unchecked(*job);
        continue;
      }
      job->unpacking = true;
      lk.unlock();
      std::exception_ptr error;
      bool cache_is_new = false;
      try {
        check_and_cache(*job->entry, opts, key, *job->file, job->digest, cache_is_new);
      } catch (...) {
        error = std::current_exception();
      }
      lk.lock();
      release_unchecked(*job);
      job->fetched = true;
      job->fetch_error = error;
      job->cache_is_new = cache_is_new;
      // Failed, or given up while it was checked: no tar for it.
      if (error || job->discarded || stop) {
        job->unpacking = false;
        if (error) refresh_pause();
        cv.notify_all();
        continue;
      }
      cv.notify_all();
      job->unpack_started = true;
      lk.unlock();
      std::vector<fs::path> made;
      int out_fd = -1, err_fd = -1;
      try {
        made = core::fsutil::create_dirs(job->entry->module_dir.parent_path());
        out_fd = held_output(job->entry->cached.parent_path());
        err_fd = held_output(job->entry->cached.parent_path());
        extract(job->entry->cached, job->staging, job->entry->at, out_fd, err_fd);
        drop_if_empty(out_fd);
        drop_if_empty(err_fd);
      } catch (...) {
        error = std::current_exception();
        // Whatever stopped it (memory running out too), nothing half-unpacked stays.
        core::fsutil::remove_tree_quietly(job->staging);
      }
      lk.lock();
      job->unpacking = false;
      job->unpacked = true;
      job->unpack_error = error;
      job->out_fd = out_fd;
      job->err_fd = err_fd;
      parents_created.insert(parents_created.end(), made.begin(), made.end());
      cv.notify_all();
    }
  }

  // Waits for the work in flight on `job`, then takes back what it left
  // that install_one was not handed.
  void discard(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Job>& job) {
    settle(*job);
    job->discarded = true;
    job->cut = true;
    // A transfer in flight ends within a second or so of its cut; after a
    // signal it is not waited for even that long, and its partial file goes
    // with the process (see ~Prefetch).
    cv.wait(lk, [&] { return !job->unpacking && (!job->fetching || core::interrupt::taken()); });
    job->file.reset();  // fetched ahead, never checked
    if (job->unpack_started && !job->staging_handed) core::fsutil::remove_tree_quietly(job->staging);
    if (job->cache_is_new && !job->cache_handed) ::unlink(job->entry->cached.c_str());
    if (paused_on == job) refresh_pause();
  }

  bool settled(const Job& job) const { return job.discarded || job.staging_handed; }

  // The job is taken by the run, or given up: the look-ahead may request
  // another in its place.
  void settle(const Job& job) {
    if (!job.requested || settled(job)) return;
    --in_hand;
    in_hand_bytes -= job.bytes;
    fetch_cv.notify_one();
  }

  std::shared_ptr<Job> make_job(std::size_t index, const ResolvedEntry& entry) {
    auto job = std::make_shared<Job>();
    job->index = index;
    job->entry = &entry;
    job->staging = tmp_dir_for(entry.module_dir);
    journal.add(job->staging);
    live.push_back(job);
    return job;
  }

  void forget_settled() {
    live.erase(std::remove_if(live.begin(), live.end(),
                              [&](const std::shared_ptr<Job>& j) {
                                if (!settled(*j)) return false;
                                // Placed by the run, or removed.
                                journal.drop(j->staging);
                                return true;
                              }),
               live.end());
  }
};

// ---- Fetched ----

std::string Fetched::digest() {
  Prefetch::State& s = *owner_->state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.cv.wait(lk, [&] { return job_->fetched || core::interrupt::taken() || s.broken; });
  core::interrupt::check();
  s.check_broken();
  job_->cache_handed = true;
  if (job_->fetch_error) std::rethrow_exception(job_->fetch_error);
  return job_->digest;
}

void Fetched::unpack() {
  Prefetch::State& s = *owner_->state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.cv.wait(lk, [&] { return job_->unpacked || core::interrupt::taken() || s.broken; });
  core::interrupt::check();
  s.check_broken();
  s.settle(*job_);
  job_->staging_handed = true;
  lk.unlock();
  replay(job_->out_fd, STDOUT_FILENO);
  replay(job_->err_fd, STDERR_FILENO);
  if (job_->unpack_error) std::rethrow_exception(job_->unpack_error);
}

// ---- Prefetch ----

Prefetch::Prefetch(client::ZidoClient& client, const std::vector<ResolvedEntry>& entries, const Opts& opts,
                   const std::optional<core::crypto::RegistryKey>& key)
    : state_(std::make_unique<State>(client, entries, opts, key)) {
  State& s = *state_;
  // Two unpackers a core: each one's tar waits on its gzip and on the disk
  // part of the time. The look-ahead keeps every unpacker fed past a large
  // package, within the bytes and the packages in hand the cores set.
  const std::size_t cores = usable_cores();
  const std::size_t unpackers = 2 * cores;
  s.workers = unpackers;
  s.most_ahead = requests_ahead(unpackers);
  s.byte_budget = kBytesPerCore * cores;
  s.window = std::clamp(kPlannedPerCore * cores, kMinPlanned, kMaxPlanned);
  s.unpackers.reserve(unpackers);
  // A thread that cannot start (a process limit, memory) is the run's error;
  // those already started are stopped and joined first, as nothing was
  // handed to them yet.
  const char* starting = "starting a thread to download packages";
  try {
    s.downloader = std::thread([&s] { s.guarded(&State::download_loop); });
    starting = "starting a thread to unpack packages";
    for (std::size_t i = 0; i < unpackers; ++i) s.unpackers.emplace_back([&s] { s.guarded(&State::unpack_loop); });
  } catch (const std::system_error& e) {
    s.stop_threads();
    throw core::process::ResourceFailure(zido::os_error(e.code().value(), starting));
  } catch (...) {
    s.stop_threads();
    throw;
  }
}

Prefetch::~Prefetch() {
  State& s = *state_;
  s.stop_workers();
  // A signal ends the process once the run is taken back: a download that
  // waits for the registry is not waited for, and the pipeline it reports
  // to stays in place until then.
  const bool interrupted = core::interrupt::taken() != 0;
  if (s.downloader.joinable()) {
    if (interrupted) s.downloader.detach();
    else s.downloader.join();
  }
  for (auto& t : s.unpackers)
    if (t.joinable()) t.join();
  {
    // Nothing here asks for memory: this runs as a failed run unwinds, when
    // memory may have run out, and nothing may be left of what the
    // look-ahead made.
    std::unique_lock<std::mutex> lk(s.mu);
    for (const auto& job : s.live)
      if (!s.settled(*job)) s.discard(lk, job);
    // Directories made only for packages the run never reached: one that
    // holds a package placed is not empty, and stays.
    for (auto it = s.parents_created.rbegin(); it != s.parents_created.rend(); ++it) ::rmdir(it->c_str());
  }
  if (interrupted) static_cast<void>(state_.release());
}

void Prefetch::reach(std::size_t index, Run& run) {
  const Records& records = run.records;
  State& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.current = index;
  // Packages the run went past without taking their files (it skipped them).
  for (const auto& job : std::vector<std::shared_ptr<Job>>(s.live))
    if (job->index < index && !s.settled(*job)) s.discard(lk, job);
  s.forget_settled();
  // The run went on past a failed fetch (the package was optional): so does
  // the look-ahead.
  s.refresh_pause();
  // A job waiting may be the one the run now waits for, which the downloader
  // may always request.
  if (!s.to_fetch.empty()) s.fetch_cv.notify_one();

  // Planned in stretches, half a window at a time, so that the journal is
  // written once for many jobs; every time while an entry holds it up.
  if (!s.held_up && s.planned > index + s.window / 2) return;
  s.held_up = true;
  std::vector<std::shared_ptr<Job>> jobs;
  const std::size_t end = std::min(s.entries.size(), index + s.window);
  for (std::size_t m = std::max(s.planned, index); m < end; ++m) {
    const ResolvedEntry& e = s.entries[m];
    // What install_one refuses before any request stops the look-ahead
    // here until the run has dealt with it (the refusal may end the run).
    if (e.refused || e.tarball.empty()) break;
    bool clash = false;
    for (std::size_t k = index; k < m && !clash; ++k) {
      const ResolvedEntry& other = s.entries[k];
      clash = other.key == e.key || other.cached == e.cached || paths_related(other.module_dir, e.module_dir);
    }
    if (clash) break;  // waits until the run has dealt with the other one
    try {
      check_collisions(e, records);
    } catch (const zido::Error&) {
      break;
    }
    s.planned = m + 1;
    const json* found = records.find(e.key);
    if (!found || !found_current(*found, e.version, e.module_dir))
      jobs.push_back(s.make_job(m, e));
  }
  if (s.planned == end) s.held_up = false;
  // In the journal before the downloader sees them.
  s.journal.write();
  if (jobs.empty()) return;
  for (auto& job : jobs) s.to_fetch.push_back(std::move(job));
  s.fetch_cv.notify_one();
}

Fetched Prefetch::take(const ResolvedEntry& entry) {
  State& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  std::shared_ptr<Job> job;
  for (const auto& j : s.live)
    if (j->index == s.current && !j->discarded) job = j;
  if (job && job->entry == &entry) return Fetched(job, this);
  // Not looked ahead for: fetched now, before the rest.
  if (job) s.discard(lk, job);
  job = s.make_job(s.current, entry);
  s.journal.write();
  s.to_fetch.push_front(job);
  s.fetch_cv.notify_one();
  return Fetched(job, this);
}

}  // namespace commands::pkg::install
