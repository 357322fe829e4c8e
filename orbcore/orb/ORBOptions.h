// The configuration of one ORB, read from the -ORB options of ORB_init's
// argv and its other sources (OptionSources: the option list, the
// environment, a configuration file). Parse either consumes every -ORB
// option and compacts argv, or fails with BAD_PARAM's status and a message
// and leaves argv and the options untouched. A value; constant once the
// ORB is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orbcore/base/TraceLevel.h"
#include "orbcore/orb/IPPortRange.h"
#include "orbcore/transport/TCPEndpoint.h"
#include "orbcore/transport/TransportLimits.h"

#include "orbcore/orb/OptionSetting.h"

class ErrorInfo;

class ORBOptions {
 public:
  // An upper bound on -ORBDispatchThreads: more threads than this are a
  // configuration mistake, not a tuning choice.
  static constexpr unsigned kMaxDispatchThreads = 256;
  // An upper bound on -ORBSpinMicros: a longer spin is a busy loop.
  static constexpr unsigned kMaxSpinMicros = 1000;
  // An upper bound on -ORBPollers, as on -ORBDispatchThreads.
  static constexpr unsigned kMaxPollers = 256;

  // Accepted forms: "-ORBName value" and "-ORBName=value". Names are
  // case-sensitive; a later occurrence replaces an earlier one, except
  // -ORBendPoint, of which every occurrence adds a listening endpoint. On failure
  // err holds 98618 (BAD_PARAM) and message says which argument and why.
  // argv alone, with the configuration file its -ORBConfigFile names.
  [[nodiscard]] bool Parse(int& argc, char** argv, ErrorInfo& err, std::string& message);
  // Every source ORB_init reads: `list` is ORB_init's {name, value} pairs
  // (null-terminated; may be null) and `environment` an environ-style
  // array (may be null); precedence as OptionSources says.
  [[nodiscard]] bool Parse(int& argc, char** argv, const char* const (*list)[2],
                           char** environment, ErrorInfo& err, std::string& message);
  // One setting from any source, another ORB's spelling read as Corbel's
  // option. A refusal's message names the origin, the option as the source
  // spelled it, the value and the reason.
  [[nodiscard]] bool Apply(const OptionSetting& setting, std::string& message);

  // The host written into profiles: -ORBEndpointHost, else -ORBListenHost
  // (empty: the machine's name, for a listener on every interface).
  [[nodiscard]] const std::string& ProfileHost() const {
    return m_endpoint_host.empty() ? m_listen_host : m_endpoint_host;
  }
  // A fixed port was configured (-ORBListenPort N with N > 0).
  [[nodiscard]] bool HasFixedPort() const { return m_listen_port != 0; }
  // The trace level asked for: -ORBTraceLevel or -ORBTrace, else the whole
  // trace (as the switch of old gave) when a trace file was named; -1 when
  // none was given (the process-wide level is left alone).
  [[nodiscard]] int RequestedTraceLevel() const {
    if (m_trace_level >= 0) return m_trace_level;
    return m_trace_file.empty() ? -1 : TraceLevel::kTables;
  }

  std::string m_orb_id;  // -ORBid
  bool m_orb_id_given = false;
  std::string m_listen_host;                // -ORBListenHost; empty: every interface
  std::string m_endpoint_host;              // -ORBEndpointHost
  std::uint16_t m_listen_port = 0;          // -ORBListenPort; 0 = any port, not fixed
  IPPortRangeList m_port_ranges;            // -ORBPortRange low-high[,low-high...]
  unsigned m_dispatch_threads = 1;          // -ORBDispatchThreads
  unsigned m_spin_micros = 20;              // -ORBSpinMicros 0..1000; 0: never spin
  unsigned m_pollers = 0;                   // -ORBPollers 0..256; 0: the wait engine's default
  bool m_tessera_keys = false;              // -ORBTesseraKeys 0|1
  int m_trace_level = -1;                   // -ORBTraceLevel 0..100; -ORBTrace 0|1 is 1|25
  std::string m_trace_file;                 // -ORBTraceFile path
  std::string m_poa_library;                // -ORBPOALibrary name-or-path
  std::vector<TCPEndpoint> m_endpoints;     // -ORBendPoint giop:tcp:HOST:PORT, in order
  // -ORBMaxMessageSize, -ORBMaxReassembledSize, -ORBMaxOpenFragmented,
  // -ORBMaxConnections, -ORBMaxOutstanding (counts and octets), and
  // -ORBIdleTimeout, -ORBReadTimeout, -ORBWriteTimeout (ms; 0: none),
  // -ORBMaxQueuedOutput and -ORBMaxPeerMemory (octets).
  TransportLimits m_limits;

 private:
  bool Apply(const std::string& name, const std::string& value, std::string& message);
  // True when `name` is a limit; then `message` is empty when applied.
  bool ApplyLimit(const std::string& name, const std::string& value, std::string& message);
};
