// CORBA::ORB of the classic C++ mapping: the operations an application calls
// on its ORB, the ORB_var holder and CORBA::ORB_init. ORBImpl is the only
// implementation. An ORB is a pseudo object counted like any CORBA::Object;
// its operations may be called from any thread.
#pragma once

#include "orbcore/corba/CORBAException.h"
#include "orbcore/corba/CORBAObject.h"

namespace CORBA {

class ORB;
using ORB_ptr = ORB*;

class ORB : public Object {
 public:
  // Raised by resolve_initial_references for a name the ORB does not know.
  class InvalidName : public UserException {
   public:
    static constexpr const char* kRepositoryId = "IDL:omg.org/CORBA/ORB/InvalidName:1.0";
    InvalidName() { KAJ__id(kRepositoryId); }
    void _raise() const override { throw *this; }
    Exception* KAJ__clone() const override;
    static InvalidName* _narrow(Exception* e);
  };

  static ORB_ptr _duplicate(ORB_ptr orb) {
    if (orb != nullptr) orb->KAJ__AddRef();
    return orb;
  }
  static ORB_ptr _nil() { return nullptr; }

  // "RootPOA" and "POACurrent"; one reference added for the caller.
  virtual Object_ptr resolve_initial_references(const char* identifier) = 0;
  // The stringified "IOR:" form; the caller frees it with string_free.
  virtual char* object_to_string(Object_ptr obj) = 0;
  // A new reference (the caller owns it) from either stringified form:
  //  - "IOR:" and hex digits (the prefix in any case); one with no profiles
  //    is the nil reference;
  //  - a corbaloc URL, corbaloc:[iiop]:[MAJOR.MINOR@]HOST[:PORT][,...]/KEY
  //    (HOST a name, an IPv4 address or a bracketed IPv6 one; PORT 2809 and
  //    version 1.0 when left out; KEY URL-escaped), one IIOP address per
  //    entry and no type id.
  // A null string or a malformed URL (rir: among them) raises BAD_PARAM;
  // a malformed IOR, or any other form (corbaname:, file:), INV_OBJREF.
  virtual Object_ptr string_to_object(const char* str) = 0;

  // Dispatches requests until the ORB shuts down.
  virtual void run() = 0;
  // One pass over the queued requests, without waiting.
  virtual void perform_work() = 0;
  virtual Boolean work_pending() = 0;
  virtual void shutdown(Boolean wait_for_completion) = 0;
  // Shuts down (waiting) and frees the ORB's adapters; ORB_init with the same
  // id afterwards makes a new ORB.
  virtual void destroy() = 0;

 protected:
  ORB();
  ~ORB() override;
};

// Owns one ORB reference (or nothing).
class ORB_var : public _var {
 public:
  ORB_var() = default;
  ORB_var(ORB_ptr adopted) : m_ptr(adopted) {}
  ORB_var(const ORB_var& other) : m_ptr(ORB::_duplicate(other.m_ptr)) {}
  ~ORB_var() override { release(m_ptr); }

  ORB_var& operator=(ORB_ptr adopted) {
    if (adopted != m_ptr) {
      release(m_ptr);
      m_ptr = adopted;
    }
    return *this;
  }
  ORB_var& operator=(const ORB_var& other) {
    if (this != &other && other.m_ptr != m_ptr) {
      ORB_ptr dup = ORB::_duplicate(other.m_ptr);
      release(m_ptr);
      m_ptr = dup;
    }
    return *this;
  }

  operator ORB_ptr() const { return m_ptr; }
  ORB_ptr operator->() const { return m_ptr; }
  ORB_ptr in() const { return m_ptr; }
  ORB_ptr& inout() { return m_ptr; }
  ORB_ptr& out() {
    release(m_ptr);
    m_ptr = nullptr;
    return m_ptr;
  }
  ORB_ptr _retn() {
    ORB_ptr p = m_ptr;
    m_ptr = nullptr;
    return p;
  }

 private:
  ORB_ptr m_ptr = nullptr;
};

// Consumes the -ORB options of argv (argv[0] is never touched), leaving the
// other arguments in order, and returns the ORB of that id with one reference
// added for the caller; the same id gives the same ORB until it is
// destroyed. "" (or null) is the default ORB, unless -ORBid names another.
// Options come from argv, then the environment (ORBname=value), then a
// configuration file of "name = value" lines (-ORBConfigFile FILE, else the
// file CORBEL_CONFIG names); a value given higher wins. omniORB's spellings
// (-ORBtraceFile, -ORBgiopMaxMsgSize, -ORBconfigFile...) are accepted too.
// A malformed or unknown option from any source raises BAD_PARAM and leaves
// argv as it was; a configuration file that cannot be read, or an ORB that
// cannot be set up, raises INITIALIZE.
ORB_ptr ORB_init(int& argc, char** argv, const char* orb_identifier = "");
// The same with options given as a list: {name, value} pairs, the name
// without "-ORB" ({"MaxConnections", "100"}), ending at a {nullptr, ...}
// pair; null for none. The list ranks with argv, read as if written before
// argv's -ORB options: argv's value wins over the list's, and -ORBendPoint
// from both adds up.
ORB_ptr ORB_init(int& argc, char** argv, const char* orb_identifier,
                 const char* const options[][2]);

}  // namespace CORBA
