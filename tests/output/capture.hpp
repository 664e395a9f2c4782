#pragma once
// Runs a piece of code in a forked child with its stdout and stderr captured,
// so that functions which print and end the process can be checked.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "output/output.hpp"

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// `json_mode` is set in the child only. A body that returns normally ends the
// child with status 0, as a command that returns does.
inline Captured capture(bool json_mode, const std::function<void()>& body) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    output::JSON_MODE = json_mode;
    body();
    output::exit_now(0);
  }
  Captured c;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  c.out = slurp(out);
  c.err = slurp(err);
  std::fclose(out);
  std::fclose(err);
  return c;
}
