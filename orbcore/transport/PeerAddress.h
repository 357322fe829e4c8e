// PeerAddress: the address of a connected socket's peer as trace text,
// "host:port" ("[host]:port" for IPv6), read with getpeername once when a
// connection is accepted, so that the connection's trace lines can name
// their peer without a system call or an allocation each. A value that
// fits in the connection; "unknown" when the socket has no IP peer.
#pragma once

#include <cstddef>

class PeerAddress {
 public:
  PeerAddress() noexcept;
  // The peer of the connected socket `fd`.
  [[nodiscard]] static PeerAddress Of(int fd) noexcept;

  [[nodiscard]] const char* c_str() const noexcept { return m_text; }

 private:
  // "[" + INET6_ADDRSTRLEN (46, its zero included) + "]:65535".
  static constexpr std::size_t kCapacity = 56;
  char m_text[kCapacity];
};
