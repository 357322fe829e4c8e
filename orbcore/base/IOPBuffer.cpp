/*
 * Holds either a borrowed pointer or a private copy, with m_owned deciding whether Clear frees the
 * octets.
 */
#include "orbcore/base/IOPBuffer.h"

#include <cstring>
#include <new>

bool IOPBuffer::SetBuffer(const void* bytes, std::size_t length, int own) {
  Clear();
  if (bytes == nullptr || length == 0) return true;
  if (own != 1) {
    m_bytes = static_cast<const std::uint8_t*>(bytes);
    m_length = length;
    return true;
  }
  auto* copy = new (std::nothrow) std::uint8_t[length];
  // Clear has already run, so a failed allocation leaves an empty buffer.
  if (copy == nullptr) return false;
  std::memcpy(copy, bytes, length);
  m_bytes = copy;
  m_length = length;
  m_owned = true;
  return true;
}

void IOPBuffer::Clear() noexcept {
  if (m_owned) delete[] m_bytes;
  m_bytes = nullptr;
  m_length = 0;
  m_owned = false;
}
