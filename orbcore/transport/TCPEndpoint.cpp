/*
 * Converts listening addresses between their option text and a host, port and bracket flag. Parse
 * checks the scheme, splits host from port, then validates each part, filling a local value so
 * that the caller's endpoint changes only on success. ToString puts the same pieces back together.
 */
#include "orbcore/transport/TCPEndpoint.h"

#include <charconv>

namespace {

constexpr const char kScheme[] = "giop:tcp:";
constexpr std::size_t kSchemeLength = sizeof(kScheme) - 1;
constexpr std::size_t kMaxHostLength = 255;

// Names and dotted addresses; nothing that could break out of a profile or
// a trace line.
bool IsHostText(const std::string& host, bool ipv6) {
  if (host.size() > kMaxHostLength) return false;
  for (char c : host) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool ok = ipv6 ? (hex || c == ':' || c == '.')
                         : ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_');
    if (!ok) return false;
  }
  // An empty host passes, since it stands for every interface; a leading hyphen does not.
  return host.empty() || host.front() != '-';
}

}  // namespace

bool TCPEndpoint::Parse(const std::string& text, TCPEndpoint& out, std::string& why) {
  // Text shorter than the scheme compares unequal too, so the substr below stays in range.
  if (text.compare(0, kSchemeLength, kScheme) != 0) {
    why = "not giop:tcp:HOST:PORT";
    return false;
  }
  const std::string rest = text.substr(kSchemeLength);
  TCPEndpoint parsed;
  std::size_t port_at = 0;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      why = "an IPv6 address needs [ADDRESS]:PORT";
      return false;
    }
    // For "[::1]:2809" the bracket closes at 4, giving host "::1" and a port that starts at 6.
    parsed.host = rest.substr(1, close - 1);
    parsed.ipv6 = true;
    port_at = close + 2;
    if (parsed.host.empty()) {
      why = "empty IPv6 address";
      return false;
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where an unbracketed IPv6
    // literal is then caught.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
      why = "missing :PORT";
      return false;
    }
    parsed.host = rest.substr(0, colon);
    port_at = colon + 1;
    if (parsed.host.find(':') != std::string::npos) {
      why = "an IPv6 address goes in brackets";
      return false;
    }
  }
  if (!IsHostText(parsed.host, parsed.ipv6)) {
    why = "not a host name or address";
    return false;
  }
  const std::string port = rest.substr(port_at);
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" fails the end check; the length limit turns
  // away zero-padded forms such as "000080".
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    why = "not a port 0..65535";
    return false;
  }
  parsed.port = static_cast<std::uint16_t>(value);
  out = std::move(parsed);
  return true;
}

std::string TCPEndpoint::ToString() const {
  // Appended piece by piece: gcc 12 warns (-Wrestrict) about temporaries
  // of operator+ here.
  std::string text(kScheme);
  if (ipv6) text.push_back('[');
  text.append(host);
  if (ipv6) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}
