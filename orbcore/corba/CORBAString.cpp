/*
 * Strings live in new[] buffers; a String_var adopts an assigned char* but copies a const char*.
 */
#include "orbcore/corba/CORBAString.h"

#include <cstring>
#include <new>

namespace CORBA {

char* string_alloc(ULong len) {
  char* s = new (std::nothrow) char[static_cast<std::size_t>(len) + 1];
  if (s != nullptr) s[0] = '\0';
  return s;
}

char* string_dup(const char* s) {
  if (s == nullptr) return nullptr;
  const std::size_t len = std::strlen(s);
  // Keeps len + 1 within 32 bits; a length cut by the cast would allocate less than memcpy writes.
  if (len > 0xFFFFFFFEu) return nullptr;
  char* copy = string_alloc(static_cast<ULong>(len));
  if (copy != nullptr) std::memcpy(copy, s, len + 1);
  return copy;
}

void string_free(char* s) { delete[] s; }

String_var& String_var::operator=(char* adopted) {
  if (adopted != m_ptr) {
    string_free(m_ptr);
    m_ptr = adopted;
  }
  return *this;
}

String_var& String_var::operator=(const char* s) {
  // Copied before the free, since s may point into the held string.
  char* copy = string_dup(s);
  string_free(m_ptr);
  m_ptr = copy;
  return *this;
}

String_var& String_var::operator=(const String_var& other) {
  // The cast selects the copying overload; a plain char* would be adopted and then freed by both
  // holders.
  if (this != &other) *this = static_cast<const char*>(other.m_ptr);
  return *this;
}

String_var& String_var::operator=(String_var&& other) noexcept {
  if (this != &other) *this = other._retn();
  return *this;
}

char*& String_var::out() {
  string_free(m_ptr);
  m_ptr = nullptr;
  return m_ptr;
}

}  // namespace CORBA
