// ReaderGrace: lets request threads read routing snapshots with no shared
// write. Each reading thread owns a slot on a cache line of its own whose
// counter is odd while the thread reads (a Section); a writer that has
// unpublished a snapshot, or is about to free an adapter a snapshot named,
// calls Synchronize, which returns once every thread that was reading has
// left its section. A section never blocks; sections nest on one thread.
// The slot list is guarded by its own mutex for joining; slots are reused
// by later threads, never freed.
#pragma once

#include <atomic>
#include <cstdint>

class ReaderGrace {
 public:
  // Reads inside the scope are covered by the grace period; Entered() is
  // false when the thread could get no slot (out of memory): the caller
  // then takes the locked way.
  class Section {
   public:
    Section() noexcept;
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    [[nodiscard]] bool Entered() const noexcept { return m_entered; }

   private:
    bool m_entered = false;
  };

  // Waits until every section entered before the call has been left.
  // Never call it inside a section.
  static void Synchronize() noexcept;

  // Whether the calling thread is inside a section (for assertions).
  [[nodiscard]] static bool InSection() noexcept;

  // One reading thread's slot (public only for the thread-locals that
  // point to it).
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> counter{0};  // odd: its thread reads
    std::atomic<bool> in_use{false};
    Slot* next = nullptr;  // constant once the slot is listed
  };

 private:
  static Slot* ThreadSlot() noexcept;
  static Slot* ClaimSlot() noexcept;

  static std::atomic<Slot*> s_slots;
};
