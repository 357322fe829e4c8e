/*
 * Owns one new[] buffer and its length, freeing the old buffer whenever Assign or Adopt replaces
 * it.
 */
#include "orbcore/cdr/Encapsulation.h"

#include <cstring>
#include <new>

bool Encapsulation::Assign(const void* bytes, std::size_t length) {
  if (bytes == m_data && length == m_length) return true;
  if (bytes == nullptr || length == 0) {
    Clear();
    return true;
  }
  auto* copy = new (std::nothrow) std::uint8_t[length];
  // Copying before Clear lets `bytes` point into the buffer already held, as in Assign(Data() + 4,
  // Length() - 4).
  if (copy != nullptr) std::memcpy(copy, bytes, length);
  Clear();
  if (copy == nullptr) return false;
  m_data = copy;
  m_length = length;
  return true;
}

void Encapsulation::Adopt(std::uint8_t* data, std::size_t length) noexcept {
  Clear();
  m_data = data;
  m_length = data != nullptr ? length : 0;
}

void Encapsulation::Clear() noexcept {
  delete[] m_data;
  m_data = nullptr;
  m_length = 0;
}

bool Encapsulation::Equals(const Encapsulation& other) const noexcept {
  // An empty buffer may be null, which memcmp must not be given.
  return m_length == other.m_length &&
         (m_length == 0 || std::memcmp(m_data, other.m_data, m_length) == 0);
}
