// TCPEndpoint: one listening address of the ORB, as -ORBendPoint
// giop:tcp:HOST:PORT names it (HOST a name, a dotted IPv4 address or an
// IPv6 literal in brackets; empty for every interface; PORT 0 for any free
// port). A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

struct TCPEndpoint {
  std::string host;  // as given, without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  bool ipv6 = false;  // written in brackets

  // Parses "giop:tcp:HOST:PORT"; false with the reason in `why`.
  [[nodiscard]] static bool Parse(const std::string& text, TCPEndpoint& out, std::string& why);
  // "giop:tcp:HOST:PORT" again (brackets for IPv6).
  [[nodiscard]] std::string ToString() const;
};
