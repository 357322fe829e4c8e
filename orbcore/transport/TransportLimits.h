// The limits and timeouts of the ORB's connections, from the ORB options:
// what one peer may make this ORB hold, what all of them together may, and
// how long a silent or stalled peer keeps a connection. A plain value;
// constant once the ORB is made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/giop/GIOPLimits.h"

struct TransportLimits {
  GIOPLimits giop;  // message, reassembly and fragment limits
  // Accepted connections open at once; 0: as many as the descriptor limit
  // leaves room for (Acceptor::DefaultMaxConnections).
  std::uint32_t max_connections = 0;
  std::uint32_t max_outstanding = 1024;      // requests in flight on one connection
  std::uint32_t idle_timeout_ms = 120000;    // no request and no partial message; 0: never
  std::uint32_t read_timeout_ms = 30000;     // a message begun and not finished
  std::uint32_t write_timeout_ms = 10000;    // queued replies the peer takes nothing of
  // Octets of replies waiting for one peer past which its connection is
  // not read until they drain.
  std::size_t max_queued_output = std::size_t{1} << 20;
  // Octets all connections together hold on behalf of their peers (input
  // past the first buffer, reassembly, queued replies).
  std::size_t max_peer_memory = std::size_t{256} << 20;
};
