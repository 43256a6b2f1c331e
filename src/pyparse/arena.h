// Bump allocator that owns every node of one syntax tree, plus the growable
// arena-backed sequence used for all list-valued fields.
//
// Nodes must be trivially destructible: a tree is freed by dropping its arena,
// never by walking it, so freeing costs nothing per node and cannot recurse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pyparse {

class Arena {
 public:
  Arena() = default;
  // An arena of its own that holds no memory: what it hands out is taken from
  // `source`, which must outlive everything allocated through it. Many small
  // trees that live and die together then share the blocks of one arena
  // instead of starting a block each.
  explicit Arena(Arena& source) : source_(&source) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  ~Arena();

  // Throws std::bad_alloc when memory is exhausted. Inline for the common
  // case of room in the current block.
  void* allocate(std::size_t size, std::size_t align) {
    if (cursor_ && size != 0 && align != 0 && (align & (align - 1)) == 0) {
      const std::uintptr_t at =
          (reinterpret_cast<std::uintptr_t>(cursor_) + align - 1) & ~(std::uintptr_t(align) - 1);
      const std::uintptr_t limit = reinterpret_cast<std::uintptr_t>(limit_);
      if (at <= limit && limit - at >= size) {
        cursor_ = reinterpret_cast<char*>(at + size);
        used_ += size;
        return reinterpret_cast<char*>(at);
      }
    }
    return allocate_slow(size, align);
  }

  template <class T, class... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed");
    return new (allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
  }

  template <class T>
  T* allocate_array(std::size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count == 0) return nullptr;
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate(sizeof(T) * count, alignof(T)));
  }

  // Copies text into the arena; the view stays valid as long as the arena lives.
  std::string_view copy_text(std::string_view text);

  // Whether it takes its memory from another arena.
  bool borrows() const { return source_ != nullptr; }

  // Bytes handed out so far (for memory statistics).
  std::size_t bytes_used() const { return used_; }
  // Bytes reserved from the system, including unused block tails (none for
  // an arena that takes its memory from another).
  std::size_t bytes_reserved() const { return reserved_; }

 private:
  struct Block;
  void* allocate_slow(std::size_t size, std::size_t align);

  Arena* source_ = nullptr;  // where an arena without blocks of its own allocates
  Block* head_ = nullptr;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  std::size_t used_ = 0;
  std::size_t reserved_ = 0;
  std::size_t next_block_size_ = 4096;  // header included; see block_pool.h
};

// A list field of the tree. Elements live in the arena; growing reallocates
// within the arena (the old storage is abandoned, not freed).
template <class T>
struct Seq {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

  T* items = nullptr;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;

  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  T* begin() { return items; }
  T* end() { return items + count; }
  const T* begin() const { return items; }
  const T* end() const { return items + count; }
  T& operator[](std::size_t i) { return items[i]; }
  const T& operator[](std::size_t i) const { return items[i]; }
  T& back() { return items[count - 1]; }
  const T& back() const { return items[count - 1]; }

  void reserve(Arena& arena, std::size_t wanted) {
    if (wanted <= capacity) return;
    if (wanted > UINT32_MAX) throw std::bad_alloc();
    std::size_t grown = capacity ? std::size_t(capacity) * 2 : 4;
    if (grown < wanted) grown = wanted;
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    T* fresh = arena.allocate_array<T>(grown);
    if (count) std::memcpy(static_cast<void*>(fresh), items, sizeof(T) * count);
    items = fresh;
    capacity = static_cast<std::uint32_t>(grown);
  }
  void push_back(Arena& arena, const T& value) {
    if (count == capacity) reserve(arena, std::size_t(count) + 1);
    items[count++] = value;
  }
  void insert(Arena& arena, std::size_t pos, const T& value) {
    if (count == capacity) reserve(arena, std::size_t(count) + 1);
    std::memmove(static_cast<void*>(items + pos + 1), items + pos, sizeof(T) * (count - pos));
    items[pos] = value;
    ++count;
  }
  // Replaces the element at pos by the elements of other (which may be empty).
  void splice(Arena& arena, std::size_t pos, const Seq<T>& other) {
    std::size_t grow = other.count;
    if (grow > 0) reserve(arena, std::size_t(count) - 1 + grow);
    std::memmove(static_cast<void*>(items + pos + grow), items + pos + 1, sizeof(T) * (count - pos - 1));
    if (grow) std::memcpy(static_cast<void*>(items + pos), other.items, sizeof(T) * grow);
    count = static_cast<std::uint32_t>(count - 1 + grow);
  }
  void erase(std::size_t pos) {
    std::memmove(static_cast<void*>(items + pos), items + pos + 1, sizeof(T) * (count - pos - 1));
    --count;
  }
  void clear() { count = 0; }

  // Exact-size copy of a contiguous range into the arena.
  static Seq from(Arena& arena, const T* data, std::size_t n) {
    Seq s;
    if (n > UINT32_MAX) throw std::bad_alloc();
    if (n) {
      s.items = arena.allocate_array<T>(n);
      std::memcpy(static_cast<void*>(s.items), data, sizeof(T) * n);
    }
    s.count = s.capacity = static_cast<std::uint32_t>(n);
    return s;
  }
};

}  // namespace pyparse
