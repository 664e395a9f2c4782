/*
 * Puts a chosen kind of file system entry at a path, so that a test can run one case over regular
 * files, links, pipes, sockets, directories and missing files. The two lists supply the kinds to
 * loop over, label() names a kind in words, and make_file_kind() creates it, throwing when a step
 * fails.
 */
#include "support/file_kinds.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Binding creates the socket's name in the file system, and the name stays after the descriptor is
// closed, with nobody listening behind it.
void bind_socket(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which keeps a zero byte from the cleared addr behind the path.
  if (path.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Kept before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("bind " + path.string() + ": " + std::strerror(err));
}

}  // namespace

const std::vector<FileKind>& all_file_kinds() {
  static const std::vector<FileKind> kinds = {FileKind::Regular,       FileKind::LinkToRegular, FileKind::Fifo,
                                              FileKind::LinkToDevZero, FileKind::Socket,        FileKind::Directory,
                                              FileKind::DanglingLink,  FileKind::Missing};
  return kinds;
}

const std::vector<FileKind>& special_file_kinds() {
  // Reading these as plain files goes wrong in different ways: a pipe can block, /dev/zero never
  // ends and a socket cannot be opened.
  static const std::vector<FileKind> kinds = {FileKind::Fifo, FileKind::LinkToDevZero, FileKind::Socket};
  return kinds;
}

const char* label(FileKind kind) {
  switch (kind) {
    case FileKind::Regular: return "regular file";
    case FileKind::LinkToRegular: return "link to a regular file";
    case FileKind::Fifo: return "named pipe";
    case FileKind::LinkToDevZero: return "link to /dev/zero";
    case FileKind::Socket: return "socket";
    case FileKind::Directory: return "directory";
    case FileKind::DanglingLink: return "dangling link";
    case FileKind::Missing: return "nothing";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

void make_file_kind(const fs::path& path, FileKind kind, const std::string& text) {
  fs::create_directories(path.parent_path());
  fs::path target = path;
  // Appends to the name itself, so "d/a" gives the sibling "d/a.target".
  target += ".target";
  switch (kind) {
    case FileKind::Regular:
      write_text(path, text);
      break;
    case FileKind::LinkToRegular:
      write_text(target, text);
      // The link holds just the file name, which resolves from the link's own directory.
      fs::create_symlink(target.filename(), path);
      break;
    case FileKind::Fifo:
      if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path.string());
      break;
    case FileKind::LinkToDevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case FileKind::Socket:
      bind_socket(path);
      break;
    case FileKind::Directory:
      fs::create_directories(path);
      break;
    case FileKind::DanglingLink:
      // Same link as for LinkToRegular, but the target is not written.
      fs::create_symlink(target.filename(), path);
      break;
    case FileKind::Missing:
      // Only the parent directories are made.
      break;
  }
}

}  // namespace testsupport
