// TraceText: text from outside the process (a peer's type ids, host names,
// key ids, operation names; rejected option values), printed on a trace
// line so that it cannot end the line or start one of its own. Printable
// ASCII prints as it is; line breaks and tabs print as \n, \r, \t, every
// other control or non-ASCII octet as \xHH, and a backslash as \\, so that
// a peer's own backslash cannot make its text read like one of these
// escapes. A view: holds no copy and no lock.
#pragma once

#include <cstddef>
#include <iosfwd>

class TraceText {
 public:
  // Up to the terminating zero; null prints nothing.
  explicit TraceText(const char* text) noexcept;
  // Exactly `length` octets, zeros included; null prints nothing.
  TraceText(const char* text, std::size_t length) noexcept : m_text(text), m_length(length) {}

  friend std::ostream& operator<<(std::ostream& out, const TraceText& text);

 private:
  const char* m_text;
  std::size_t m_length;
};
