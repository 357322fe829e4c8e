#include "orbcore/transport/PeerMemoryBudget.h"

#include <cassert>


bool PeerMemoryBudget::TryCharge(std::size_t octets) noexcept {
  std::size_t held = m_held.load(std::memory_order_relaxed);
  do {
    if (octets > m_limit || held > m_limit - octets) return false;
  } while (!m_held.compare_exchange_weak(held, held + octets, std::memory_order_relaxed));
  return true;
}

Connection* PeerMemoryBudget::TakeRoomOrLargestHolder(std::size_t octets,
                                                      const Connection* asking,
                                                      std::size_t held, bool& charged) {
  charged = TryCharge(octets);
  if (charged) return nullptr;
  // Under the lock: the reclaimer unregisters before it goes, which waits
  // for a choice under way. One choice at a time, too: two holders short
  // of room at once close one holder, not two.
  CriticalSectionGuard guard(m_lock);
  charged = TryCharge(octets);  // room made while this one waited
  if (charged || m_reclaimer == nullptr) return nullptr;
  return m_reclaimer->TakeLargestHolder(asking, held + octets);
}

void PeerMemoryBudget::Refund(std::size_t octets) noexcept {
  if (octets == 0) return;
  [[maybe_unused]] const std::size_t before = m_held.fetch_sub(octets, std::memory_order_relaxed);
  assert(before >= octets && "refunded more than was charged");
}

void PeerMemoryBudget::SetReclaimer(Reclaimer* reclaimer) {
  CriticalSectionGuard guard(m_lock);
  m_reclaimer = reclaimer;
}
