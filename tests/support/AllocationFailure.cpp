/*
 * Replaces the global operator new and delete of the binary, passing each request through a
 * per-thread countdown before malloc. An AllocationFailure sets the countdown and its destructor
 * disarms it. A refused request comes back as null, which the throwing forms turn into bad_alloc.
 */
#include "support/AllocationFailure.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long t_skip = -1;  // -1: disarmed
thread_local bool t_fired = false;

// True when this allocation is the armed one.
bool ShouldFail() noexcept {
  if (t_skip < 0) return false;
  // With skip 2 the counter goes 2, 1, 0: two calls pass, the third fails and leaves -1, so later
  // ones succeed again.
  if (t_skip-- > 0) return false;
  t_fired = true;
  return true;
}

void* Allocate(std::size_t size) noexcept {
  if (ShouldFail()) return nullptr;
  // malloc(0) may return null, which would look like a failure.
  return std::malloc(size != 0 ? size : 1);
}

}  // namespace

AllocationFailure::AllocationFailure(long skip) noexcept {
  t_fired = false;
  t_skip = skip;
}

AllocationFailure::~AllocationFailure() { t_skip = -1; }

bool AllocationFailure::Fired() const noexcept { return t_fired; }

void* operator new(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new[](std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
