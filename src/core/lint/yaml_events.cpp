// libfyaml's event parser with its allocation failures seen: see
// yaml_events.hpp.

#include "core/lint/yaml_events.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/once.hpp"

namespace core::lint::yaml_events {

namespace {

// Where a call into the library made on this thread lands when memory runs
// out inside it; none outside such a call. A plain pointer: nothing for the
// thread to set up or tear down.
thread_local std::jmp_buf* tls_landing = nullptr;

void ran_out() {
  if (tls_landing) std::longjmp(*tls_landing, 1);
}

// The library's allocation functions, as it imports them.
void* watched_malloc(std::size_t n) {
  void* p = std::malloc(n);
  if (!p && n) ran_out();
  return p;
}
void* watched_calloc(std::size_t n, std::size_t size) {
  void* p = std::calloc(n, size);
  if (!p && n && size) ran_out();
  return p;
}
void* watched_realloc(void* old, std::size_t n) {
  void* p = std::realloc(old, n);
  if (!p && n) ran_out();
  return p;
}
char* watched_strdup(const char* s) {
  char* p = ::strdup(s);
  if (!p) ran_out();
  return p;
}
int watched_vasprintf(char** out, const char* format, va_list ap) {
  const int n = ::vasprintf(out, format, ap);
  if (n < 0 && errno == ENOMEM) ran_out();
  return n;
}
int watched_vasprintf_chk(char** out, int, const char* format, va_list ap) {
  return watched_vasprintf(out, format, ap);
}
int watched_asprintf(char** out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = ::vasprintf(out, format, ap);
  const int err = errno;
  va_end(ap);
  if (n < 0 && err == ENOMEM) ran_out();
  return n;
}
int watched_asprintf_chk(char** out, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = ::vasprintf(out, format, ap);
  const int err = errno;
  va_end(ap);
  if (n < 0 && err == ENOMEM) ran_out();
  return n;
}

struct Import {
  const char* name;
  void* to;
};
const Import kImports[] = {
    {"malloc", reinterpret_cast<void*>(&watched_malloc)},
    {"calloc", reinterpret_cast<void*>(&watched_calloc)},
    {"realloc", reinterpret_cast<void*>(&watched_realloc)},
    {"strdup", reinterpret_cast<void*>(&watched_strdup)},
    {"vasprintf", reinterpret_cast<void*>(&watched_vasprintf)},
    {"__vasprintf_chk", reinterpret_cast<void*>(&watched_vasprintf_chk)},
    {"asprintf", reinterpret_cast<void*>(&watched_asprintf)},
    {"__asprintf_chk", reinterpret_cast<void*>(&watched_asprintf_chk)},
};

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

bool set_slot(void** slot, void* to, const Relro& relro) {
  const auto at = reinterpret_cast<ElfW(Addr)>(slot);
  if (at < relro.from || at >= relro.to) {
    __atomic_store_n(slot, to, __ATOMIC_RELEASE);
    return true;
  }
  const auto page = static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(at & ~(page - 1));
  if (::mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
  __atomic_store_n(slot, to, __ATOMIC_RELEASE);
  ::mprotect(start, page, PROT_READ);
  return true;
}

// Points the library's imports of the allocation functions at the watched
// ones, through its relocation slots. True when malloc at least is watched.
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
  bool malloc_watched = false;
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      if (type != kJumpSlot && type != kGlobalData) continue;
      const char* name = names + symbols[ELF64_R_SYM(r.r_info)].st_name;
      for (const Import& import : kImports) {
        if (std::strcmp(name, import.name) != 0) continue;
        if (!set_slot(reinterpret_cast<void**>(base + r.r_offset), import.to, relro)) return false;
        if (import.to == kImports[0].to) malloc_watched = true;
      }
    }
  }
  return malloc_watched;
#else
  return false;
#endif
}

std::atomic<bool> watched{false};

void watch_allocations() {
  static Once once;
  once.run([] { watched.store(watch_imports(), std::memory_order_release); });
}

// Runs fn(arg) with this thread's landing set: false when memory ran out
// inside the library (the call was left there), true when it returned.
bool run_watched(void (*fn)(void*), void* arg) {
  std::jmp_buf landing;
  std::jmp_buf* const outer = tls_landing;
  if (setjmp(landing) != 0) {
    tls_landing = outer;
    return false;
  }
  tls_landing = &landing;
  fn(arg);
  tls_landing = outer;
  return true;
}

// Calls `f`, which calls the library (and nothing that throws or owns
// anything): memory running out there is std::bad_alloc, and `lost` is set.
template <typename F>
void watch(F&& f, bool& lost) {
  using Fn = std::remove_reference_t<F>;
  if (!run_watched([](void* p) { (*static_cast<Fn*>(p))(); }, &f)) {
    lost = true;
    throw std::bad_alloc();
  }
}

void say_nothing(fy_diag*, void*, const char*, std::size_t) {}

}  // namespace

bool allocations_are_watched() {
  watch_allocations();
  return watched.load(std::memory_order_acquire);
}

Parser::Parser(std::string_view text) {
  watch_allocations();
  bool set = false;
  watch(
      [&] {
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
                                                    FYPCF_DISABLE_DEPTH_LIMIT);
        cfg.diag = diag_;
        parser_ = fy_parser_create(&cfg);
        if (!parser_) return;
        set = fy_parser_set_string(parser_, text.data(), text.size()) == 0;
      },
      lost_);
  // Setting up fails only where memory runs out.
  if (!set) {
    release();
    throw std::bad_alloc();
  }
}

Parser::~Parser() { release(); }

void Parser::release() {
  if (lost_) return;
  bool lost = false;
  try {
    watch(
        [&] {
          if (event_) fy_parser_event_free(parser_, event_);
          event_ = nullptr;
          if (parser_) fy_parser_destroy(parser_);
          parser_ = nullptr;
          if (diag_) fy_diag_destroy(diag_);
          diag_ = nullptr;
        },
        lost);
  } catch (const std::bad_alloc&) {
    // Taking down asks for no memory; were it to, what is left is lost.
  }
}

void Parser::drop() {
  if (!event_) return;
  fy_event* e = event_;
  event_ = nullptr;
  watch([&] { fy_parser_event_free(parser_, e); }, lost_);
}

fy_event* Parser::next() {
  drop();
  if (failed_) return nullptr;
  fy_event* e = nullptr;
  watch([&] { e = fy_parser_parse(parser_); }, lost_);
  if (!e) failed_ = true;
  event_ = e;
  return e;
}

std::string_view Parser::text(fy_token* token) {
  const char* s = nullptr;
  std::size_t n = 0;
  // Made here, for a scalar with escapes or folded lines.
  watch([&] { s = fy_token_get_text(token, &n); }, lost_);
  return s ? std::string_view(s, n) : std::string_view();
}

}  // namespace core::lint::yaml_events
