#include "orbcore/request/RequestPool.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A free block is poisoned, so a request used after its end still shows up
// under AddressSanitizer although its memory is not given back to it.
#define CORBEL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define CORBEL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define CORBEL_POISON(p, n) ((void)(p), (void)(n))
#define CORBEL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

RequestPool* RequestPool::Create() noexcept {
  auto* pool = new (std::nothrow) RequestPool;
  if (pool == nullptr) return nullptr;
  try {
    CriticalSectionGuard guard(pool->m_lock);
    pool->m_free.reserve(kMaxFree);
  } catch (const std::bad_alloc&) {
    pool->Release();
    return nullptr;
  }
  return pool;
}

RequestPool::~RequestPool() {
  for (void* block : m_free) {
    CORBEL_UNPOISON(block, kBlockSize);
    ::operator delete(block);
  }
}

void* RequestPool::Take() noexcept {
  void* block = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    if (!m_free.empty()) {
      block = m_free.back();
      m_free.pop_back();
    }
  }
  if (block != nullptr) {
    CORBEL_UNPOISON(block, kBlockSize);
  } else {
    block = ::operator new(kBlockSize, std::nothrow);
    if (block == nullptr) return nullptr;
  }
  AddReference();  // the block's
  return block;
}

void RequestPool::Give(void* block) noexcept {
  if (block == nullptr) return;
  bool kept = false;
  {
    CriticalSectionGuard guard(m_lock);
    if (m_free.size() < kMaxFree) {
      CORBEL_POISON(block, kBlockSize);
      m_free.push_back(block);  // within the reserved room: no allocation
      kept = true;
    }
  }
  if (!kept) ::operator delete(block);
  Release();  // the block's; the last one frees the pool
}

std::size_t RequestPool::GetFreeCountForTest() {
  CriticalSectionGuard guard(m_lock);
  return m_free.size();
}
