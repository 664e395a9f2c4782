#pragma once
// File helpers of the package core.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interrupt.hpp"

namespace core::fsutil {

// Owns an open descriptor (or -1) and closes it when it goes out of scope.
class Fd {
 public:
  Fd() : fd_(-1) {}
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A file's identity on its file system. Its device and inode name it only
// while it lives: once it is gone, the file system gives the inode number
// to the next file it makes (ext4 at once, in the same directory). So the
// identity also holds what such a new file cannot share:
//  - `born`, its birth time (statx), in nanoseconds since the epoch. The
//    clock it is read from moves in ticks of a few milliseconds, so a file
//    made within the tick its predecessor went in may share it;
//  - `handle`, a digest of the file system's handle for it
//    (name_to_handle_at), which carries the inode's generation: a number
//    that the file system changes each time it gives the inode out again
//    (ext4, XFS, Btrfs, tmpfs; NFS and FUSE keep their own).
// Either is nothing where the file system does not tell it, and in an
// identity that an earlier version recorded. Where neither is known, the
// identity is as good as its inode number, as it was before.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::optional<std::uint64_t> born;
  std::optional<std::uint64_t> handle;
  // The same file: the same device and inode, and each mark the same where
  // both sides know it. One side's missing mark is not compared, so that an
  // identity recorded without it (an earlier version's journal) still
  // names the file it named.
  bool operator==(const FileId& other) const noexcept;
};

struct Look;  // one look at a path (below)

// Reads the descriptor to its end in blocks of 1 MiB, handing each to `sink`
// and going on after EINTR; returns the number of bytes read. Throws the OS
// error.
std::uint64_t read_chunks(int fd, const std::function<void(const unsigned char*, std::size_t)>& sink);

// The most bytes a reader takes of a file, and the cause that refuses a
// longer one: a regular file is refused by its length before a byte of it is
// read, a pipe as soon as it has given more.
struct ReadLimit {
  std::uint64_t max_bytes;
  std::string too_large;
};

// The limit of a text that goes to core::json_read, refused in the reader's
// own words: a file it would refuse costs no memory first.
ReadLimit json_text_limit();

// The whole of a JSON file the program keeps (a state document,
// config.json), through InputFile as a regular file only, within
// json_text_limit: a pipe, a device or a socket is refused unopened. Throws
// zido::Error with the cause alone (no context).
std::string read_file(const std::filesystem::path& path);

// The whole file, or nothing when it does not exist (ENOENT, or a path
// component that is not a directory). Other failures throw like read_file.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Writes all the bytes to the descriptor, going on after EINTR; throws the
// OS error.
void write_all(int fd, std::string_view bytes);

// Writes the bytes under a temporary name beside `path` (mode 0644 before the
// umask) and renames it into place, so a reader never sees half a file. Not
// forced to disk: for files that are cheap to make again.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

// A file the user named (an image, a file to push, an asset), opened once,
// following links, and read to its end. A directory, a device or a socket is
// refused before anything is read, with an error naming the path; a pipe
// (`/dev/stdin`, `<(...)`, a named pipe) is drained at once into an unlinked
// temporary file, so its bytes can be sent whole with a known length.
class InputFile {
 public:
  enum class Accept {
    FileOrPipe,
    // A file the user keeps in their directory and that may be rewritten
    // (a manifest, a SKILL.md): a pipe is refused too, without being opened.
    RegularOnly,
    // A file read only when it is there as a regular file (an ignore file, a
    // file the linter looks at): nothing there, or anything else (a
    // directory, a pipe, a device, a socket, a link to one), leaves the
    // InputFile closed without an error and is never opened.
    RegularOrNothing,
  };

  // `name` is the text that errors carry above the cause: the path when not
  // given, nothing when empty. With a `limit`, a longer file is refused (a
  // pipe is drained no further than past it). Throws zido::Error.
  explicit InputFile(const std::filesystem::path& path, const std::optional<std::string>& name = std::nullopt,
                     Accept accept = Accept::FileOrPipe, const std::optional<ReadLimit>& limit = std::nullopt);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // False only when RegularOrNothing found no regular file; a closed
  // InputFile reads as empty.
  bool is_open() const { return open_; }
  // The length the content is sent with; a file that changes it afterwards
  // is refused when read, never sent short.
  std::uint64_t size() const { return size_; }

  // Up to `n` bytes from `offset`; 0 only at the end. Throws zido::Error.
  std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n);
  // The whole content, read to the end.
  std::string read_all();
  // The whole content handed to `sink` in blocks of 1 MiB, never held whole
  // (for a file hashed or archived as it is read): exactly size() bytes, and
  // a file that grew or shrank meanwhile is refused, naming it.
  void read_chunks(const std::function<void(const unsigned char*, std::size_t)>& sink);
  // Lets go of the descriptor of a regular file until the next read, which
  // opens it again and refuses it unless it is still the same file with the
  // same length: a form of thousands of files then holds one descriptor at a
  // time. A drained pipe keeps its temporary file.
  void park();

 private:
  void reopen();
  std::size_t checked_pread(std::uint64_t offset, char* buf, std::size_t n);
  // Whether `bytes` go past the limit (refused with limit_->too_large).
  bool over_limit(std::uint64_t bytes) const;
  std::filesystem::path path_;
  std::string name_;
  std::optional<ReadLimit> limit_;
  int fd_ = -1;
  bool open_ = false;
  bool regular_ = false;
  FileId id_;
  std::uint64_t size_ = 0;
};

// The whole content of a file the user named, through InputFile.
std::string read_user_file(const std::filesystem::path& path, const std::optional<std::string>& name = std::nullopt,
                           InputFile::Accept accept = InputFile::Accept::FileOrPipe,
                           const std::optional<ReadLimit>& limit = std::nullopt);

// The whole content of the regular file at the path (RegularOrNothing), or
// nothing: when no regular file is there, or it cannot be opened, read or
// kept within `limit`. Memory running out is never taken for no file: it
// travels on (std::bad_alloc), as it does from everywhere else.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             const std::optional<ReadLimit>& limit = std::nullopt);

// The most bytes read of a text file found in a user's package (README.md,
// a SKILL.md, install.sh, an ignore file): far above any real one, low enough
// that holding it costs little.
inline constexpr std::uint64_t PACKAGE_TEXT_MAX_BYTES = std::uint64_t{32} << 20;

// A text file of a user's package, read once, whole: nothing when no regular
// file is there (a pipe, a device or a socket is never opened) or it cannot
// be opened or read, as read_regular_file. One longer than
// PACKAGE_TEXT_MAX_BYTES is refused with an error under `name`, never taken
// for no file; memory running out travels on.
std::optional<std::string> read_package_text(const std::filesystem::path& path, const std::string& name);

// How rewrite_file treats what is at the path.
enum class AtPath {
  // The user's own file, changed where it lives: a symbolic link is followed
  // to the file it leads to and stays a link; a file with other hard links
  // is written in place so they all see the change. Anything but a regular
  // file at the end is refused without being opened.
  Follow,
  // A file put at exactly this path: whatever is there (a link included) is
  // replaced by the rename, never written through.
  Replace,
};

// Gives the file at `path` the new bytes. Mostly whole or not at all: they
// go to a temporary file beside the file (same directory, so never across
// file systems), flushed, then renamed over it; a crash leaves the old file
// or the new one. A hard-linked file (Follow) is instead written in place,
// and so is a file (Follow) whose directory takes no new name (not writable
// by the user, or immutable) while the file itself may still be written.
// In place, its new length is reserved first, so a full disk fails before a
// byte changes, and a file that would grow where no room can be reserved
// ahead is refused as it was; a failure after the first byte (an I/O error)
// leaves it partly written, and the error says so, naming it.
// `mode` gives the new file's permission bits; by default those of the file
// it replaces, or 0666 less the umask for a new one. `temp`, when given, is
// the temporary file's name (beside the file) instead of a fresh one each
// time: what is there is removed first, never followed, so a process killed
// outright leaves at most that one file, for the next run to clear. Throws
// zido::Error with the OS error.
void rewrite_file(const std::filesystem::path& path, std::string_view bytes, AtPath at = AtPath::Follow,
                  std::optional<mode_t> mode = std::nullopt, const std::filesystem::path& temp = {});

// The temporary files the writers here make beside their target. Each name
// carries the writing process's id, so that a sweep can tell what a process
// killed while writing left behind (temp_owner); the forms are made and read
// in one place.
enum class TempForm {
  Rewrite,  // rewrite_file: ".<file>.varu-wiki-<pid>-XXXXXX"
  Staged,   // StagedFile: ".<file>.varu-<pid>-XXXXXXXX"
};

// Creates a file of that form beside `target` (in its directory), a name
// that did not exist (O_EXCL, so nothing is written through), with `mode`
// less the umask; sets `temp` to it and returns its descriptor. Throws
// zido::Error with the OS error (no context).
int create_temp_beside(const std::filesystem::path& target, TempForm form, mode_t mode,
                       std::filesystem::path& temp);

// A file written whole (flushed) under rewrite_file's temporary name beside
// `target`, with the mode and owner a regular file there has, that takes
// the target's place only on commit(). A caller that replaces several files
// together writes them all first: between their commits nothing asks for
// memory. Unless committed, the file goes when this is destroyed, when it
// cannot be written whole (memory running out included), and when a signal
// ends the process. `at` is rewrite_file's: with Follow, the file a link
// leads to gets the bytes, and one that rewrite_file would write in place
// (hard-linked, or in a directory that takes no new name) is opened for
// writing and its length reserved here, so that one which cannot be written
// is refused before any is committed, and written in place by commit(), from
// `bytes`, which must live until then.
// Throws zido::Error with the OS error (no context).
class PendingFile {
 public:
  PendingFile(const std::filesystem::path& target, std::string_view bytes, AtPath at = AtPath::Replace);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();
  // Renames the file into place and makes the rename durable (or writes it
  // in place, as rewrite_file does). Asks for no memory unless it fails:
  // a renamed file then goes, and the error is thrown.
  void commit();
  // The same, but a rename that fails leaves the file where it waits
  // (nothing removes it any more), for whoever journalled it to put in
  // place later.
  void commit_or_leave();
  // The file waiting beside the target (empty when it is written in place
  // instead) and its identity, which the target has once committed.
  const std::filesystem::path& temp() const { return temp_; }
  std::optional<FileId> temp_id() const { return temp_id_; }

 private:
  void defer_in_place(const Look& seen, std::string_view bytes);
  void commit(bool leave);
  std::filesystem::path target_, temp_, dir_;
  std::optional<FileId> temp_id_;
  interrupt::RemoveOnSignal guard_;
  bool pending_ = false;
  bool in_place_ = false;
  int fd_ = -1;  // the file written in place
  std::string_view bytes_;
};

// The process id a temporary name of the writers here carries: the
// TempForm ones and replace_file's "<file>.tmp-<pid>". Nothing for any other
// name.
std::optional<long> temp_owner(std::string_view name);

// 0666 less the process umask, read without changing the umask.
mode_t default_file_mode();
// 0777 less the process umask: what mkdir gives a new directory.
mode_t default_dir_mode();

// True when `inner` is `outer` or lies below it, compared component by
// component (no file system access; give both in the same, resolved form).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The user's home directory: HOME when set and not empty, else the user
// database's entry; nothing when neither names one.
std::optional<std::filesystem::path> home_dir();

// One look at a path: what stat (links followed) or lstat (not) found.
// The one rule every look keeps: only ENOENT, and ENOTDIR (a step of the
// path is not a directory), say that nothing is there. Any other failure
// (an I/O error, a permission, a loop, memory, a limit) says nothing of what
// is there: it is never "absent", "changed" or "not removable", but the
// step's error, naming the path with its real cause.
enum class Links { Kept, Followed };
struct Look {
  enum class Seen { Absent, There, Failed };
  Seen seen = Seen::Absent;
  int err = 0;  // the failure's error number (Failed)
  struct stat st {};
  std::optional<std::uint64_t> born, handle;  // the marks of its identity (FileId)

  bool there() const { return seen == Seen::There; }
  bool absent() const { return seen == Seen::Absent; }
  bool failed() const { return seen == Seen::Failed; }
  // The identity of what is there; nothing when nothing is, or the look
  // failed.
  std::optional<FileId> id() const noexcept;
  // For a caller that may throw: the stat when something is there, nothing
  // when nothing is, and a failed look thrown as "looking at <path>: <OS
  // error>" (memory as std::bad_alloc).
  std::optional<struct stat> or_throw(const std::filesystem::path& path) const;
};
// Asks for no memory: serves the roads that may not throw (a roll-back),
// which take a failed look for a step not done.
Look look(const std::filesystem::path& path, Links links = Links::Kept) noexcept;
// The entry `name` of the open directory `dir`, a link not followed.
Look look_at(int dir, const char* name) noexcept;
// The open file `fd` itself.
Look look_of(int fd) noexcept;

// True when something is at the path, following links; false when nothing
// is (look's rule); a look that fails is thrown.
bool exists(const std::filesystem::path& path);

// True when the path itself is a symbolic link (not followed); false when
// it is anything else or nothing; a look that fails is thrown.
bool is_link(const std::filesystem::path& path);

// The working directory; throws zido::Error with the OS error (no context).
std::filesystem::path current_dir();

// What is at the path itself, a symbolic link not followed (lstat).
// True when anything is there, a dangling link included; a look that fails
// is thrown.
bool exists_nofollow(const std::filesystem::path& path);

// How a directory is reached from `root`: one directory at a time, each
// opened without following a link. Real: every step is a real directory
// inside root (root itself is taken as it is). Missing: a step is not there.
// Refused: a step is a link or anything but a directory, or the path does
// not lie inside root (lexically: "." and ".." steps refused too). Failed: a
// step could not be opened for another cause (an I/O error, a permission, a
// limit), which says nothing of what is there. What a journal names is acted
// on only where this says Real.
enum class Reach { Real, Missing, Refused, Failed };
Reach reach_beneath(const std::filesystem::path& root, const std::filesystem::path& dir);

// The directory `root` (taken as it is, a link followed: a place the user
// chose, such as the install prefix or the skills folder), open; a closed
// Fd when it cannot be opened.
Fd open_dir(const std::filesystem::path& root);
// The directory `rel` (a relative path) below the open directory `root`,
// reached as reach_beneath reaches it and held open: an open Fd only where
// that says Real, `reach` (when given) telling which. What is checked on the
// way is then acted on relative to the Fd (the *_at calls below), so that a
// step swapped for a link afterwards changes nothing.
Fd open_beneath(int root, const std::filesystem::path& rel, Reach* reach = nullptr);

// A file's identity on its file system, read without following a link;
// nothing when nothing is there; a look that fails is thrown.
std::optional<FileId> file_id(const std::filesystem::path& path);
// What the entry `name` of the open directory `dir` is, a link not
// followed: nothing only when it is not there (ENOENT, ENOTDIR). Any other
// failure (a permission, an I/O error) says nothing of what is there, and
// is thrown (memory as std::bad_alloc): "could not look" is never taken
// for "not there".
std::optional<struct stat> stat_at(int dir, const std::string& name);
// The identity of the entry `name` in the open directory `dir`, as stat_at
// tells it.
std::optional<FileId> file_id_at(int dir, const std::string& name);
// The identity of an open file; an fstat that fails is thrown.
FileId file_id_of(int fd);

// Renames the entry `from` of the open directory `dir` to `to` in it,
// following no link: 0, or the error number. Asks for no memory.
int rename_at(int dir, const char* from, const char* to) noexcept;
// Whether this user may remove the entry `name` of the open directory `dir`
// with everything in it: the directory takes the removal, and each
// directory of the tree that holds anything may be written and searched
// (read too, to be listed). Nothing is followed. A check ahead of the work,
// for what a permission would stop part-way: the removal itself may still
// fail for other causes. Memory or a descriptor the check cannot have is
// thrown (std::bad_alloc, zido::Error), never taken for a "no".
bool removable_at(int dir, const std::string& name);
// A call of such a check failed with `err`: a permission, or an entry that
// went meanwhile, answers no (false); the machine's want (memory, a
// descriptor) answers nothing, and is thrown.
bool refused(int err);

// The standard library's calls that report through an error_code give
// memory running out inside them (canonical, weakly_canonical, absolute,
// current_path, ...) as ENOMEM in that code: this throws std::bad_alloc for
// it, so that it is never taken for a path that cannot be resolved.
void throw_if_out_of_memory(const std::error_code& ec);

// The names a directory holds ("." and ".." left out), as the system gives
// them and in its order; no more than `most`. The one way a directory is
// listed: the names are gathered outside any function that may not throw,
// so memory running out is std::bad_alloc here as anywhere else, never an
// end of the process. Throws zido::Error "reading <dir>: <OS error>" when the
// directory cannot be opened or read; with `error` given, that error number
// goes there instead (0 when none) with the names read before it.
std::vector<std::string> list_dir(const std::filesystem::path& dir, int* error = nullptr,
                                  std::size_t most = static_cast<std::size_t>(-1));

// Deletes a path without following symbolic links: a link is removed itself,
// a directory with everything in it. Missing is fine; errors are thrown.
void remove_tree(const std::filesystem::path& path);
// The same of the entry `name` of the open directory `dir`.
void remove_tree_at(int dir, const std::string& name);
// The same, ignoring every failure, and where that walk fails (memory
// running out included) going on without asking for memory: true when
// nothing is left at the name.
bool remove_tree_at_quietly(int dir, const char* name) noexcept;
// The same, ignoring every failure; where that walk fails (memory running
// out included) the tree goes through remove_tree_without_memory.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;
// Removes the tree as remove_tree does, but stops before the next directory
// once a signal has been taken over (core::interrupt::taken), and on any
// failure: true when the tree is gone. For deletion that may be left to
// whoever finishes it later.
bool remove_tree_until_signal(const std::filesystem::path& path) noexcept;
// The same of the entry `name` of the open directory `dir`.
bool remove_tree_at_until_signal(int dir, const char* name) noexcept;
// Deletes the directory at `path` with everything in it, following no link,
// asking for no memory and taking no lock: directories are read with
// getdents64 into `buffer`, which nothing else may use meanwhile. So it
// serves a signal handler (with a buffer of its own) and a clean-up after
// memory ran out. It holds a descriptor per level it is down, goes no more
// than 1024 levels deep, and leaves what it cannot remove. Anything but a
// directory at `path` is left as it is.
void remove_tree_without_memory(const char* path, char* buffer, std::size_t size) noexcept;
// One record of a directory as getdents64 gives it, for the readers that
// may ask for no memory (this remover, the signal watcher's look at /proc).
struct Dirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};
// Creates `dir` with every missing ancestor and returns the directories that
// did not exist before, outermost first (nothing for an empty path: the
// working directory). Throws zido::Error with the OS error under `name`:
// "creating <dir>" when not given, nothing (the system's text alone) when
// empty.
std::vector<std::filesystem::path> create_dirs(const std::filesystem::path& dir,
                                               const std::optional<std::string>& name = std::nullopt);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// A new private directory (mode 0700) "<parent>/<base>-XXXXXX", the suffix
// chosen so that it never is one that existed. Throws zido::Error
// "creating a temporary directory in <parent>: <OS error>".
std::filesystem::path make_unique_dir(const std::filesystem::path& parent, const std::string& base);

// Removes the directories `create_dirs` made, innermost first, as long as
// they are still empty; never fails.
void remove_created_dirs(const std::vector<std::filesystem::path>& created);

}  // namespace core::fsutil
