// The GIOP protocol stack of one ORB, owned by its ORBImpl: answers the
// adapter layer's protocol questions from the ORB options (constant), and
// is where the IIOP listener and connections will live. The process-wide
// active-wait protocol (atomic) is the first live ORB's tower.
#pragma once

#include <atomic>
#include <cstdint>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/orb/RequestProtocol.h"

class ORBOptions;

class GIOPProtocolTower : public RequestProtocol, public IOPRoot {
 public:
  // The process-wide protocol the adapter layer asks, or null: the first
  // live ORB's tower, handed to another live ORB's when that ORB is
  // destroyed. Valid while the ORB that set it is not destroyed.
  [[nodiscard]] static RequestProtocol* GetActiveWaitProtocol() noexcept {
    return s_active_wait_protocol.load(std::memory_order_acquire);
  }

  explicit GIOPProtocolTower(const ORBOptions& options);

  [[nodiscard]] int UsesTesseraKeys() const override { return m_tessera_keys ? kYes : kNo; }
  [[nodiscard]] int UsesFixedPort() const override { return m_fixed_port != 0 ? kYes : kNo; }
  // Without a transport there is no socket to bind, so a configured fixed
  // port counts as the endpoint's port. The IIOP listener will answer from
  // its bound port instead.
  [[nodiscard]] bool IsListeningOnFixedPort() const override { return m_fixed_port != 0; }

  // Makes this tower the active one if none is.
  void ActivateIfNone();
  // Stops being the active one; `successor` (may be null) takes over.
  void Deactivate(GIOPProtocolTower* successor);

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "GIOPProtocolTower"; }

 private:
  ~GIOPProtocolTower() override = default;

  // Written only by ActivateIfNone and Deactivate, by compare-exchange.
  static std::atomic<RequestProtocol*> s_active_wait_protocol;

  const bool m_tessera_keys;
  const std::uint16_t m_fixed_port;
};
