// Boots the ORB the way every server program starts, and shows what the ORB
// core serves today: -ORB options taken out of argv, references to and from
// their "IOR:" strings, and the initial references. The root POA is asked
// for: the ORB core loads the POA library by name and bootstraps it.
#include "orbcore/corba/CORBA.h"
#include "orbcore/corba/CorbelMinorCodes.h"
#include "orbcore/orb/CORBAORB.h"

#include <cstdio>
#include <cstring>

namespace {

// Asks for the root POA and says what came back; false on a surprise.
bool ShowRootPOA(CORBA::ORB_ptr orb) {
  try {
    CORBA::Object_var poa = orb->resolve_initial_references("RootPOA");
    std::printf("RootPOA: resolved\n");
    return poa.in() != nullptr;
  } catch (const CORBA::INITIALIZE& e) {
    std::printf("RootPOA: INITIALIZE, minor %u %s (the POA library has no root POA yet)\n",
                static_cast<unsigned>(e.minor()), Corbel::MinorCodeName(e.minor()));
    return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    std::printf("ORB_init: %d argument(s) left after the -ORB options\n", argc - 1);

    // The nil reference has a string form too, and it reads back as nil.
    CORBA::String_var nil_text = orb->object_to_string(CORBA::Object::_nil());
    CORBA::Object_var back = orb->string_to_object(nil_text.in());
    std::printf("nil reference: %s -> %s\n", nil_text.in(), back.in() == nullptr ? "nil" : "?");

    bool ok = back.in() == nullptr && ShowRootPOA(orb.in());
    try {
      CORBA::Object_var none = orb->resolve_initial_references("NameService");
      ok = false;
    } catch (const CORBA::ORB::InvalidName&) {
      std::printf("NameService: InvalidName (no naming service here)\n");
    }
    orb->destroy();
    return ok ? 0 : 1;
  } catch (const CORBA::SystemException& e) {
    std::fprintf(stderr, "unexpected %s, minor %u %s\n", e.get_id(),
                 static_cast<unsigned>(e.minor()), Corbel::MinorCodeName(e.minor()));
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "unexpected %s\n", e.get_id());
  }
  return 1;
}
