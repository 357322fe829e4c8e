#include "orbcore/transport/PeerMemoryBudget.h"

#include <cassert>

#include "orbcore/base/IOPTrace.h"
#include "orbcore/transport/Connection.h"

bool PeerMemoryBudget::TryCharge(std::size_t octets) noexcept {
  std::size_t held = m_held.load(std::memory_order_relaxed);
  do {
    if (octets > m_limit || held > m_limit - octets) return false;
  } while (!m_held.compare_exchange_weak(held, held + octets, std::memory_order_relaxed));
  return true;
}

bool PeerMemoryBudget::ChargeOrReclaim(std::size_t octets, const Connection* asking,
                                       std::size_t held) {
  if (TryCharge(octets)) return true;
  IOPRef<Connection> largest;
  {
    // Under the lock: the reclaimer unregisters before it goes, which waits
    // for a choice under way. One choice at a time, too: two holders short
    // of room at once close one holder, not two.
    CriticalSectionGuard guard(m_lock);
    if (TryCharge(octets)) return true;  // room made while this one waited
    if (m_reclaimer == nullptr) return false;
    largest.reset(m_reclaimer->TakeLargestHolder(asking, held + octets));
  }
  if (!largest) return false;
  if (IsTraceOn()) IOPTrace::Line(0, "PeerMemoryBudget: spent, closing its largest holder");
  // Closing gives back what it held (its queue, when no writer holds that
  // just now, and its input) before it returns.
  largest->Close();
  return TryCharge(octets);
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
