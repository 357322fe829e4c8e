#include "adapter/ActiveObjectPool.h"

#include <atomic>
#include <mutex>
#include <new>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A freed cell is poisoned, so that AddressSanitizer still reports a use of
// a released entry although the pool keeps the memory.
#define CORBEL_POISON_CELL(cell) ASAN_POISON_MEMORY_REGION((cell), ActiveObjectPool::kCellBytes)
#define CORBEL_UNPOISON_CELL(cell) ASAN_UNPOISON_MEMORY_REGION((cell), ActiveObjectPool::kCellBytes)
#else
#define CORBEL_POISON_CELL(cell) ((void)(cell))
#define CORBEL_UNPOISON_CELL(cell) ((void)(cell))
#endif

namespace {

constexpr std::uint64_t kMaxChunks =
    (static_cast<std::uint64_t>(UINT32_MAX) - 1) / ActiveObjectPool::kCellsPerChunk;

struct ChunkHeader {
  std::uint32_t index;
};

struct FreeCell {
  FreeCell* next;
};

// Guarded by PoolMutex().
constinit FreeCell* s_free = nullptr;
constinit char* s_fresh = nullptr;  // next never-used cell of the newest chunk
constinit std::uint32_t s_fresh_left = 0;
constinit std::uint32_t s_chunks = 0;
constinit char* s_region = nullptr;  // the rest of the newest huge region
constinit std::uint32_t s_region_left = 0;
constinit std::atomic<std::size_t> s_reserved{0};

// Never destroyed: entries may be released by static destructors that run
// after this file's.
std::mutex& PoolMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// A large pool is carved from 2 MiB regions that the kernel may back with
// huge pages: at a million entries every look-up would otherwise pay a TLB
// miss for the entry. A small pool keeps to single chunks, so that a process
// with a few active objects does not pay for a huge page.
constexpr std::uint32_t kSmallPoolChunks = 32;
constexpr std::size_t kRegionBytes = std::size_t{2} << 20;
constexpr std::uint32_t kChunksPerRegion =
    static_cast<std::uint32_t>(kRegionBytes / ActiveObjectPool::kChunkBytes);

// REQUIRES(PoolMutex()). A kChunkBytes-aligned block of kChunkBytes, null
// when out of memory.
char* NewChunkMemory() {
  if (s_chunks < kSmallPoolChunks) {
    return static_cast<char*>(::operator new(ActiveObjectPool::kChunkBytes,
                                             std::align_val_t{ActiveObjectPool::kChunkBytes}, std::nothrow));
  }
  if (s_region_left == 0) {
    auto* region = static_cast<char*>(::operator new(kRegionBytes, std::align_val_t{kRegionBytes}, std::nothrow));
    if (region == nullptr) return nullptr;
    (void)madvise(region, kRegionBytes, MADV_HUGEPAGE);  // a hint; failure only costs speed
    s_region = region;
    s_region_left = kChunksPerRegion;
  }
  char* chunk = s_region;
  s_region += ActiveObjectPool::kChunkBytes;
  --s_region_left;
  return chunk;
}

}  // namespace

constinit std::atomic<std::atomic<char*>*> ActiveObjectPool::s_top[kTopSize] = {};

bool ActiveObjectPool::AddChunk() {
  if (s_chunks >= kMaxChunks) return false;
  const std::uint32_t index = s_chunks;
  std::atomic<std::atomic<char*>*>& top = s_top[index >> kLeafBits];
  std::atomic<char*>* leaf = top.load(std::memory_order_relaxed);
  if (leaf == nullptr) {
    leaf = new (std::nothrow) std::atomic<char*>[kLeafSize];
    if (leaf == nullptr) return false;
    for (std::uint32_t i = 0; i < kLeafSize; ++i) leaf[i].store(nullptr, std::memory_order_relaxed);
    top.store(leaf, std::memory_order_release);
  }
  char* base = NewChunkMemory();
  if (base == nullptr) return false;
  reinterpret_cast<ChunkHeader*>(base)->index = index;
  leaf[index & (kLeafSize - 1)].store(base, std::memory_order_release);
  s_fresh = base + ActiveObjectPool::kHeaderBytes;
  s_fresh_left = ActiveObjectPool::kCellsPerChunk;
  ++s_chunks;
  s_reserved.fetch_add(kChunkBytes, std::memory_order_relaxed);
  return true;
}

static_assert(sizeof(ChunkHeader) <= ActiveObjectPool::kHeaderBytes);
static_assert(ActiveObjectPool::kHeaderBytes % alignof(std::max_align_t) == 0);
static_assert(ActiveObjectPool::kCellBytes % alignof(std::max_align_t) == 0);

void* ActiveObjectPool::Allocate() noexcept {
  std::lock_guard<std::mutex> guard(PoolMutex());
  if (s_free != nullptr) {
    FreeCell* cell = s_free;
    CORBEL_UNPOISON_CELL(cell);
    s_free = cell->next;
    return cell;
  }
  if (s_fresh_left == 0 && !AddChunk()) return nullptr;
  char* cell = s_fresh;
  s_fresh += kCellBytes;
  --s_fresh_left;
  return cell;
}

void ActiveObjectPool::Free(void* cell) noexcept {
  if (cell == nullptr) return;
  std::lock_guard<std::mutex> guard(PoolMutex());
  auto* free_cell = static_cast<FreeCell*>(cell);
  free_cell->next = s_free;
  s_free = free_cell;
  CORBEL_POISON_CELL(free_cell);
}

std::size_t ActiveObjectPool::ReservedBytes() noexcept {
  return s_reserved.load(std::memory_order_relaxed);
}
