#include "orbcore/base/TraceText.h"

#include <cstring>
#include <ostream>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The backslash starts every escape, so it is escaped itself.
bool IsPlain(unsigned char c) noexcept { return c >= 0x20 && c < 0x7F && c != '\\'; }

}  // namespace

TraceText::TraceText(const char* text) noexcept
    : m_text(text), m_length(text != nullptr ? std::strlen(text) : 0) {}

std::ostream& operator<<(std::ostream& out, const TraceText& text) {
  if (text.m_text == nullptr) return out;
  const char* run = text.m_text;  // the plain octets not yet written
  const char* end = text.m_text + text.m_length;
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (IsPlain(c)) continue;
    out.write(run, p - run);
    run = p + 1;
    switch (c) {
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      case '\\': out << "\\\\"; break;
      default: {
        const char escaped[] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
        out.write(escaped, sizeof escaped);
      }
    }
  }
  out.write(run, end - run);
  return out;
}
