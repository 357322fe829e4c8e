// Bootstrap through the public mapping alone: PortableServer.h is the only
// include an application needs for the ORB, the root POA and the Current.
#include "PortableServer/PortableServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The arguments are writable local arrays because ORB_init takes argc by reference and argv as
// non-const. The null after the name is not counted in argc. The caller owns the ORB reference
// returned; each test keeps it in an ORB_var and destroys the ORB itself.
CORBA::ORB_ptr BootORB() {
  char name[] = "poa_bootstrap_tests";
  char* argv[] = {name, nullptr};
  int argc = 1;
  return CORBA::ORB_init(argc, argv, "");
}

TEST(POABootstrapTest, RootPOAAndCurrentAreTheRealObjects) {
  CORBA::ORB_var orb = BootORB();
  {
    // The inner block lets every reference taken from the ORB go before orb->destroy() runs below
    // it.
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(object.in());
    ASSERT_NE(root.in(), nullptr);
    CORBA::String_var name = root->the_name();
    EXPECT_STREQ(name.in(), "_POA");
    PortableServer::POA_var parent = root->the_parent();
    EXPECT_TRUE(CORBA::is_nil(parent.in()));

    CORBA::Object_var again = orb->resolve_initial_references("RootPOA");
    EXPECT_EQ(again.in(), object.in());

    PortableServer::POAManager_var manager = root->the_POAManager();
    ASSERT_NE(manager.in(), nullptr);
    // A new root manager starts in HOLDING, where requests wait, so an application has to call
    // activate() before its servants are reached.
    EXPECT_EQ(manager->get_state(), PortableServer::POAManager::HOLDING);
    manager->activate();
    EXPECT_EQ(manager->get_state(), PortableServer::POAManager::ACTIVE);

    CORBA::Object_var current_object = orb->resolve_initial_references("POACurrent");
    PortableServer::Current_var current = PortableServer::Current::_narrow(current_object.in());
    ASSERT_NE(current.in(), nullptr);
    // Outside a request the Current has no context.
    EXPECT_THROW(current->get_POA(), PortableServer::Current::NoContext);
  }
  orb->destroy();
}

TEST(POABootstrapTest, CurrentFirstBringsThePOALibraryIn) {
  CORBA::ORB_var orb = BootORB();
  {
    // The Current is resolved here with no root POA asked for yet. The second lookup, after the
    // root exists, must give the same object, so making the root may not replace a Current already
    // handed out.
    CORBA::Object_var current_object = orb->resolve_initial_references("POACurrent");
    PortableServer::Current_var current = PortableServer::Current::_narrow(current_object.in());
    ASSERT_NE(current.in(), nullptr);
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(object.in());
    ASSERT_NE(root.in(), nullptr);
    CORBA::Object_var current_again = orb->resolve_initial_references("POACurrent");
    EXPECT_EQ(current_again.in(), current_object.in());
  }
  orb->destroy();
}

TEST(POABootstrapTest, NarrowRefusesWhatIsNotAPOA) {
  CORBA::ORB_var orb = BootORB();
  EXPECT_EQ(PortableServer::POA::_narrow(nullptr), nullptr);
  // The ORB is a valid object of another kind, so this exercises the type check, while the line
  // before covers null. Both are answered with null, not with an exception.
  EXPECT_EQ(PortableServer::POA::_narrow(orb.in()), nullptr);
  orb->destroy();
}

}  // namespace
