// An owned, zero-terminated string for internal objects (names, ids).
// Copies are deep. Not synchronised: guarded by its owner.
#pragma once

#include <cstddef>

class IOPString {
 public:
  IOPString() = default;
  explicit IOPString(const char* s) { Dup(s); }
  IOPString(const IOPString& other) { Dup(other.m_str); }
  IOPString& operator=(const IOPString& other);
  IOPString(IOPString&& other) noexcept : m_str(other.m_str), m_length(other.m_length) {
    other.m_str = nullptr;
    other.m_length = 0;
  }
  IOPString& operator=(IOPString&& other) noexcept;
  ~IOPString() { delete[] m_str; }

  // Replaces the value with a copy of s (null clears it). False when out of
  // memory; the string is then empty (null).
  bool Dup(const char* s);
  // Replaces the value with a copy of `length` bytes (a zero is appended).
  bool Dup(const char* s, std::size_t length);
  void Clear();

  // Null when unset.
  const char* Get() const { return m_str; }
  operator const char*() const { return m_str; }
  std::size_t Length() const { return m_length; }
  bool IsNull() const { return m_str == nullptr; }
  // Byte comparison with a zero-terminated string; null equals only null.
  bool Equals(const char* s) const;

 private:
  char* m_str = nullptr;
  std::size_t m_length = 0;
};
