/*
 * Hands back what the caller sent, with strings and octets as fresh heap copies, so no result
 * points into the request's buffer.
 */
#include "EchoServant.h"

#include <cstdint>

void EchoServant::ping() {}

CORBA::Long EchoServant::add(CORBA::Long a, CORBA::Long b) {
  // Unsigned arithmetic: an overflowing signed sum would be undefined.
  return static_cast<CORBA::Long>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

char* EchoServant::echoString(const char* s) { return CORBA::string_dup(s); }

Bench::Echo::Octets* EchoServant::echoOctets(const Bench::Echo::Octets& o) {
  return new Bench::Echo::Octets(o);
}

// Relaxed is enough, since the count orders no other memory.
void EchoServant::notify(CORBA::Long) { m_notified.fetch_add(1, std::memory_order_relaxed); }
