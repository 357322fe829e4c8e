// CorbalocURL: the corbaloc URL form of an object reference,
//   corbaloc:[iiop]:[MAJOR.MINOR@]HOST[:PORT][,...]/KEY
// (HOST a name, a dotted IPv4 address or an IPv6 literal in brackets, PORT
// 2809 when left out, version 1.0 when left out, KEY URL-escaped octets),
// turned into an IOR with one IIOP profile per address and no type id.
// Stateless; any thread.
#pragma once

class ErrorInfo;
class IOR;

class CorbalocURL {
 public:
  // Whether `text` opens with "corbaloc:" (in any case).
  [[nodiscard]] static bool IsCorbaloc(const char* text) noexcept;
  // The reference the URL names (one reference for the caller). A malformed
  // URL (another protocol such as rir:, a bad version, host, port or
  // escape, no key): 98618 (BAD_PARAM); out of memory 98364.
  [[nodiscard]] static IOR* Parse(const char* text, ErrorInfo& err);
};
