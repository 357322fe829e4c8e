// The recursive lock every internal object uses (create = construct, enter,
// leave, destroy = destruct), its RAII guard, and the calling thread's
// numeric id. A thread may enter a section it already holds; it must leave
// it as often as it entered.
#pragma once

#include <cstdint>
#include <mutex>

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { m_mutex.lock(); }
  void Leave() { m_mutex.unlock(); }
  [[nodiscard]] bool TryEnter() { return m_mutex.try_lock(); }

  // For std::unique_lock / std::condition_variable_any.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex m_mutex;
};

// Enters on construction and leaves on destruction, unless Release() gave
// the hold up early.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& section) : m_section(&section) { section.Enter(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;
  ~CriticalSectionGuard() { Release(); }

  void Release() {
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
class CriticalSectionUnlocker {
 public:
  explicit CriticalSectionUnlocker(CriticalSection& section) : m_section(section) { section.Leave(); }
  CriticalSectionUnlocker(const CriticalSectionUnlocker&) = delete;
  CriticalSectionUnlocker& operator=(const CriticalSectionUnlocker&) = delete;
  ~CriticalSectionUnlocker() { m_section.Enter(); }

 private:
  CriticalSection& m_section;
};

// A small number naming the calling thread, unique among the threads of the
// process for its whole life (ids are never reused). Never 0.
std::uint32_t GetCurrentThreadId() noexcept;
