// Strings handed across the CORBA interface: allocated and freed with
// string_alloc / string_dup / string_free, owned by String_var.
#pragma once

#include "orbcore/corba/CORBATypes.h"

namespace CORBA {

// A buffer for len characters and the terminating zero; null when out of
// memory.
char* string_alloc(ULong len);
// A copy of s (null gives null).
char* string_dup(const char* s);
void string_free(char* s);

class String_var {
 public:
  String_var() = default;
  String_var(char* adopted) : m_ptr(adopted) {}
  String_var(const char* s) : m_ptr(string_dup(s)) {}
  String_var(const String_var& other) : m_ptr(string_dup(other.m_ptr)) {}
  String_var(String_var&& other) noexcept : m_ptr(other._retn()) {}
  ~String_var() { string_free(m_ptr); }

  String_var& operator=(char* adopted);
  String_var& operator=(const char* s);
  String_var& operator=(const String_var& other);
  String_var& operator=(String_var&& other) noexcept;

  operator const char*() const { return m_ptr; }
  const char* in() const { return m_ptr; }
  char*& inout() { return m_ptr; }
  char*& out();
  char* _retn() {
    char* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }
  char& operator[](ULong i) { return m_ptr[i]; }
  char operator[](ULong i) const { return m_ptr[i]; }

 private:
  char* m_ptr = nullptr;
};

}  // namespace CORBA
