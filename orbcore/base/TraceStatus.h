// TraceStatus: a status code on a trace line, printed with its name from
// the minor code table, "98618 (BadArgument)", so that a reader of the
// trace need not look the number up. A value; holds no lock.
#pragma once

#include <cstdint>
#include <iosfwd>

class TraceStatus {
 public:
  explicit TraceStatus(std::uint32_t status) noexcept : m_status(status) {}

  friend std::ostream& operator<<(std::ostream& out, const TraceStatus& status);

 private:
  std::uint32_t m_status;
};
