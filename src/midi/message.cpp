/*
 * Keeps a Message's longer byte strings in a reference-counted heap block whose pointer is stored
 * in the message's raw_ bytes. The bytes sit right after the block header in the same allocation.
 * retain and release count the messages sharing a block, and the last release destroys and frees
 * it. Assignment uses release, so a message gives up its old block before it takes another.
 */
#include "midi/message.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace midi {

// Header of a heap byte string; the bytes follow it in the same allocation.
struct Message::Block {
  std::atomic<uint32_t> refs;
  std::size_t size;

  uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }

  static Block* Make(const uint8_t* p, std::size_t n) {
    // A single allocation holds the header and n bytes, and bytes() points just past the header.
    void* mem = ::operator new(sizeof(Block) + n);
    // The count starts at 1 for the message that asked for the block.
    auto* b = new (mem) Block{{1}, n};
    std::memcpy(b->bytes(), p, n);
    return b;
  }
};

Message::Block* Message::heapBlock() const noexcept {
  static_assert(sizeof(Block*) <= sizeof raw_);
  Block* b;
  // The pointer is copied out with memcpy because raw_ is a byte array, not a Block* field.
  std::memcpy(&b, raw_, sizeof b);
  return b;
}

std::size_t Message::heapSize() const noexcept { return heapBlock()->size; }
const uint8_t* Message::heapData() const noexcept { return heapBlock()->bytes(); }

void Message::retain() noexcept { heapBlock()->refs.fetch_add(1, std::memory_order_relaxed); }

void Message::assignHeap(const uint8_t* p, std::size_t n) {
  Block* b = Block::Make(p, n);
  std::memcpy(raw_, &b, sizeof b);
}

void Message::release() noexcept {
  Block* b = heapBlock();
  // fetch_sub returns the count from before the decrement, so 1 means this was the last owner.
  // acq_rel makes the other owners' accesses visible before the block is freed.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~Block();
    ::operator delete(b);
  }
  raw_[0] = kInlineBit;
}

Message& Message::operator=(const Message& other) noexcept {
  if (this != &other) {
    // The copy is built before this message releases anything, so its old block is kept until the
    // new bytes are secured.
    Message copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    if (onHeap()) release();
    std::memcpy(raw_, other.raw_, sizeof raw_);
    // The source gets the same first-byte reset that release gives, so only this message refers to
    // the moved block.
    other.raw_[0] = kInlineBit;
  }
  return *this;
}

bool operator==(const Message& a, const Message& b) noexcept {
  const std::size_t n = a.size();
  return n == b.size() && std::equal(a.data(), a.data() + n, b.data());
}

}  // namespace midi
