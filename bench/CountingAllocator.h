// CountingAllocator: replaces the global operator new and delete of the one
// benchmark binary that includes it, counting every block (a size header
// per block), so that a benchmark can report what a structure costs:
//   g_requested  bytes asked of operator new
//   g_glibc      the same blocks as glibc malloc would lay them out
//                (16-byte granules, 8-byte chunk header)
// Include it from exactly one source file of a binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> g_requested{0};
std::atomic<std::int64_t> g_glibc{0};

constexpr std::size_t kHeader = 16;  // keeps the block 16-aligned

std::int64_t GlibcChunk(std::size_t n) {
  const std::size_t chunk = (n + 8 + 15) & ~static_cast<std::size_t>(15);
  return static_cast<std::int64_t>(chunk < 32 ? 32 : chunk);
}

void Count(std::size_t n, int sign) {
  g_requested.fetch_add(sign * static_cast<std::int64_t>(n), std::memory_order_relaxed);
  g_glibc.fetch_add(sign * GlibcChunk(n), std::memory_order_relaxed);
}

void* CountedAlloc(std::size_t n) noexcept {
  auto* block = static_cast<char*>(std::malloc(n + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = n;
  Count(n, +1);
  return block + kHeader;
}

void CountedFree(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  Count(*reinterpret_cast<std::size_t*>(block), -1);
  std::free(block);
}

// Aligned blocks keep their size just below the pointer handed out.
void* CountedAlignedAlloc(std::size_t n, std::align_val_t al) noexcept {
  std::size_t align = static_cast<std::size_t>(al);
  if (align < kHeader) align = kHeader;
  const std::size_t total = (n + align + align - 1) / align * align;
  auto* block = static_cast<char*>(std::aligned_alloc(align, total));
  if (block == nullptr) return nullptr;
  char* p = block + align;
  reinterpret_cast<std::size_t*>(p)[-1] = n;
  reinterpret_cast<std::size_t*>(p)[-2] = align;
  Count(n, +1);
  return p;
}

void CountedAlignedFree(void* p) noexcept {
  if (p == nullptr) return;
  auto* words = static_cast<std::size_t*>(p);
  Count(words[-1], -1);
  std::free(static_cast<char*>(p) - words[-2]);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void* operator new(std::size_t n, std::align_val_t al) {
  if (void* p = CountedAlignedAlloc(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) {
  if (void* p = CountedAlignedAlloc(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return CountedAlignedAlloc(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return CountedAlignedAlloc(n, al);
}
void operator delete(void* p, std::align_val_t) noexcept { CountedAlignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedAlignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { CountedAlignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { CountedAlignedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { CountedAlignedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  CountedAlignedFree(p);
}

