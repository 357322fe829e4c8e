/*
 * Turns getpeername's answer into text, starting from "unknown" so that each early return, and a
 * family other than IPv4 or IPv6, still leaves a readable string.
 */
#include "orbcore/transport/PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr char kUnknown[] = "unknown";
}  // namespace

// sizeof counts the closing zero, so the text is terminated.
PeerAddress::PeerAddress() noexcept { std::memcpy(m_text, kUnknown, sizeof(kUnknown)); }

PeerAddress PeerAddress::Of(int fd) noexcept {
  PeerAddress peer;
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return peer;
  char host[INET6_ADDRSTRLEN];
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host)) == nullptr) return peer;
    std::snprintf(peer.m_text, kCapacity, "%s:%u", host, unsigned{ntohs(in->sin_port)});
  } else if (address.ss_family == AF_INET6) {
    // An IPv4 peer of a dual-stack IPv6 socket comes this way too, shown as an IPv4-mapped address
    // in brackets.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host)) == nullptr) return peer;
    std::snprintf(peer.m_text, kCapacity, "[%s]:%u", host, unsigned{ntohs(in6->sin6_port)});
  }
  return peer;
}
