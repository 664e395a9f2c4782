// libfyaml's event parser with its allocation failures seen: see
// yaml_events.hpp.

#include "core/lint/yaml_events.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "core/once.hpp"

namespace core::lint::yaml_events {

namespace detail {

// The header before each block the library allocates.
struct alignas(16) Block {
  std::size_t size;   // the bytes asked for
  Heap* heap;         // the parser's whose call allocated it; none outside any
  Block* next_freed;  // the blocks freed during the current call
  bool freed;         // freed by the library, not given back yet
};

// The live blocks of one parser, in a table of their addresses (open
// addressing, linear probing), and those the library freed during the call
// under way.
struct Heap {
  Block** slots = nullptr;
  std::size_t size = 0, count = 0;  // slots, and blocks in them
  Block* freed = nullptr;
  bool keep = false;  // a call failed: nothing more is given back

  // The high bits of the address times the golden ratio: blocks a fixed
  // stride apart spread over the whole table.
  static std::size_t home(const Block* b, std::size_t mask) {
    const std::uint64_t spread = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(b)) >> 4) *
                                 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(spread >> (64 - std::popcount(mask))) & mask;
  }
  bool contains(const Block* b) const {
    if (!size) return false;
    const std::size_t mask = size - 1;
    for (std::size_t i = home(b, mask);; i = (i + 1) & mask) {
      if (slots[i] == b) return true;
      if (!slots[i]) return false;
    }
  }
  // False when the table cannot grow for want of memory.
  bool insert(Block* b) {
    if ((count + 1) * 2 > size && !grow(size ? size * 2 : 256)) return false;
    const std::size_t mask = size - 1;
    std::size_t i = home(b, mask);
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = b;
    ++count;
    return true;
  }
  void erase(const Block* b) {
    const std::size_t mask = size - 1;
    std::size_t i = home(b, mask);
    while (slots[i] != b) i = (i + 1) & mask;
    // Shifts back each later entry of the run whose home the hole lies on
    // the way to, so that no lookup stops short of it.
    for (std::size_t j = (i + 1) & mask; slots[j]; j = (j + 1) & mask) {
      const std::size_t h = home(slots[j], mask);
      if (((j - h) & mask) >= ((j - i) & mask)) {
        slots[i] = slots[j];
        i = j;
      }
    }
    slots[i] = nullptr;
    --count;
  }
  bool grow(std::size_t to) {
    auto** bigger = static_cast<Block**>(std::calloc(to, sizeof(Block*)));
    if (!bigger) return false;
    const std::size_t mask = to - 1;
    for (std::size_t i = 0; i < size; ++i) {
      if (!slots[i]) continue;
      std::size_t j = home(slots[i], mask);
      while (bigger[j]) j = (j + 1) & mask;
      bigger[j] = slots[i];
    }
    std::free(slots);
    slots = bigger;
    size = to;
    return true;
  }
  // The call under way returned what it was asked for: what it freed goes.
  void settle() {
    if (keep) return;
    for (Block* b = freed; b;) {
      Block* next = b->next_freed;
      erase(b);
      std::free(b);
      b = next;
    }
    freed = nullptr;
  }
  ~Heap() { clear(); }
  // Every block left, and the table.
  void clear() {
    for (std::size_t i = 0; i < size; ++i) std::free(slots[i]);
    std::free(slots);
    slots = nullptr;
    size = count = 0;
    freed = nullptr;
  }
};

}  // namespace detail

using detail::Block;
using detail::Heap;

namespace {

// Where a call into the library made on this thread lands when memory runs
// out inside it, and the heap of the parser it was made for; none outside
// such a call. Plain pointers: nothing for the thread to set up or tear
// down.
thread_local std::jmp_buf* tls_landing = nullptr;
thread_local Heap* tls_heap = nullptr;

void ran_out() {
  if (tls_landing) std::longjmp(*tls_landing, 1);
}

// The library's allocation functions, as it imports them: the C library's
// with a header before each block, which is listed with the parser on whose
// call it was made (see yaml_events.hpp). A block made outside any parser's
// call goes when the library frees it.
void* watched_malloc(std::size_t n) {
  Block* b = n <= SIZE_MAX - sizeof(Block) ? static_cast<Block*>(std::malloc(sizeof(Block) + n)) : nullptr;
  if (b && tls_heap && !tls_heap->insert(b)) {
    std::free(b);
    b = nullptr;
  }
  if (!b) {
    errno = ENOMEM;
    ran_out();
    return nullptr;
  }
  b->size = n;
  b->heap = tls_heap;
  b->next_freed = nullptr;
  b->freed = false;
  return b + 1;
}
void watched_free(void* p) {
  if (!p) return;
  Block* b = static_cast<Block*>(p) - 1;
  Heap* heap = tls_heap;
  if (!heap) {
    if (!b->heap) std::free(b);
    return;
  }
  // A block not listed is one given back already: freeing it again changes
  // nothing, and neither does a second free during the same call.
  if (!heap->contains(b) || b->freed) return;
  b->freed = true;
  b->next_freed = heap->freed;
  heap->freed = b;
}
void* watched_calloc(std::size_t n, std::size_t size) {
  if (size != 0 && n > SIZE_MAX / size) {
    errno = ENOMEM;
    ran_out();
    return nullptr;
  }
  void* p = watched_malloc(n * size);
  if (p) std::memset(p, 0, n * size);
  return p;
}
// A new block with the old one's bytes; the old one is freed as by
// watched_free (so a pointer the library kept to it still reads it until
// the call returns).
void* watched_realloc(void* old, std::size_t n) {
  if (!old) return watched_malloc(n);
  if (n == 0) {
    watched_free(old);
    return nullptr;
  }
  void* p = watched_malloc(n);
  if (!p) return nullptr;
  std::memcpy(p, old, std::min(n, (static_cast<Block*>(old) - 1)->size));
  watched_free(old);
  return p;
}
char* watched_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(watched_malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}
int watched_vasprintf(char** out, const char* format, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) return n;
  auto* p = static_cast<char*>(watched_malloc(static_cast<std::size_t>(n) + 1));
  if (!p) return -1;
  std::vsnprintf(p, static_cast<std::size_t>(n) + 1, format, ap);
  *out = p;
  return n;
}
int watched_vasprintf_chk(char** out, int, const char* format, va_list ap) {
  return watched_vasprintf(out, format, ap);
}
int watched_asprintf(char** out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = watched_vasprintf(out, format, ap);
  va_end(ap);
  return n;
}
int watched_asprintf_chk(char** out, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = watched_vasprintf(out, format, ap);
  va_end(ap);
  return n;
}

struct Import {
  const char* name;
  void* to;
};
// All of them or none: a block of the C library's own must never reach the
// watched free, nor a watched one the C library's.
const Import kImports[] = {
    {"malloc", reinterpret_cast<void*>(&watched_malloc)},
    {"free", reinterpret_cast<void*>(&watched_free)},
    {"calloc", reinterpret_cast<void*>(&watched_calloc)},
    {"realloc", reinterpret_cast<void*>(&watched_realloc)},
    {"strdup", reinterpret_cast<void*>(&watched_strdup)},
    {"vasprintf", reinterpret_cast<void*>(&watched_vasprintf)},
    {"__vasprintf_chk", reinterpret_cast<void*>(&watched_vasprintf_chk)},
    {"asprintf", reinterpret_cast<void*>(&watched_asprintf)},
    {"__asprintf_chk", reinterpret_cast<void*>(&watched_asprintf_chk)},
};

// Other functions of the C library that hand out memory for the caller to
// free. A library that imports one would free its blocks through the
// watched free, which they do not fit: it is left as it is.
const char* const kOtherAllocators[] = {"strndup",       "reallocarray", "posix_memalign", "aligned_alloc",
                                        "memalign",      "valloc",       "pvalloc",        "getline",
                                        "getdelim",      "realpath",     "open_memstream", "wcsdup",
                                        "scandir",       "tempnam",      "get_current_dir_name",
                                        "canonicalize_file_name"};

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT, kGlobalData = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobalData = R_AARCH64_GLOB_DAT;
#endif

// The library's read-only-after-relocation range, whose pages must be made
// writable for a moment to change a slot there.
struct Relro {
  ElfW(Addr) base = 0, from = 0, to = 0;
};

int find_relro(dl_phdr_info* info, std::size_t, void* data) {
  auto* r = static_cast<Relro*>(data);
  if (info->dlpi_addr != r->base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_GNU_RELRO) continue;
    r->from = r->base + ph.p_vaddr;
    r->to = r->from + ph.p_memsz;
  }
  return 1;
}

// Points the library's imports of the allocation functions at the watched
// ones, through its relocation slots: all of them, or (false) none.
bool watch_imports() {
#if defined(__x86_64__) || defined(__aarch64__)
  // A constant text inside the library tells which loaded object it is,
  // whatever its file is called and however the program is linked.
  Dl_info info{};
  link_map* map = nullptr;
  if (!::dladdr1(fy_library_version(), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return false;
  const ElfW(Addr) base = map->l_addr;
  // The dynamic section's addresses, relocated by the loader or not.
  const auto address = [&](ElfW(Addr) a) { return a < base ? a + base : a; };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {};
  std::size_t sizes[2] = {};
  bool plt_is_rela = true;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(address(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      case DT_PLTREL: plt_is_rela = d->d_un.d_val == DT_RELA; break;
      default: break;
    }
  }
  if (!symbols || !names || !plt_is_rela) return false;
  Relro relro{base, 0, 0};
  ::dl_iterate_phdr(find_relro, &relro);
  // Every slot found first, then all changed at once.
  struct Slot {
    void** at;
    void* to;
  } slots[64];
  std::size_t count = 0;
  bool has_malloc = false, has_free = false;
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      if (type != kJumpSlot && type != kGlobalData) continue;
      const char* name = names + symbols[ELF64_R_SYM(r.r_info)].st_name;
      for (const char* other : kOtherAllocators)
        if (std::strcmp(name, other) == 0) return false;
      for (const Import& import : kImports) {
        if (std::strcmp(name, import.name) != 0) continue;
        if (count == std::size(slots)) return false;
        slots[count++] = {reinterpret_cast<void**>(base + r.r_offset), import.to};
        has_malloc |= import.to == kImports[0].to;
        has_free |= import.to == kImports[1].to;
      }
    }
  }
  if (!has_malloc || !has_free) return false;
  // Slots the loader made read-only after relocating them are made writable
  // for the change (all of them first: a slot that cannot be is no change).
  const auto page = static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE));
  const auto in_relro = [&](void** at) {
    const auto a = reinterpret_cast<ElfW(Addr)>(at);
    return a >= relro.from && a < relro.to;
  };
  const auto page_of = [&](void** at) { return reinterpret_cast<void*>(reinterpret_cast<ElfW(Addr)>(at) & ~(page - 1)); };
  std::size_t opened = 0;
  for (; opened < count; ++opened)
    if (in_relro(slots[opened].at) && ::mprotect(page_of(slots[opened].at), page, PROT_READ | PROT_WRITE) != 0) break;
  if (opened == count)
    for (std::size_t i = 0; i < count; ++i) __atomic_store_n(slots[i].at, slots[i].to, __ATOMIC_RELEASE);
  for (std::size_t i = 0; i < opened; ++i)
    if (in_relro(slots[i].at)) ::mprotect(page_of(slots[i].at), page, PROT_READ);
  return opened == count;
#else
  return false;
#endif
}

std::atomic<bool> watched{false};

void watch_allocations() {
  static Once once;
  once.run([] { watched.store(watch_imports(), std::memory_order_release); });
}

// Runs fn(arg) with this thread's landing and heap set: false when memory
// ran out inside the library (the call was left there), true when it
// returned.
bool run_watched(void (*fn)(void*), void* arg, Heap* heap) {
  std::jmp_buf landing;
  std::jmp_buf* const outer = tls_landing;
  Heap* const outer_heap = tls_heap;
  if (setjmp(landing) != 0) {
    tls_landing = outer;
    tls_heap = outer_heap;
    return false;
  }
  tls_landing = &landing;
  tls_heap = heap;
  fn(arg);
  tls_landing = outer;
  tls_heap = outer_heap;
  return true;
}

void say_nothing(fy_diag*, void*, const char*, std::size_t) {}

}  // namespace

bool allocations_are_watched() {
  watch_allocations();
  return watched.load(std::memory_order_acquire);
}

// Calls `f`, which calls the library (and nothing that throws or owns
// anything): memory running out there is std::bad_alloc, and the parser is
// lost, never called again.
template <typename F>
void Parser::watch(F&& f) {
  using Fn = std::remove_reference_t<F>;
  if (lost_) throw std::bad_alloc();
  if (!run_watched([](void* p) { (*static_cast<Fn*>(p))(); }, &f, heap_.get())) {
    lost_ = true;
    heap_->keep = true;
    throw std::bad_alloc();
  }
}

Parser::Parser(std::string_view text) : heap_(std::make_unique<Heap>()) {
  watch_allocations();
  bool set = false;
  try {
    watch([&] {
      fy_diag_cfg dc;
      fy_diag_cfg_default(&dc);
      dc.fp = nullptr;
      dc.output_fn = say_nothing;
      dc.colorize = false;
      diag_ = fy_diag_create(&dc);
      if (!diag_) return;
      fy_parse_cfg cfg{};
      // YAML 1.2 unless a document asks otherwise, never JSON, and no
      // depth limit of the library's own (the reader keeps its own).
      cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                                                  FYPCF_DISABLE_DEPTH_LIMIT | FYPCF_DISABLE_MMAP_OPT);
      cfg.diag = diag_;
      parser_ = fy_parser_create(&cfg);
      if (!parser_) return;
      set = fy_parser_set_string(parser_, text.data(), text.size()) == 0;
    });
    heap_->settle();
  } catch (...) {
    release();
    throw;
  }
  // Setting up fails only where memory runs out.
  if (!set) {
    release();
    throw std::bad_alloc();
  }
}

Parser::~Parser() { release(); }

// The library is not asked to take the parser down: all it holds is its
// blocks, which go here (its own taking down, after some errors, frees a
// block twice or loops for ever over a list it broke).
void Parser::release() {
  heap_->clear();
  event_ = nullptr;
  parser_ = nullptr;
  diag_ = nullptr;
}

void Parser::drop() {
  if (!event_) return;
  fy_event* e = event_;
  event_ = nullptr;
  watch([&] { fy_parser_event_free(parser_, e); });
  heap_->settle();
}

fy_event* Parser::next() {
  drop();
  if (failed_) return nullptr;
  fy_event* e = nullptr;
  watch([&] { e = fy_parser_parse(parser_); });
  // The call that finds nothing more to read, or nothing that reads, is
  // the last: what it freed stays until the parser goes.
  if (e) heap_->settle();
  else heap_->keep = true;
  if (!e) failed_ = true;
  event_ = e;
  return e;
}

std::string_view Parser::text(fy_token* token) {
  const char* s = nullptr;
  std::size_t n = 0;
  // Made here, for a scalar with escapes or folded lines.
  watch([&] { s = fy_token_get_text(token, &n); });
  heap_->settle();
  return s ? std::string_view(s, n) : std::string_view();
}

}  // namespace core::lint::yaml_events
