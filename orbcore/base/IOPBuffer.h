// IOPBuffer: a length and octets that are either borrowed (the owner of the
// octets keeps them alive, e.g. the OID a key holds) or owned (a private
// copy). Not copyable; not synchronised: guarded by its owner (an object
// key, filled by one thread and then only read).
#pragma once

#include <cstddef>
#include <cstdint>

class IOPBuffer {
 public:
  IOPBuffer() noexcept = default;
  IOPBuffer(const IOPBuffer&) = delete;
  IOPBuffer& operator=(const IOPBuffer&) = delete;
  ~IOPBuffer() { Clear(); }

  // own 0: refer to `bytes` without owning them. own 1: keep a private copy
  // (false when it cannot be allocated; the buffer is then empty). Whatever
  // the buffer held before is dropped.
  [[nodiscard]] bool SetBuffer(const void* bytes, std::size_t length, int own);
  void Clear() noexcept;

  // Null when empty.
  [[nodiscard]] const std::uint8_t* Get() const noexcept { return m_bytes; }
  [[nodiscard]] std::size_t Length() const noexcept { return m_length; }
  [[nodiscard]] bool IsOwned() const noexcept { return m_owned; }

 private:
  const std::uint8_t* m_bytes = nullptr;
  std::size_t m_length = 0;
  bool m_owned = false;
};
