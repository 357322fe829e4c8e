// KAJ::ServantBase: what the ORB core keeps of every servant - a number
// unique among the live servants of the process (KAJ__id) and the link to
// the POA that activated it. The servant's owner (the application) owns
// it; numbering is thread-safe (one process-wide lock around a free list of
// released numbers), the POA link is atomic.
#pragma once

#include <atomic>
#include <cstdint>

// The servant side's other ORB-core base comes along: whoever names a
// servant usually names servant managers too.
#include "orbcore/corba/KAJServantManager.h"

namespace KAJ {

class ServantBase {
 public:
  virtual ~ServantBase();

  // 1..2^32-1; a released number is given to a later servant, so numbers
  // stay below the count of servants alive at once (the POA Current keeps
  // them in 32 bits).
  unsigned long KAJ__id() const { return m_id; }
  // The activating POA (a POAImpl*), or null.
  void* KAJ__poa() const { return m_poa.load(std::memory_order_acquire); }
  void KAJ__poa(void* poa) { m_poa.store(poa, std::memory_order_release); }

 protected:
  ServantBase();
  // A copy is a new servant: its own number, no POA link.
  ServantBase(const ServantBase&);
  ServantBase& operator=(const ServantBase&) { return *this; }

 private:
  static std::uint32_t AcquireId();
  static void ReleaseId(std::uint32_t id);

  const std::uint32_t m_id;
  std::atomic<void*> m_poa{nullptr};
};

}  // namespace KAJ
