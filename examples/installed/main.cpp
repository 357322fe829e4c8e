// Uses the installed PortableServer mapping the way a server program does:
// object ids from strings and back, and a POA exception raised, caught as a
// system exception and narrowed back.
#include "PortableServer/PortableServer.h"

#include <cstdio>
#include <cstring>

int main() {
  PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId("account-42");
  CORBA::String_var back = PortableServer::ObjectId_to_string(oid);
  if (oid->length() != 11 || std::strcmp(back.in(), "account-42") != 0) {
    std::fprintf(stderr, "object id round trip failed\n");
    return 1;
  }

  try {
    PortableServer::POA::InvalidPolicy(2)._raise();
  } catch (CORBA::SystemException& e) {
    PortableServer::POA::InvalidPolicy* invalid = PortableServer::POA::InvalidPolicy::_narrow(&e);
    if (invalid == nullptr || invalid->index != 2) {
      std::fprintf(stderr, "exception narrowing failed for %s\n", e.get_id());
      return 1;
    }
    std::printf("object id \"%s\"; caught %s (index %u)\n", back.in(), e.get_id(),
                static_cast<unsigned>(invalid->index));
    return 0;
  }
  std::fprintf(stderr, "nothing was raised\n");
  return 1;
}
