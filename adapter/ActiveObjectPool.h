// ActiveObjectPool: the process-wide store of ActiveObject cells, named by
// 32-bit ids (0 = none) so that the map's list layout links entries with
// 4-byte ids. Thread-safe: the pool mutex (taken by nothing else) guards the
// free list and chunk creation; the chunk directory is published with
// atomics, so IdOf and At take no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class ActiveObjectPool {
 public:
  // Cells sit in aligned chunks; ids instead of 8-byte pointers are what keep
  // an entry, its index share and its OID under 120 bytes at a million
  // active objects. Freed cells are reused; chunks are kept for the life of
  // the process (beyond the first 32 they are carved from 2 MiB regions
  // offered to the kernel as huge pages, so that a big map does not pay a
  // TLB miss per entry).
  // The cell size (sizeof(ActiveObject)).
  static constexpr std::size_t kCellBytes = 48;
  static constexpr std::size_t kChunkBytes = 64 * 1024;  // also the alignment
  static constexpr std::size_t kHeaderBytes = 64;
  static constexpr std::uint32_t kCellsPerChunk =
      static_cast<std::uint32_t>((kChunkBytes - kHeaderBytes) / kCellBytes);

  // A free cell of kCellBytes, null when no memory is left.
  [[nodiscard]] static void* Allocate() noexcept;
  static void Free(void* cell) noexcept;

  // The id of a cell handed out by Allocate. Inline: the map's every probe
  // and link step goes through IdOf / At.
  [[nodiscard]] static std::uint32_t IdOf(const void* cell) noexcept {
    if (cell == nullptr) return 0;
    const auto address = reinterpret_cast<std::uintptr_t>(cell);
    const auto base = address & ~static_cast<std::uintptr_t>(kChunkBytes - 1);
    const std::uint32_t chunk = *reinterpret_cast<const std::uint32_t*>(base);
    const auto slot = static_cast<std::uint32_t>((address - base - kHeaderBytes) / kCellBytes);
    return chunk * kCellsPerChunk + slot + 1;
  }
  // The cell of an id given by IdOf (0: null).
  [[nodiscard]] static void* At(std::uint32_t id) noexcept {
    if (id == 0) return nullptr;
    const std::uint32_t n = id - 1;
    const std::uint32_t chunk = n / kCellsPerChunk;
    std::atomic<char*>* leaf = s_top[chunk >> kLeafBits].load(std::memory_order_acquire);
    char* base = leaf[chunk & (kLeafSize - 1)].load(std::memory_order_acquire);
    return base + kHeaderBytes + (n % kCellsPerChunk) * kCellBytes;
  }

  // Bytes of chunks allocated so far.
  [[nodiscard]] static std::size_t ReservedBytes() noexcept;

 private:
  // Chunk directory: s_top[i] is a leaf of kLeafSize chunk bases, so the
  // ids of up to 2^32 cells fit in 4096 leaves without one big static
  // table. Each chunk starts with its own index (a 32-bit header word).
  static constexpr std::uint32_t kLeafBits = 10;
  static constexpr std::uint32_t kLeafSize = 1u << kLeafBits;
  static constexpr std::uint32_t kTopSize = 4096;
  static std::atomic<std::atomic<char*>*> s_top[kTopSize];

  // Opens a new chunk for fresh cells; false when out of memory or out of
  // ids. REQUIRES(the pool's mutex).
  static bool AddChunk();
};
