/*
 * Turns a corbaloc URL into an IOR. Parse checks the scheme, then Split cuts the rest at the first
 * slash, unescapes the key and hands each comma-separated address to ParseAddress. The IOR is
 * built only once the whole text has parsed, and its profiles all carry the same key. The helpers
 * answer a malformed part with false and may leave their outputs half filled, which Parse then
 * discards.
 */
#include "orbcore/orb/CorbalocURL.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/ref/IOR.h"

namespace {

constexpr char kScheme[] = "corbaloc:";
// Leaves out the terminating zero: 9 characters.
constexpr std::size_t kSchemeLength = sizeof(kScheme) - 1;
constexpr std::uint16_t kDefaultPort = 2809;
constexpr std::size_t kMaxHostLength = 255;

struct Address {
  CDR::Version version{1, 0};
  std::string host;
  std::uint16_t port = kDefaultPort;
};

// Folds ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

bool ParseUnsigned(const std::string& text, unsigned long high, unsigned long& out) {
  // Five digits are enough for 65535 and can never overflow an unsigned long.
  if (text.empty() || text.size() > 5) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end test refuses trailing characters: "80x" converts to 80 but stops at the x, so it
  // fails.
  return ec == std::errc() && end == text.data() + text.size() && out <= high;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '_';
}

// [MAJOR.MINOR@]HOST[:PORT] after the protocol token.
bool ParseAddress(const std::string& text, Address& out) {
  std::string rest = text;
  const std::size_t at = rest.find('@');
  if (at != std::string::npos) {
    const std::string version = rest.substr(0, at);
    const std::size_t dot = version.find('.');
    unsigned long major = 0;
    unsigned long minor = 0;
    // Versions 1.0, 1.1 and 1.2 pass; "1", "1.3" and "2.0" are refused.
    if (dot == std::string::npos || !ParseUnsigned(version.substr(0, dot), 255, major) ||
        !ParseUnsigned(version.substr(dot + 1), 255, minor) || major != 1 || minor > 2) {
      return false;
    }
    out.version = CDR::Version{static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)};
    rest = rest.substr(at + 1);
  }
  std::string port;
  // A bracketed IPv6 literal is taken first, because its own colons would otherwise look like the
  // port separator. In "[::1]:2809" close is 4, the host becomes "::1" and ":2809" is left; close
  // == 1 means empty brackets.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos || close == 1) return false;
    out.host = rest.substr(1, close - 1);
    for (char c : out.host) {
      const bool hex = (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f');
      if (!hex && c != ':' && c != '.') return false;
    }
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && port.empty()) return false;
  } else {
    const std::size_t colon = rest.find(':');
    // Without a colon the length is npos, which takes all of the rest as the host.
    out.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return false;
    }
    for (char c : out.host) {
      if (!IsHostChar(c)) return false;
    }
  }
  // Both forms meet here; ":2809" alone fails because its host is empty.
  if (out.host.empty() || out.host.size() > kMaxHostLength) return false;
  // With no port given, out keeps kDefaultPort. A colon with nothing after it has already been
  // refused above.
  if (!port.empty()) {
    unsigned long value = 0;
    if (!ParseUnsigned(port, 65535, value)) return false;
    out.port = static_cast<std::uint16_t>(value);
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX escapes to octets; any other character stands for itself, except
// controls, blanks and what is not ASCII, which a URL cannot carry bare.
bool Unescape(const std::string& text, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" i is 1 and the size 3, so 3 >= 3 refuses
      // it.
      if (i + 2 >= text.size()) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      // For example %2F gives 2 << 4 | 15 = 47, a slash, which is added to the key as a plain
      // octet.
      out.push_back(static_cast<std::uint8_t>(high << 4 | low));
      i += 2;
    } else if (c <= 0x20 || c >= 0x7F) {
      return false;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool Split(const std::string& body, std::vector<Address>& addresses, std::vector<std::uint8_t>& key) {
  // Only the first slash separates, so any later ones belong to the key.
  const std::size_t slash = body.find('/');
  if (slash == std::string::npos) return false;
  if (!Unescape(body.substr(slash + 1), key) || key.empty()) return false;
  const std::string list = body.substr(0, slash);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    // For the last item comma is npos, and npos - start still covers whatever is left, so substr
    // stops at the end of the list.
    const std::string item = list.substr(start, comma - start);
    std::string address;
    // "iiop:host" and the short form ":host" both reach ParseAddress without their protocol token.
    // An empty item, as a doubled or trailing comma leaves, matches neither and fails the whole
    // URL.
    if (StartsWithNoCase(item, "iiop:")) {
      address = item.substr(5);
    } else if (!item.empty() && item.front() == ':') {
      address = item.substr(1);
    } else {
      return false;  // rir: and unknown protocols
    }
    Address parsed;
    if (!ParseAddress(address, parsed)) return false;
    addresses.push_back(std::move(parsed));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !addresses.empty();
}

}  // namespace

bool CorbalocURL::IsCorbaloc(const char* text) noexcept {
  if (text == nullptr) return false;
  for (std::size_t i = 0; i < kSchemeLength; ++i) {
    // Stops at the first difference, so a text shorter than the scheme is not read past its zero.
    if (text[i] == '\0' || Lower(text[i]) != kScheme[i]) return false;
  }
  return true;
}

IOR* CorbalocURL::Parse(const char* text, ErrorInfo& err) {
  if (!IsCorbaloc(text)) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  std::vector<Address> addresses;
  std::vector<std::uint8_t> key;
  try {
    // IsCorbaloc has found the whole scheme in text, so skipping kSchemeLength characters stays
    // inside the string.
    if (!Split(std::string(text + kSchemeLength), addresses, key)) {
      err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  IOPRef<IOR> ior(new (std::nothrow) IOR());
  if (!ior) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  for (const Address& a : addresses) {
    ior->AddIIOPProfile(a.version, a.host.c_str(), a.port, key.data(), key.size(), nullptr, 0, err);
    // One refused address gives up the whole reference; the IOPRef drops the partly filled IOR on
    // return.
    if (err.IsSet()) return nullptr;
  }
  return ior.release();
}
