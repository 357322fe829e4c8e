#include "orbcore/base/CriticalSection.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// About 2-4 microseconds of spinning: longer than the sections last, far
// shorter than a sleep and wake-up.
constexpr int kSpinRounds = 64;

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

void SleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
#if defined(__linux__)
  // Returns at once when the word no longer holds `value`; spurious
  // returns are fine, the caller looks again.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value,
            nullptr, nullptr, 0);
#else
  word.wait(value, std::memory_order_relaxed);
#endif
}

void WakeOneSleeper(std::atomic<std::uint32_t>& word) noexcept {
#if defined(__linux__)
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
  word.notify_one();
#endif
}

}  // namespace

void CriticalSection::AcquireContended() noexcept {
  // Spin on plain loads, so that waiting threads do not pull the line away
  // from the holder, with a growing pause between looks.
  for (int round = 0, pause = 1; round < kSpinRounds; ++round) {
    std::uint32_t word = m_word.load(std::memory_order_relaxed);
    if (word == kFree &&
        m_word.compare_exchange_weak(word, kHeld, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    for (int i = 0; i < pause; ++i) CpuRelax();
    if (pause < 8) pause *= 2;
  }
  // Sleep. Marking the word first makes the holder's Leave wake one
  // sleeper; a thread that wakes takes the section marked as well, since
  // others may still sleep behind it.
  while (m_word.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    SleepWhile(m_word, kHeldWithSleepers);
  }
}

void CriticalSection::WakeOne() noexcept { WakeOneSleeper(m_word); }

std::uint32_t GetCurrentThreadId() noexcept {
  static std::atomic<std::uint32_t> s_next_id{1};
  thread_local const std::uint32_t t_id = s_next_id.fetch_add(1, std::memory_order_relaxed);
  return t_id;
}
