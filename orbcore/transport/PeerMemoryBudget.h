// PeerMemoryBudget: one limit on the octets an ORB's connections hold on
// behalf of their peers (input grown past its first buffer for a message
// being read, fragments being reassembled, replies waiting for a peer to
// read them), so that many peers together cannot take more than the
// limit however each stays within its own. Charges are lock-free; when a
// charge does not fit, the reclaimer (the acceptor) names the largest
// holder, which the connection short of room closes. Reference counted: connections keep
// one. m_lock guards the reclaimer and is held while it chooses, never
// while a holder is closed (the one charging may hold its own locks).
#pragma once

#include <atomic>
#include <cstddef>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/IOPRoot.h"

class Connection;

class PeerMemoryBudget final : public IOPRoot {
 public:
  // Whoever knows the holders: the open connection holding the most octets
  // (one reference for the caller), when that is not `asking` and holds
  // more than `asking` would with its charge; else null.
  class Reclaimer {
   public:
    virtual Connection* TakeLargestHolder(const Connection* asking,
                                          std::size_t asking_would_hold) = 0;

   protected:
    ~Reclaimer() = default;
  };

  explicit PeerMemoryBudget(std::size_t limit) : m_limit(limit) {}

  // Takes `octets` from the budget; false (nothing taken) when it does not fit.
  [[nodiscard]] bool TryCharge(std::size_t octets) noexcept;
  // As TryCharge (`charged` says whether it was taken); when it does not
  // fit, the holder the reclaimer names to be closed to make room for
  // `asking` (who holds `held` now), one reference for the caller, or null.
  // The caller closes it, outside this lock, and tries again.
  [[nodiscard]] Connection* TakeRoomOrLargestHolder(std::size_t octets, const Connection* asking,
                                                    std::size_t held, bool& charged);
  // Takes `octets` whether or not they fit: what a holder already holds
  // when it finds out (a reassembly that grew past its estimate).
  void Force(std::size_t octets) noexcept { m_held.fetch_add(octets, std::memory_order_relaxed); }
  void Refund(std::size_t octets) noexcept;

  void SetReclaimer(Reclaimer* reclaimer);

  [[nodiscard]] std::size_t GetHeld() const noexcept {
    return m_held.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::size_t GetLimit() const noexcept { return m_limit; }

  const char* GetIOPClassName() const override { return "PeerMemoryBudget"; }

 private:
  ~PeerMemoryBudget() override = default;

  const std::size_t m_limit;
  std::atomic<std::size_t> m_held{0};
  CriticalSection m_lock;
  Reclaimer* m_reclaimer GUARDED_BY(m_lock) = nullptr;
};
