#include "EchoSkeleton.h"

#include <cstring>
#include <memory>
#include <new>

#include "orbcore/request/ServerRequestImpl.h"

namespace Bench {

Echo::Octets::Octets(CORBA::ULong max, CORBA::ULong length, CORBA::Octet* data,
                     CORBA::Boolean release)
    : m_data(data), m_length(length) {
  if (length > max || (max != 0 && data == nullptr)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  // An owned buffer is taken over as a copy: the vector keeps the octets.
  if (release != 0) {
    m_own.assign(data, data + length);
    m_data = m_own.data();
    freebuf(data);
  }
}

CORBA::Octet* Echo::Octets::allocbuf(CORBA::ULong n) { return new (std::nothrow) CORBA::Octet[n]; }

void Echo::Octets::freebuf(CORBA::Octet* buffer) { delete[] buffer; }

Echo::Octets::Octets(const Octets& other)
    : m_own(other.m_data, other.m_data + other.m_length), m_length(other.m_length) {
  m_data = m_own.data();
}

Echo::Octets& Echo::Octets::operator=(const Octets& other) {
  if (this != &other) {
    std::vector<CORBA::Octet> copy(other.m_data, other.m_data + other.m_length);
    m_own.swap(copy);
    m_data = m_own.data();
    m_length = other.m_length;
  }
  return *this;
}

void Echo::Octets::length(CORBA::ULong n) {
  Own(n);
  m_length = n;
}

void Echo::Octets::Own(CORBA::ULong n) {
  if (m_data != m_own.data()) m_own.assign(m_data, m_data + m_length);
  m_own.resize(n);
  m_data = m_own.data();
}

}  // namespace Bench

namespace POA_Bench {

namespace {

[[noreturn]] void RaiseMarshal() { throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO); }

// Results from this many octets on leave from the servant's own buffer (the
// reply's second piece) rather than being copied into the reply stream;
// smaller ones are copied next to the reply header anyway.
constexpr CORBA::ULong kReferencedOctets = 1024;

void DropOctets(void* octets) noexcept { delete static_cast<Bench::Echo::Octets*>(octets); }

}  // namespace

void Echo::KAJ__dispatch(ServerRequestImpl* request) {
  const char* op = request->GetOperation();
  if (std::strcmp(op, "ping") == 0) {
    ping();
  } else if (std::strcmp(op, "add") == 0) {
    DispatchAdd(request);
  } else if (std::strcmp(op, "echoString") == 0) {
    DispatchEchoString(request);
  } else if (std::strcmp(op, "echoOctets") == 0) {
    DispatchEchoOctets(request);
  } else if (std::strcmp(op, "notify") == 0) {
    DispatchNotify(request);
  } else {
    throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
  }
}

char* Echo::_primary_interface(const PortableServer::ObjectId&, PortableServer::POA*) {
  return CORBA::string_dup(Bench::Echo::kRepositoryId);
}

void Echo::DispatchAdd(ServerRequestImpl* request) {
  CDRInputStream* in = request->GetDataInputStream();
  std::int32_t a = 0;
  std::int32_t b = 0;
  if (!in->ReadLong(a) || !in->ReadLong(b)) RaiseMarshal();
  const CORBA::Long sum = add(a, b);
  request->GetDataOutputStream()->WriteLong(sum);
}

void Echo::DispatchEchoString(ServerRequestImpl* request) {
  // The view is terminated inside the request's buffer, so the upcall reads
  // it in place.
  const char* s = nullptr;
  std::uint32_t length = 0;
  if (!request->GetDataInputStream()->ReadStringView(s, length)) RaiseMarshal();
  CORBA::String_var result = echoString(s);
  if (result.in() == nullptr) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_YES);
  request->GetDataOutputStream()->WriteString(result.in());
}

void Echo::DispatchEchoOctets(ServerRequestImpl* request) {
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  if (!request->GetDataInputStream()->ReadOctetSequenceView(data, length)) RaiseMarshal();
  // Borrowed: the in argument is the request's own octets, not a copy.
  const Bench::Echo::Octets argument(length, length, const_cast<CORBA::Octet*>(data));
  std::unique_ptr<Bench::Echo::Octets> result(echoOctets(argument));
  if (!result) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_YES);
  CDROutputStream* out = request->GetDataOutputStream();
  // The request keeps a large result until it is freed, after its reply.
  if (result->length() >= kReferencedOctets && request->KeepUntilFreed(result.get(), DropOctets)) {
    const Bench::Echo::Octets* kept = result.release();
    out->WriteOctetSequenceReferenced(kept->get_buffer(), kept->length());
    return;
  }
  out->WriteOctetSequence(result->get_buffer(), result->length());
}

void Echo::DispatchNotify(ServerRequestImpl* request) {
  std::int32_t x = 0;
  if (!request->GetDataInputStream()->ReadLong(x)) RaiseMarshal();
  notify(x);
}

}  // namespace POA_Bench
