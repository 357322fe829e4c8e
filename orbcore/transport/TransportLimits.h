// The limits and timeouts of the ORB's connections, from the ORB options:
// what one peer may make this ORB hold, and how long a silent or stalled
// peer keeps a connection. A plain value; constant once the ORB is made.
#pragma once

#include <cstdint>

#include "orbcore/giop/GIOPLimits.h"

struct TransportLimits {
  GIOPLimits giop;                          // message, reassembly and fragment limits
  std::uint32_t max_connections = 1024;     // accepted connections open at once
  std::uint32_t max_outstanding = 1024;     // requests in flight on one connection
  std::uint32_t idle_timeout_ms = 0;        // no request and no partial message; 0: never
  std::uint32_t read_timeout_ms = 30000;    // a message begun and not finished
  std::uint32_t write_timeout_ms = 10000;   // a reply the peer does not read
};
