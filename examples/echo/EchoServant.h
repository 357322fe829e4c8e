// EchoServant: the echo example's servant of Bench::Echo. Every operation
// answers from its arguments alone; notify only counts (atomically, as
// upcalls may run on several threads at once).
#pragma once

#include <atomic>

#include "EchoSkeleton.h"

class EchoServant final : public POA_Bench::Echo {
 public:
  void ping() override;
  // Wraps around like the two's-complement sum the callers compute.
  CORBA::Long add(CORBA::Long a, CORBA::Long b) override;
  char* echoString(const char* s) override;
  Bench::Echo::Octets* echoOctets(const Bench::Echo::Octets& o) override;
  void notify(CORBA::Long x) override;

  [[nodiscard]] unsigned long NotifyCount() const noexcept {
    return m_notified.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<unsigned long> m_notified{0};
};
