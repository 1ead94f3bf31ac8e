#pragma once

#include <cstddef>
#include <new>

// Memory for the big arrays of a song: a long take's event lists and the
// buffer a track is encoded into.
namespace midi::smf {

// Blocks of this size and more are mapped on their own, 2 MiB aligned and
// rounded up to 2 MiB, and offered to the kernel as transparent huge pages:
// filling a fresh block then costs a page fault per 2 MiB instead of one per
// 4 KiB, and on a virtual machine those faults cost more than building the
// events in them. A huge page is backed whole once touched, so a block may
// hold up to 2 MiB more than it uses while the song lives. Smaller blocks, and
// every block where huge pages are unknown, come from operator new.
inline constexpr std::size_t kBulkBlockMin = std::size_t{1} << 20;

// Like operator new and sized operator delete; free must get the size given
// to allocate.
void* allocateBulk(std::size_t bytes);
void freeBulk(void* p, std::size_t bytes) noexcept;

template <class T>
struct BulkAllocator {
  using value_type = T;

  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocateBulk(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { freeBulk(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const BulkAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace midi::smf
