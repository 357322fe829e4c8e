// PortableServer::ObjectId, the sequence<octet> that names an object within
// a POA, with its holder ObjectId_var and out-parameter type ObjectId_out.
// A sequence frees its buffer only when its release flag is 1; the holder
// owns the sequence it holds. Plain values: not synchronised.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

class PortableServer::ObjectId {
 public:
  ObjectId() = default;
  // An own buffer of max octets; NO_MEMORY when it cannot be allocated.
  explicit ObjectId(CORBA::ULong max);
  // Takes data as it is (not copied); frees it later only when release is 1.
  // data must hold max octets. BAD_PARAM when length exceeds max or a
  // non-zero max comes without data, so that no later access runs past it.
  ObjectId(CORBA::ULong max, CORBA::ULong length, CORBA::Octet* data, CORBA::Boolean release = 0);
  // A deep copy with an own buffer; NO_MEMORY when it cannot be allocated.
  ObjectId(const ObjectId& other);
  ~ObjectId();

  // A deep copy into a new own buffer. NO_MEMORY, with this sequence left as
  // it was, when the buffer cannot be allocated.
  ObjectId& operator=(const ObjectId& other);

  CORBA::ULong maximum() const { return m_maximum; }
  CORBA::ULong length() const { return m_length; }
  // Growing past maximum moves the octets to a new own buffer (NO_MEMORY,
  // sequence unchanged, when it cannot be allocated); shrinking keeps the
  // buffer. New octets are not initialised.
  void length(CORBA::ULong n);

  // Unchecked, as in every sequence of the mapping.
  CORBA::Octet& operator[](CORBA::ULong i) { return m_buffer[i]; }
  const CORBA::Octet& operator[](CORBA::ULong i) const { return m_buffer[i]; }

  const CORBA::Octet* get_buffer() const { return m_buffer; }
  CORBA::Boolean release() const { return m_release; }
  // The buffer, for building the ORB core's OID objects.
  CORBA::Octet* KAJ__data() const { return m_buffer; }

  // n uninitialised octets (also for 0); null when out of memory.
  static CORBA::Octet* allocbuf(CORBA::ULong n);
  // Null is ignored.
  static void freebuf(CORBA::Octet* buffer);

 private:
  void FreeOwnBuffer();

  CORBA::Octet* m_buffer = nullptr;  // null only while m_maximum is 0
  CORBA::ULong m_maximum = 0;
  CORBA::ULong m_length = 0;  // never above m_maximum
  CORBA::Boolean m_release = 1;
};

// Owns the sequence it holds (or nothing).
class PortableServer::ObjectId_var {
 public:
  ObjectId_var() = default;
  ObjectId_var(ObjectId* adopted) : m_ptr(adopted) {}
  ObjectId_var(const ObjectId_var& other);
  ~ObjectId_var();

  // Deletes the held sequence and adopts p (p must not be the held one).
  ObjectId_var& operator=(ObjectId* adopted);
  // A deep copy of other's sequence, or empty when other is; the copy is
  // made before the old sequence goes, so a failed copy changes nothing.
  ObjectId_var& operator=(const ObjectId_var& other);

  CORBA::Octet& operator[](CORBA::ULong i) { return (*m_ptr)[i]; }
  const CORBA::Octet& operator[](CORBA::ULong i) const { return (*m_ptr)[i]; }
  ObjectId* operator->() const { return m_ptr; }
  operator ObjectId*&() { return m_ptr; }
  operator const ObjectId&() const { return *m_ptr; }
  operator ObjectId&() { return *m_ptr; }

  // A copy of the held sequence; BAD_INV_ORDER when the holder is empty.
  ObjectId in() const;
  // Empties the holder (deleting its sequence) for the callee to fill.
  ObjectId*& out();
  // Ownership passes to the caller; the holder is left empty.
  ObjectId* _retn();

 private:
  ObjectId* m_ptr = nullptr;
};

// Refers to the pointer inside an ObjectId_var or to a plain ObjectId*;
// owns nothing.
class PortableServer::ObjectId_out {
 public:
  // Deletes what v holds and empties it.
  ObjectId_out(ObjectId_var& v) : m_ptr(v.out()) {}
  ObjectId_out(ObjectId*& p) : m_ptr(p) { m_ptr = nullptr; }
  ObjectId_out(const ObjectId_out& other) : m_ptr(other.m_ptr) {}

  ObjectId_out& operator=(ObjectId* p) {
    m_ptr = p;
    return *this;
  }
  ObjectId_out& operator=(const ObjectId_out& other) {
    m_ptr = other.m_ptr;
    return *this;
  }

  CORBA::Octet& operator[](CORBA::ULong i) { return (*m_ptr)[i]; }
  operator ObjectId*&() { return m_ptr; }
  ObjectId*& ptr() { return m_ptr; }
  ObjectId* operator->() { return m_ptr; }

 private:
  ObjectId*& m_ptr;
};
