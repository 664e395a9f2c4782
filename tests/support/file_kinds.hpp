#pragma once
// Every kind of thing that can stand at a path a reader is pointed at, made
// at test time, for tables of what each reader does with each kind.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

enum class FileKind {
  Regular,        // the text itself
  LinkToRegular,  // a symbolic link to a regular file holding the text
  Fifo,           // a named pipe no one writes to
  LinkToDevZero,  // a symbolic link to /dev/zero, which never ends
  Socket,         // a bound Unix socket
  Directory,
  DanglingLink,
  Missing,
};

// Every kind, and the kinds that are no regular file (nor a link to one).
const std::vector<FileKind>& all_file_kinds();
const std::vector<FileKind>& special_file_kinds();

const char* label(FileKind kind);

// Puts a thing of that kind at `path` (its parent made as needed); a link's
// regular file goes beside it, as "<name>.target".
void make_file_kind(const std::filesystem::path& path, FileKind kind, const std::string& text = "");

}  // namespace testsupport
