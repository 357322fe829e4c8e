#include "orbcore/orb/GIOPProtocolTower.h"

#include "orbcore/base/IOPTrace.h"
#include "orbcore/orb/ORBOptions.h"

std::atomic<RequestProtocol*> GIOPProtocolTower::s_active_wait_protocol{nullptr};

GIOPProtocolTower::GIOPProtocolTower(const ORBOptions& options)
    : m_tessera_keys(options.m_tessera_keys), m_fixed_port(options.m_listen_port) {}

void GIOPProtocolTower::ActivateIfNone() {
  RequestProtocol* expected = nullptr;
  s_active_wait_protocol.compare_exchange_strong(expected, this, std::memory_order_acq_rel);
}

void GIOPProtocolTower::Deactivate(GIOPProtocolTower* successor) {
  RequestProtocol* expected = this;
  RequestProtocol* next = successor;
  s_active_wait_protocol.compare_exchange_strong(expected, next, std::memory_order_acq_rel);
}

void GIOPProtocolTower::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "GIOPProtocolTower:");
  IOPTrace::Line(indent + 1, "misc = ", UsesTesseraKeys(), " ", UsesFixedPort(), " ",
                 IsListeningOnFixedPort() ? 1 : 0);
  IOPRoot::TraceState(indent + 1);
}
