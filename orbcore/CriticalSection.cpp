/*
 * Numbers threads from a shared counter, drawing once per thread on first call.
 */
#include "orbcore/CriticalSection.h"

#include <atomic>

std::uint32_t GetCurrentThreadId() noexcept {
  static std::atomic<std::uint32_t> s_next_id{1};
  thread_local const std::uint32_t t_id = s_next_id.fetch_add(1, std::memory_order_relaxed);
  return t_id;
}
