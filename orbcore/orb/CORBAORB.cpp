/*
 * Both ORB_init forms end in one ORBImpl::Init call; the rest is InvalidName's copy and downcast.
 */
#include "orbcore/orb/CORBAORB.h"

#include <new>

#include "orbcore/orb/ORBImpl.h"

namespace CORBA {

ORB::ORB() = default;
ORB::~ORB() = default;

// Gives null rather than throwing bad_alloc when memory runs out.
Exception* ORB::InvalidName::KAJ__clone() const { return new (std::nothrow) InvalidName(*this); }

// Null when e is null or another exception type.
ORB::InvalidName* ORB::InvalidName::_narrow(Exception* e) { return dynamic_cast<InvalidName*>(e); }

ORB_ptr ORB_init(int& argc, char** argv, const char* orb_identifier) {
  return ORBImpl::Init(argc, argv, orb_identifier, nullptr);
}

ORB_ptr ORB_init(int& argc, char** argv, const char* orb_identifier,
                 const char* const options[][2]) {
  return ORBImpl::Init(argc, argv, orb_identifier, options);
}

}  // namespace CORBA
