// The recursive lock every internal object uses, its RAII guard, and the
// calling thread's numeric id. A thread may enter a section it already
// holds and leaves it as often as it entered. A contended Enter spins
// briefly before it sleeps: the sections guard a few pointer moves.
// Annotated for clang's lock analysis (ThreadSafety.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>  // for users of std::unique_lock with a section

#include "orbcore/base/ThreadSafety.h"

// A small number naming the calling thread, unique among the threads of the
// process for its whole life (ids are never reused). Never 0.
std::uint32_t GetCurrentThreadId() noexcept;

// Aligned to a cache line of its own: a contended lock must not share its
// line with the fields other threads read beside it (states, counts).
class CAPABILITY("mutex") alignas(64) CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() noexcept ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    const std::uint32_t me = GetCurrentThreadId();
    // Only this thread ever stores its own id here, so a relaxed read tells
    // reliably whether it holds the section.
    if (m_owner.load(std::memory_order_relaxed) == me) {
      ++m_depth;
      return;
    }
    std::uint32_t expected = kFree;
    if (!m_word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      AcquireContended();
    }
    m_owner.store(me, std::memory_order_relaxed);
    m_depth = 1;
  }

  void Leave() noexcept RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (--m_depth != 0) return;
    m_owner.store(0, std::memory_order_relaxed);
    if (m_word.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) WakeOne();
  }

  [[nodiscard]] bool TryEnter() noexcept TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
    const std::uint32_t me = GetCurrentThreadId();
    if (m_owner.load(std::memory_order_relaxed) == me) {
      ++m_depth;
      return true;
    }
    std::uint32_t expected = kFree;
    if (!m_word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return false;
    }
    m_owner.store(me, std::memory_order_relaxed);
    m_depth = 1;
    return true;
  }

  // Whether the calling thread holds the section (at any depth).
  [[nodiscard]] bool IsHeldByCurrentThread() const noexcept {
    return m_owner.load(std::memory_order_relaxed) == GetCurrentThreadId();
  }

  // For std::unique_lock / std::condition_variable_any.
  void lock() noexcept ACQUIRE() { Enter(); }
  void unlock() noexcept RELEASE() { Leave(); }
  [[nodiscard]] bool try_lock() noexcept TRY_ACQUIRE(true) { return TryEnter(); }

 private:
  // m_word: kHeldWithSleepers once a thread may be asleep on it, so that
  // only then does Leave pay for a wake-up.
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kHeldWithSleepers = 2;

  // Spins a bounded while, then sleeps until the holder leaves.
  void AcquireContended() noexcept;
  void WakeOne() noexcept;

  std::atomic<std::uint32_t> m_word{kFree};
  std::atomic<std::uint32_t> m_owner{0};  // the holder's thread id, 0: none
  std::uint32_t m_depth = 0;               // the holder's alone
};

// Enters on construction and leaves on destruction, unless Release() gave
// the hold up early.
class SCOPED_CAPABILITY CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& section) ACQUIRE(section)
      : m_section(&section) {
    section.Enter();
  }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;
  // The analysis cannot follow the hold into m_section, nor a hold given
  // up early by Release.
  ~CriticalSectionGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS { Release(); }

  void Release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (m_section != nullptr) {
      m_section->Leave();
      m_section = nullptr;
    }
  }

 private:
  CriticalSection* m_section;
};

// Leaves a held section for a scope and enters it again at the end: for
// calls that must not run under the lock (user code, replies).
class SCOPED_CAPABILITY CriticalSectionUnlocker {
 public:
  explicit CriticalSectionUnlocker(CriticalSection& section) RELEASE(section)
      : m_section(section) {
    section.Leave();
  }
  CriticalSectionUnlocker(const CriticalSectionUnlocker&) = delete;
  CriticalSectionUnlocker& operator=(const CriticalSectionUnlocker&) = delete;
  // Enters again: for a scoped unlocker the analysis reads RELEASE() here
  // as taking the section back.
  ~CriticalSectionUnlocker() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_section.Enter(); }

 private:
  CriticalSection& m_section;
};
