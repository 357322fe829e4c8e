// RequestPool: the memory of one channel's requests, handed back when a
// request is freed and taken again by the next, so that a connection's
// requests cost no allocation once it is warm. A block holds the request
// object and room behind it (its operation name, small arguments and the
// first octets of its reply). m_lock guards the free list; every block out
// holds a reference to the pool, so the pool outlives the last of them.
#pragma once

#include <cstddef>
#include <vector>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/IOPRoot.h"

class RequestPool final : public IOPRoot {
 public:
  // Every block's size, and how many free ones the pool keeps (more are
  // freed: a burst of requests does not pin its memory).
  static constexpr std::size_t kBlockSize = 1024;
  static constexpr std::size_t kMaxFree = 16;

  // Null when out of memory.
  [[nodiscard]] static RequestPool* Create() noexcept;

  // A block of kBlockSize octets (a reference to the pool is added for
  // it); null when out of memory.
  [[nodiscard]] void* Take() noexcept;
  // Gives a block of this pool back and drops its reference (the pool may
  // be gone on return).
  void Give(void* block) noexcept;

  [[nodiscard]] std::size_t GetFreeCountForTest();

  const char* GetIOPClassName() const override { return "RequestPool"; }

 private:
  RequestPool() = default;
  ~RequestPool() override;

  CriticalSection m_lock;
  std::vector<void*> m_free GUARDED_BY(m_lock);  // room for kMaxFree, reserved
};
