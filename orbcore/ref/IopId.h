// IopId: the incarnation stamp of an object adapter, a pair of 32-bit
// numbers. The default constructor makes a new pair that no other make in
// this process, nor in an earlier or later run of it, yields (see
// IopId.cpp). A plain value; making one is thread-safe (one atomic step).
#pragma once

#include <cstdint>

class IopId {
 public:
  // A new unique pair.
  IopId() noexcept;
  // A pair as recorded elsewhere (a key's expiration policy, a test).
  IopId(std::uint32_t first, std::uint32_t second) noexcept : m_first(first), m_second(second) {}

  [[nodiscard]] std::uint32_t GetFirst() const noexcept { return m_first; }
  [[nodiscard]] std::uint32_t GetSecond() const noexcept { return m_second; }

  [[nodiscard]] bool operator==(const IopId& other) const noexcept = default;

 private:
  std::uint32_t m_first;
  std::uint32_t m_second;
};
