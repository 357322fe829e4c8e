/*
 * Keeps one heap copy per string, with m_str and m_length always changed together; null (unset)
 * differs from an allocated empty string.
 */
#include "orbcore/base/IOPString.h"

#include <cstring>
#include <new>

IOPString& IOPString::operator=(const IOPString& other) {
  if (this != &other) Dup(other.m_str);
  return *this;
}

IOPString& IOPString::operator=(IOPString&& other) noexcept {
  if (this != &other) {
    delete[] m_str;
    m_str = other.m_str;
    m_length = other.m_length;
    other.m_str = nullptr;
    other.m_length = 0;
  }
  return *this;
}

bool IOPString::Dup(const char* s) {
  if (s == nullptr) {
    Clear();
    return true;
  }
  return Dup(s, std::strlen(s));
}

bool IOPString::Dup(const char* s, std::size_t length) {
  // Copy before freeing, so s may point into the current value. "abc" takes 4 bytes, the last for
  // the zero.
  char* copy = new (std::nothrow) char[length + 1];
  if (copy != nullptr) {
    if (length > 0) std::memcpy(copy, s, length);
    copy[length] = '\0';
  }
  delete[] m_str;
  m_str = copy;
  m_length = copy != nullptr ? length : 0;
  return copy != nullptr;
}

void IOPString::Clear() {
  delete[] m_str;
  m_str = nullptr;
  m_length = 0;
}

bool IOPString::Equals(const char* s) const {
  if (m_str == nullptr || s == nullptr) return m_str == s;
  // strcmp stops at the first zero, so bytes after an embedded zero are not compared.
  return std::strcmp(m_str, s) == 0;
}
