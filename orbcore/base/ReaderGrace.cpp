// ReaderGrace: the per-thread reader slots and the writers' wait for the
// readers that may still hold what was unpublished.
#include "orbcore/base/ReaderGrace.h"

#include <cassert>
#include <new>
#include <thread>

std::atomic<ReaderGrace::Slot*> ReaderGrace::s_slots{nullptr};

namespace {

// Gives the thread's slot back when the thread ends, for a later thread.
// Touched only when the thread claims its slot: the sections read the
// plain thread-locals below, which need no initialisation check.
class SlotOwner {
 public:
  SlotOwner() = default;
  SlotOwner(const SlotOwner&) = delete;
  SlotOwner& operator=(const SlotOwner&) = delete;
  ~SlotOwner();
  ReaderGrace::Slot* m_slot = nullptr;
};

// In the static TLS block, read without a call per access (liborb is
// linked by the program; were it loaded later, these few bytes fit the
// block's reserve).
#define CORBEL_GRACE_TLS __attribute__((tls_model("initial-exec")))
thread_local ReaderGrace::Slot* t_slot CORBEL_GRACE_TLS = nullptr;
thread_local std::uint32_t t_depth CORBEL_GRACE_TLS = 0;  // sections of this thread, nested
thread_local SlotOwner t_owner;

SlotOwner::~SlotOwner() {
  if (m_slot == nullptr) return;
  m_slot->in_use.store(false, std::memory_order_release);
  // A section after this point (another thread-local's end) claims afresh.
  t_slot = nullptr;
}

}  // namespace

ReaderGrace::Slot* ReaderGrace::ClaimSlot() noexcept {
  // A slot a finished thread gave back, else a new one at the head.
  for (Slot* s = s_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    bool expected = false;
    if (!s->in_use.load(std::memory_order_relaxed) &&
        s->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return s;
    }
  }
  auto* slot = new (std::nothrow) Slot;
  if (slot == nullptr) return nullptr;
  slot->in_use.store(true, std::memory_order_relaxed);
  // seq_cst: a Synchronize that reads the head before this push runs
  // before every section of this slot (see Synchronize).
  Slot* head = s_slots.load(std::memory_order_relaxed);
  do {
    slot->next = head;
  } while (!s_slots.compare_exchange_weak(head, slot, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  return slot;
}

ReaderGrace::Slot* ReaderGrace::ThreadSlot() noexcept {
  Slot* slot = t_slot;
  if (slot != nullptr) return slot;
  slot = ClaimSlot();
  if (slot == nullptr) return nullptr;
  t_slot = slot;
  t_owner.m_slot = slot;
  return slot;
}

ReaderGrace::Section::Section() noexcept {
  Slot* slot = ThreadSlot();
  if (slot == nullptr) return;
  m_entered = true;
  if (t_depth++ != 0) return;
  // Only this thread writes its counter: a plain load and a seq_cst store
  // (no read-modify-write). seq_cst: paired with the writer's exchange of
  // the snapshot pointer and its read of this counter; either the writer
  // sees the counter odd and waits, or this thread's read of the pointer
  // comes after the exchange and finds the new snapshot.
  const std::uint64_t c = slot->counter.load(std::memory_order_relaxed);
  slot->counter.store(c + 1, std::memory_order_seq_cst);
}

ReaderGrace::Section::~Section() {
  if (!m_entered || --t_depth != 0) return;
  Slot* slot = t_slot;
  const std::uint64_t c = slot->counter.load(std::memory_order_relaxed);
  // release: what the section read happens before the writer's free.
  slot->counter.store(c + 1, std::memory_order_release);
}

bool ReaderGrace::InSection() noexcept { return t_depth != 0; }

void ReaderGrace::Synchronize() noexcept {
  // Inside a section it would wait for itself.
  assert(!InSection());
  // A slot pushed after this read belongs to a thread whose sections all
  // come after the caller's unpublishing (the push is seq_cst).
  for (Slot* s = s_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    const std::uint64_t seen = s->counter.load(std::memory_order_seq_cst);
    if ((seen & 1) == 0) continue;
    // Its reader is inside a section: a few lookups' time, unless the
    // thread was preempted there.
    for (unsigned spins = 0; s->counter.load(std::memory_order_acquire) == seen; ++spins) {
      if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }
}
