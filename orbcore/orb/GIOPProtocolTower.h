// The GIOP protocol stack of one ORB, owned by its ORBImpl: answers the
// adapter layer's protocol questions from the ORB options (constant), and
// is where the IIOP listener and connections will live. m_active_wait_protocol
// is the process-wide protocol the adapter layer asks (atomic): the first
// live ORB's tower, handed to another live ORB's when that ORB is destroyed.
#pragma once

#include <atomic>
#include <cstdint>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/orb/RequestProtocol.h"

class ORBOptions;

class GIOPProtocolTower : public RequestProtocol, public IOPRoot {
 public:
  // Valid while the ORB that set it is not destroyed. Read with
  // `RequestProtocol* p = GIOPProtocolTower::m_active_wait_protocol;`.
  static std::atomic<RequestProtocol*> m_active_wait_protocol;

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

  const bool m_tessera_keys;
  const std::uint16_t m_fixed_port;
};
