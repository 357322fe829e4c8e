// POA_Bench::Echo, the server skeleton of Bench::Echo (echo.idl), written by
// hand in the shape the C++ mapping gives generated skeletons: the servant
// derives from it and implements the operations; KAJ__dispatch reads each
// request's in arguments from its CDR stream, makes the upcall and writes
// the results. Bench::Echo here only scopes the interface's types (the
// client stub comes later). No state of its own: any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "PortableServer/PortableServer.h"

namespace Bench {

class Echo {
 public:
  static constexpr const char* kRepositoryId = "IDL:Bench/Echo:1.0";

  // sequence<octet>: either borrows a buffer (release 0, e.g. an in
  // argument that points into the request) or owns its octets (release 1
  // takes over an allocbuf buffer). Copies own.
  class Octets {
   public:
    Octets() = default;
    Octets(CORBA::ULong max, CORBA::ULong length, CORBA::Octet* data, CORBA::Boolean release = 0);
    Octets(const Octets& other);
    Octets& operator=(const Octets& other);

    CORBA::ULong length() const { return m_length; }
    // Takes the octets into an own buffer first when they are borrowed.
    void length(CORBA::ULong n);
    CORBA::Octet& operator[](CORBA::ULong i) { return m_data[i]; }
    const CORBA::Octet& operator[](CORBA::ULong i) const { return m_data[i]; }
    const CORBA::Octet* get_buffer() const { return m_data; }

    // Buffers for the release-1 constructor (null when out of memory).
    static CORBA::Octet* allocbuf(CORBA::ULong n);
    static void freebuf(CORBA::Octet* buffer);

   private:
    void Own(CORBA::ULong n);

    std::vector<CORBA::Octet> m_own;
    CORBA::Octet* m_data = nullptr;  // m_own's octets, or the borrowed ones
    CORBA::ULong m_length = 0;
  };
};

}  // namespace Bench

namespace POA_Bench {

class Echo : public PortableServer::ServantBase {
 public:
  virtual void ping() = 0;
  virtual CORBA::Long add(CORBA::Long a, CORBA::Long b) = 0;
  // The result is a new string (CORBA::string_dup); the skeleton frees it.
  virtual char* echoString(const char* s) = 0;
  // The result is a new sequence; the skeleton deletes it.
  virtual Bench::Echo::Octets* echoOctets(const Bench::Echo::Octets& o) = 0;
  virtual void notify(CORBA::Long x) = 0;  // oneway

  // An unknown operation raises BAD_OPERATION; arguments that do not decode
  // raise MARSHAL before the upcall.
  void KAJ__dispatch(ServerRequestImpl* request) override;
  char* _primary_interface(const PortableServer::ObjectId& oid,
                           PortableServer::POA* poa) override;

 private:
  void DispatchAdd(ServerRequestImpl* request);
  void DispatchEchoString(ServerRequestImpl* request);
  void DispatchEchoOctets(ServerRequestImpl* request);
  void DispatchNotify(ServerRequestImpl* request);
};

}  // namespace POA_Bench
