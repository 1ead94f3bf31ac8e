#include "midi/smf/bulk_memory.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace midi::smf {

#if defined(__linux__) && defined(MADV_HUGEPAGE)

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mappedSize(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocateBulk(std::size_t bytes) {
  if (bytes < kBulkBlockMin) return ::operator new(bytes);
  const std::size_t size = mappedSize(bytes);
  // Over-map by one huge page and trim both ends, so that the block starts
  // on a huge-page boundary.
  void* mem = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mem);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  if (aligned > start) ::munmap(mem, aligned - start);
  if (const std::size_t tail = start + kHugePage - aligned; tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  }
  // Without huge pages (disabled, or none free) the block simply stays on
  // small pages.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void freeBulk(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kBulkBlockMin) {
    ::operator delete(p, bytes);
    return;
  }
  ::munmap(p, mappedSize(bytes));
}

#else

void* allocateBulk(std::size_t bytes) { return ::operator new(bytes); }
void freeBulk(void* p, std::size_t bytes) noexcept { ::operator delete(p, bytes); }

#endif

}  // namespace midi::smf
