// A server program's first steps with the POA, through the standard C++
// mapping alone: the root POA and the POA Current from the ORB, a child POA
// made from policies, its manager switched through its states, and the
// whole tree destroyed with the ORB.
#include "PortableServer/PortableServer.h"
#include "orbcore/corba/CorbelMinorCodes.h"

#include <cstdio>

namespace {

// Returns string literals, so the caller frees nothing and may use several results in one print.
const char* StateName(PortableServer::POAManager::State state) {
  switch (state) {
    case PortableServer::POAManager::HOLDING: return "HOLDING";
    case PortableServer::POAManager::ACTIVE: return "ACTIVE";
    case PortableServer::POAManager::DISCARDING: return "DISCARDING";
    case PortableServer::POAManager::INACTIVE: return "INACTIVE";
  }
  // Reached only by a value outside the four enumerators; with no default label, a compiler can
  // still warn when a state is left out above.
  return "?";
}

// A child POA for user-assigned ids, under a manager of its own.
PortableServer::POA_ptr MakeAccounts(PortableServer::POA_ptr root) {
  CORBA::PolicyList policies;
  policies.length(2);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  policies[1] = root->create_request_processing_policy(PortableServer::USE_ACTIVE_OBJECT_MAP_ONLY);
  // The null manager makes the POA create a new one, which starts out holding requests. Passing
  // the root's manager instead would tie both POAs to one state. The caller owns the returned
  // reference.
  PortableServer::POA_ptr child = root->create_POA("Accounts", nullptr, policies);
  // create_POA has taken its own copies of the policies, so these can go without affecting the
  // child.
  for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(object.in());
    CORBA::Object_var current_object = orb->resolve_initial_references("POACurrent");
    PortableServer::Current_var current = PortableServer::Current::_narrow(current_object.in());
    // _narrow yields nil, not an exception, for an object of another type.
    if (root.in() == nullptr || current.in() == nullptr) {
      std::fprintf(stderr, "no root POA or POA Current\n");
      return 1;
    }
    CORBA::String_var root_name = root->the_name();
    std::printf("root POA \"%s\"\n", root_name.in());

    PortableServer::POA_var accounts = MakeAccounts(root.in());
    CORBA::String_var name = accounts->the_name();
    PortableServer::POAManager_var manager = accounts->the_POAManager();
    // The whole line reads HOLDING -> ACTIVE -> HOLDING -> DISCARDING -> INACTIVE.
    std::printf("child POA \"%s\": %s", name.in(), StateName(manager->get_state()));
    manager->activate();
    std::printf(" -> %s", StateName(manager->get_state()));
    // False means return at once rather than wait for running requests to complete.
    manager->hold_requests(false);
    std::printf(" -> %s", StateName(manager->get_state()));
    manager->discard_requests(false);
    std::printf(" -> %s", StateName(manager->get_state()));
    // Must come last: an inactive manager cannot be switched to any other state.
    manager->deactivate(true, true);
    std::printf(" -> %s\n", StateName(manager->get_state()));

    // Taken before accounts is destroyed, so the child still counts, though its manager is
    // inactive.
    PortableServer::POAList_var children = root->the_children();
    std::printf("children of the root POA: %u\n", static_cast<unsigned>(children->length()));
    accounts->destroy(true, true);
    PortableServer::POAManager_var root_manager = root->the_POAManager();
    // Works after the deactivation above because the root POA has a separate manager.
    root_manager->activate();
    std::printf("root POA manager: %s\n", StateName(root_manager->get_state()));
    orb->destroy();
    return 0;
  } catch (const CORBA::SystemException& e) {
    std::fprintf(stderr, "unexpected %s, minor %u %s\n", e.get_id(),
                 static_cast<unsigned>(e.minor()), Corbel::MinorCodeName(e.minor()));
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "unexpected %s\n", e.get_id());
  }
  // Both handlers end here; a completed tour has already returned 0.
  return 1;
}
