/*
 * Copies the profile host, listen port and port ranges out of the ORB options once, then only
 * reads them. The trace prints one line per range and shows a null host string as empty text.
 */
#include "orbcore/orb/KAJCurrentImpl.h"

#include "orbcore/base/IOPTrace.h"
#include "orbcore/orb/ORBOptions.h"

KAJCurrentImpl::KAJCurrentImpl(const ORBOptions& options)
    : m_profile_host(options.ProfileHost().c_str()),
      m_fixed_port(options.m_listen_port),
      m_port_ranges(options.m_port_ranges) {}

void KAJCurrentImpl::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "KAJCurrentImpl:");
  IOPTrace::Line(indent + 1, "host = ", m_profile_host.IsNull() ? "" : m_profile_host.Get());
  IOPTrace::Line(indent + 1, "port = ", m_fixed_port);
  for (const IPPortRange& range : m_port_ranges) {
    IOPTrace::Line(indent + 1, "range = ", range.low, "-", range.high);
  }
  IOPRoot::TraceState(indent + 1);
}
