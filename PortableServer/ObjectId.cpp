// ObjectId, its holders and the string conversions.
#include <cstring>
#include <new>

#include "PortableServer/PortableServer.h"

using ObjectId = PortableServer::ObjectId;
using ObjectId_var = PortableServer::ObjectId_var;

namespace {

// A new buffer of n octets with the first `count` octets of source (when
// there is one); NO_MEMORY when it cannot be allocated.
CORBA::Octet* CopiedBuffer(CORBA::ULong n, const CORBA::Octet* source, CORBA::ULong count) {
  CORBA::Octet* buffer = ObjectId::allocbuf(n);
  if (buffer == nullptr) throw CORBA::NO_MEMORY();
  // Both uses keep count at or below n: a copy passes a length within its maximum, and length()
  // comes here only to grow. Octets from count up to n stay uninitialised.
  if (source != nullptr && count > 0) std::memcpy(buffer, source, count);
  return buffer;
}

}  // namespace

// A successful zero-length array new still gives a non-null pointer, so null here means failure
// even for n = 0.
CORBA::Octet* ObjectId::allocbuf(CORBA::ULong n) { return new (std::nothrow) CORBA::Octet[n]; }

void ObjectId::freebuf(CORBA::Octet* buffer) { delete[] buffer; }

ObjectId::ObjectId(CORBA::ULong max) : m_buffer(allocbuf(max)), m_maximum(max) {
  if (m_buffer == nullptr) throw CORBA::NO_MEMORY();
}

ObjectId::ObjectId(CORBA::ULong max, CORBA::ULong length, CORBA::Octet* data,
                   CORBA::Boolean release)
    : m_buffer(data), m_maximum(max), m_length(length), m_release(release) {
  // A throw here skips the destructor, so data stays with the caller even when release is 1.
  if (length > max || (data == nullptr && max > 0)) throw CORBA::BAD_PARAM();
}

// The copy keeps the spare capacity, not just the used octets, and owns its buffer through
// m_release's default of 1 even when other only borrows its own.
ObjectId::ObjectId(const ObjectId& other)
    : m_buffer(CopiedBuffer(other.m_maximum, other.m_buffer, other.m_length)),
      m_maximum(other.m_maximum),
      m_length(other.m_length) {}

ObjectId::~ObjectId() { FreeOwnBuffer(); }

void ObjectId::FreeOwnBuffer() {
  if (m_buffer != nullptr && m_release == 1) freebuf(m_buffer);
}

ObjectId& ObjectId::operator=(const ObjectId& other) {
  if (&other == this) return *this;
  // Allocation is the only step that can throw, so it comes before the old buffer is freed.
  CORBA::Octet* buffer = CopiedBuffer(other.m_maximum, other.m_buffer, other.m_length);
  FreeOwnBuffer();
  m_buffer = buffer;
  m_release = 1;
  if (other.m_buffer != nullptr) {
    m_maximum = other.m_maximum;
    m_length = other.m_length;
  } else {
    m_maximum = 0;
    m_length = 0;
  }
  return *this;
}

void ObjectId::length(CORBA::ULong n) {
  if (n <= m_maximum) {
    m_length = n;
    return;
  }
  // With maximum 4 and length 3, length(10) copies 3 octets and leaves indexes 3 to 9 unset.
  CORBA::Octet* buffer = CopiedBuffer(n, m_buffer, m_length);
  FreeOwnBuffer();
  m_buffer = buffer;
  m_maximum = n;
  m_length = n;
  // The new buffer is owned even if the old one was borrowed; without this it would never be
  // freed.
  m_release = 1;
}

// m_ptr is already null from its member initialiser, so the delete inside the assignment has
// nothing to free.
ObjectId_var::ObjectId_var(const ObjectId_var& other) { *this = other; }

ObjectId_var::~ObjectId_var() { delete m_ptr; }

ObjectId_var& ObjectId_var::operator=(ObjectId* adopted) {
  delete m_ptr;
  m_ptr = adopted;
  return *this;
}

ObjectId_var& ObjectId_var::operator=(const ObjectId_var& other) {
  ObjectId* copy = nullptr;
  if (other.m_ptr != nullptr) {
    copy = new (std::nothrow) ObjectId();
    if (copy == nullptr) throw CORBA::NO_MEMORY();
    try {
      *copy = *other.m_ptr;
    } catch (...) {
      delete copy;
      throw;
    }
  }
  delete m_ptr;
  m_ptr = copy;
  return *this;
}

ObjectId ObjectId_var::in() const {
  if (m_ptr == nullptr) throw CORBA::BAD_INV_ORDER();
  return *m_ptr;
}

ObjectId*& ObjectId_var::out() {
  delete m_ptr;
  m_ptr = nullptr;
  return m_ptr;
}

ObjectId* ObjectId_var::_retn() {
  ObjectId* p = m_ptr;
  m_ptr = nullptr;
  return p;
}

char* PortableServer::ObjectId_to_string(const ObjectId& id) {
  const CORBA::ULong n = id.length();
  if (n == 0) throw CORBA::BAD_PARAM();
  // string_to_ObjectId stores the terminator as the last octet, so "ab" is three octets and kept
  // is 2.
  const CORBA::ULong kept = n - 1;
  // The kept octets become characters only if none of them would end the
  // string early.
  if (kept > 0 && std::memchr(id.get_buffer(), 0, kept) != nullptr) throw CORBA::BAD_PARAM();
  // string_alloc reserves one more character for the terminator written below.
  char* s = CORBA::string_alloc(kept);
  if (s == nullptr) throw CORBA::NO_MEMORY();
  if (kept > 0) std::memcpy(s, id.get_buffer(), kept);
  s[kept] = '\0';
  return s;
}

PortableServer::ObjectId* PortableServer::string_to_ObjectId(const char* s) {
  if (s == nullptr) s = "";
  const std::size_t n = std::strlen(s) + 1;
  if (n > 0xFFFFFFFFu) throw CORBA::BAD_PARAM();  // an ObjectId counts octets in 32 bits
  const auto length = static_cast<CORBA::ULong>(n);
  CORBA::Octet* buffer = ObjectId::allocbuf(length);
  if (buffer == nullptr) throw CORBA::NO_MEMORY();
  std::memcpy(buffer, s, n);
  // Equal length and maximum with a non-null buffer pass the constructor's check, so a null result
  // is the only failure left to handle.
  ObjectId* id = new (std::nothrow) ObjectId(length, length, buffer, 1);
  if (id == nullptr) {
    // No sequence was constructed to take over the buffer, so it must be freed here.
    ObjectId::freebuf(buffer);
    throw CORBA::NO_MEMORY();
  }
  return id;
}
