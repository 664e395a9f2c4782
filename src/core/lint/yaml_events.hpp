#pragma once
// libfyaml's event parser, reading YAML 1.2 from a text in memory, with its
// allocation failures made std::bad_alloc.
//
// The version of the library the system ships takes no allocator, and does
// not survive every allocation that fails (setting up its input, it follows
// the null pointer). So the allocation functions it imports (malloc, calloc,
// realloc, strdup, vasprintf and asprintf) are pointed, once per process, at
// functions of this module that call the C library's and, where one finds no
// memory during a call made through `Parser`, leave the library at once for
// that call's frame (a long jump over the library's own C frames, which hold
// nothing to undo), where it is thrown as std::bad_alloc. A parser left that
// way is never called again.
//
// Each block the library allocates during a call made for a parser is
// listed with that parser, and what the library frees during a call is given
// back when the call returns with what it was asked for: a block it frees
// twice, or reads after freeing it, on its way to an error is then still
// there, and a block it frees again in a later call is known to be gone
// already (the list is looked up, never the block). From the first call that
// fails on, nothing more is given back, and whatever is left, what the
// library forgot on an error among it, goes with the parser: the library is
// never asked to take a parser down (after "? e:", a tab and ":" it frees
// blocks twice while it loops over a list it broke). So the memory held is
// what the library holds: `pkg lint` of a block sequence of 32 MiB peaks at
// 48 MiB, its text included, where keeping every freed block took 204 MiB
// (against 75 MiB for the same lines as one literal block scalar). Inside a
// flow collection that could still be a key (one that begins a flow
// sequence's entry, or a line) the library keeps each token until the
// collection closes or its line ends, some 200 bytes a token; the reader
// breaks such a line before the library sees it (see frontmatter.cpp).

#include <cstddef>
#include <memory>
#include <string_view>

#include <libfyaml.h>

namespace core::lint::yaml_events {

namespace detail {
struct Heap;
}  // namespace detail

class Parser {
 public:
  // A parser of `text`, which must live as long as the parser.
  explicit Parser(std::string_view text);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, valid until the next call; nullptr at the end of the
  // stream or at the first thing that does not read (`failed()`).
  fy_event* next();
  bool failed() const { return failed_; }

  // A token's text (a scalar's value as read: escapes, folding and chomping
  // applied), valid while its event is.
  std::string_view text(fy_token* token);

 private:
  void drop();
  void release();
  template <typename F>
  void watch(F&& f);
  std::unique_ptr<detail::Heap> heap_;  // what the library allocated for this parser
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_event* event_ = nullptr;
  bool failed_ = false;
  bool lost_ = false;  // left by a long jump: never called again
};

// Whether the library's allocation functions are this module's (so that its
// allocation failures are seen), for the tests.
bool allocations_are_watched();

}  // namespace core::lint::yaml_events
