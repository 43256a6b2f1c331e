// Storage of the token array. A small array comes from the C library and
// grows through realloc. A large one (a large source's) is mapped from the
// system by itself and grows through mremap, which moves its pages rather
// than copying them: when it is given back its pages go back to the system at
// once, and the C library never sees it. glibc raises the size from which it
// maps a request by itself to the largest mapped block freed so far; after a
// token array of a few megabytes went back through free(), the next ones
// would come from the heap of each thread that parses, and each heap would
// keep that much after its parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "pyparse/token_codes.h"

namespace pyparse::detail {

namespace {

constexpr std::size_t kPage = 4096;

#if defined(__linux__)
constexpr std::size_t kMappedBytes = std::size_t(256) << 10;
static_assert(kPage % sizeof(Tok) == 0, "a mapped array holds whole tokens");

// Whether an array of `capacity` tokens is mapped (rather than from malloc).
bool is_mapped(std::size_t capacity) { return capacity * sizeof(Tok) >= kMappedBytes; }
#endif

}  // namespace

void TokenArray::release() noexcept {
#if defined(__linux__)
  if (is_mapped(capacity_)) {
    munmap(data_, capacity_ * sizeof(Tok));
  } else {
    std::free(data_);
  }
#else
  std::free(data_);
#endif
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void TokenArray::grow(std::size_t wanted) {
  std::size_t n = capacity_ ? capacity_ * 2 : 256;
  if (n < wanted) n = wanted;
  if (n > (SIZE_MAX - kPage) / sizeof(Tok)) throw std::bad_alloc();
#if defined(__linux__)
  if (is_mapped(n)) {
    const std::size_t bytes = (n * sizeof(Tok) + kPage - 1) & ~(kPage - 1);
    void* fresh;
    if (is_mapped(capacity_)) {
      fresh = mremap(data_, capacity_ * sizeof(Tok), bytes, MREMAP_MAYMOVE);
      if (fresh == MAP_FAILED) throw std::bad_alloc();
    } else {
      fresh = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (fresh == MAP_FAILED) throw std::bad_alloc();
      if (size_) std::memcpy(fresh, static_cast<void*>(data_), size_ * sizeof(Tok));
      std::free(data_);
    }
#if defined(MADV_HUGEPAGE)
    // A mapped array is given back with its parse, so every large parse
    // faults its pages in afresh: huge pages make that one fault per 2 MiB.
    madvise(fresh, bytes, MADV_HUGEPAGE);
#endif
    data_ = static_cast<Tok*>(fresh);
    capacity_ = bytes / sizeof(Tok);
    return;
  }
#endif
  void* fresh = std::realloc(static_cast<void*>(data_), n * sizeof(Tok));
  if (!fresh) throw std::bad_alloc();
  data_ = static_cast<Tok*>(fresh);
  capacity_ = n;
}

}  // namespace pyparse::detail
