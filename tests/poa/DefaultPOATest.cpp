// A servant's default POA is the root POA of the ORB its POA link leads to,
// not the POA that linked it, nor the default ORB's root POA.
#include <gtest/gtest.h>

#include "POATestSupport.h"

namespace {

class PlainServant : public PortableServer::RefCountServantBase {
 public:
  void KAJ__dispatch(ServerRequestImpl*) override {}
  char* _primary_interface(const PortableServer::ObjectId&, PortableServer::POA*) override {
    return nullptr;
  }
};

PortableServer::POA_ptr RootOf(CORBA::ORB_ptr orb) {
  CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
  return PortableServer::POA::_narrow(object.in());
}

TEST(DefaultPOATest, ALinkedServantGetsTheRootPOAOfItsOwnPOAsORB) {
  CORBA::ORB_var first = poatest::MakeORB();
  CORBA::ORB_var second = poatest::MakeORB({}, "default-poa-second");
  {
    PortableServer::POA_var first_root = RootOf(first.in());
    PortableServer::POA_var second_root = RootOf(second.in());
    ASSERT_NE(first_root.in(), second_root.in());
    PortableServer::POA_var child = second_root->create_POA("Child", nullptr, CORBA::PolicyList());

    PlainServant* servant = new PlainServant;
    servant->KAJ__poa(poatest::Impl(child.in()));
    PortableServer::POA_var linked = servant->_default_POA();
    EXPECT_EQ(linked.in(), second_root.in());

    servant->KAJ__poa(nullptr);
    PortableServer::POA_var unlinked = servant->_default_POA();
    EXPECT_EQ(unlinked.in(), first_root.in());  // the process's default ORB
    servant->_remove_ref();
    child->destroy(0, 0);
  }
  second->destroy();
  first->destroy();
}

}  // namespace
