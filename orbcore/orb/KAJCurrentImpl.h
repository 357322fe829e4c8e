// The ORB's "current" object as the adapter layer sees it: the addressing
// configuration it builds endpoints from (profile host, fixed port, IP port
// range list). Owned by its ORBImpl (one reference); constant after
// construction, so any thread may read it without a lock.
#pragma once

#include <cstdint>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/orb/IPPortRange.h"

class ORBOptions;

class KAJCurrentImpl : public IOPRoot {
 public:
  explicit KAJCurrentImpl(const ORBOptions& options);

  // The -ORBPortRange list, or null when none was configured (then a
  // persistent POA needs a fixed port instead). Entries are {low, high}.
  [[nodiscard]] const IPPortRangeList* GetIPPortRangeList() const {
    return m_port_ranges.empty() ? nullptr : &m_port_ranges;
  }
  // The host written into profiles.
  [[nodiscard]] const char* GetProfileHost() const { return m_profile_host.Get(); }
  // -ORBListenPort, 0 when no fixed port was configured.
  [[nodiscard]] std::uint16_t GetFixedPort() const { return m_fixed_port; }

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "KAJCurrentImpl"; }

 private:
  ~KAJCurrentImpl() override = default;

  const IOPString m_profile_host;
  const std::uint16_t m_fixed_port;
  const IPPortRangeList m_port_ranges;
};
