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
// Each block the library allocates is listed with the parser it was
// allocated for, and all of them go when the parser goes, not before: what
// the library frees is only marked so, and the library is never asked to
// take a parser down (a parser reads from memory, so its blocks are all it
// holds). On some errors the library frees a block twice, reads one it
// freed, or forgets one, and taking down a parser after an error ("? e:", a
// tab and ":") it frees blocks twice while it loops over a list it broke:
// none of that can happen here. In block style the library asks for little
// memory and reuses its own (some 50 blocks for a text of 4 MB), so keeping
// what it frees until the parser goes costs little; inside a flow
// collection it keeps some 500 bytes a pair until the collection closes,
// whoever frees them (about 120 times the text's size: the package text
// limit bounds it).

#include <cstddef>
#include <string_view>

#include <libfyaml.h>

namespace core::lint::yaml_events {

namespace detail {
// The header of a block the library allocated, linking it into the list of
// the parser it was allocated for.
struct alignas(16) Block {
  Block* prev;
  Block* next;
  std::size_t size;  // the bytes asked for
  bool freed;        // freed by the library, and kept until its parser goes
};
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
  detail::Block blocks_;  // what the library allocated for this parser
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
