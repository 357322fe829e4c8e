// Encapsulation: the owned octets of an encoded form (a CDR encapsulation:
// byte-order octet first), such as an object key's. Copies are explicit
// (Assign). Not synchronised: guarded by its owner.
#pragma once

#include <cstddef>
#include <cstdint>

class Encapsulation {
 public:
  Encapsulation() noexcept = default;
  Encapsulation(const Encapsulation&) = delete;
  Encapsulation& operator=(const Encapsulation&) = delete;
  ~Encapsulation() { Clear(); }

  // Replaces the octets with a copy of `bytes` (null or 0 empties it).
  // False when out of memory; the encapsulation is then empty.
  [[nodiscard]] bool Assign(const void* bytes, std::size_t length);
  [[nodiscard]] bool Assign(const Encapsulation& other) {
    return Assign(other.m_data, other.m_length);
  }
  // Takes over a buffer allocated with new[].
  void Adopt(std::uint8_t* data, std::size_t length) noexcept;
  void Clear() noexcept;

  [[nodiscard]] const std::uint8_t* Data() const noexcept { return m_data; }
  [[nodiscard]] std::size_t Length() const noexcept { return m_length; }
  [[nodiscard]] bool IsEmpty() const noexcept { return m_length == 0; }
  [[nodiscard]] bool Equals(const Encapsulation& other) const noexcept;

 private:
  std::uint8_t* m_data = nullptr;
  std::size_t m_length = 0;
};
