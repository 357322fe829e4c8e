// The tree of POAs: creation, lookup, the attributes, destruction depth
// first, what a destroyed POA answers, and who owns which reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "poa/POATestSupport.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "poa/POARequestProcessor.h"

namespace {

using namespace poatest;
using PS = PortableServer;

class POAHierarchyTest : public POAFixture {};

TEST_F(POAHierarchyTest, DuplicateNamesAreRefusedAndTheFirstIsUntouched) {
  PS::POA_var first = m_root->create_POA("a", nullptr, CORBA::PolicyList());
  PS::POAManager_var manager = first->the_POAManager();
  const std::uint32_t refs = Impl(first.in())->GetReferenceCount();
  EXPECT_THROW(m_root->create_POA("a", m_root_manager.in(), CORBA::PolicyList()),
               PS::POA::AdapterAlreadyExists);
  EXPECT_EQ(Root()->GetChildCountForTest(), 1u);
  EXPECT_EQ(Impl(first.in())->GetReferenceCount(), refs);
  EXPECT_FALSE(Impl(m_root_manager.in())->HasManagedPOAs() &&
               Impl(m_root_manager.in())->IsManaging(Impl(first.in())));
  PS::POA_var found = m_root->find_POA("a", 0);
  EXPECT_EQ(found.in(), first.in());
  // Names are compared exactly; the same name under another parent is free.
  PS::POA_var upper = m_root->create_POA("A", nullptr, CORBA::PolicyList());
  PS::POA_var nested = first->create_POA("a", nullptr, CORBA::PolicyList());
  EXPECT_TRUE(IsAdapterListed("_POA", "a"));
  EXPECT_TRUE(IsAdapterListed("_POA", "A"));
}

TEST_F(POAHierarchyTest, FindPOA) {
  PS::POA_var a = m_root->create_POA("a", nullptr, CORBA::PolicyList());
  EXPECT_EQ(PS::POA_var(m_root->find_POA("missing", 0)).in(), nullptr);
  EXPECT_THROW(m_root->find_POA("missing", 1), PS::POA::AdapterNonExistent);
  // Only children: not grandchildren, not the POA itself.
  PS::POA_var b = a->create_POA("b", nullptr, CORBA::PolicyList());
  EXPECT_EQ(PS::POA_var(m_root->find_POA("b", 0)).in(), nullptr);
  EXPECT_EQ(PS::POA_var(m_root->find_POA("_POA", 0)).in(), nullptr);
}

TEST_F(POAHierarchyTest, Attributes) {
  PS::POA_var a = m_root->create_POA("a", m_root_manager.in(), CORBA::PolicyList());
  CORBA::String_var name = a->the_name();
  EXPECT_STREQ(name.in(), "a");
  PS::POA_var parent = a->the_parent();
  EXPECT_EQ(parent.in(), m_root.in());
  PS::POAManager_var manager = a->the_POAManager();
  EXPECT_EQ(manager.in(), m_root_manager.in());
  PS::AdapterActivator_var none = a->the_activator();
  EXPECT_EQ(none.in(), nullptr);
}

TEST_F(POAHierarchyTest, ChildrenInCreationOrder) {
  PS::POA_var b = m_root->create_POA("b", nullptr, CORBA::PolicyList());
  PS::POA_var a = m_root->create_POA("a", nullptr, CORBA::PolicyList());
  const std::uint32_t refs = Impl(a.in())->GetReferenceCount();
  {
    PS::POAList_var children = m_root->the_children();
    ASSERT_EQ(children->length(), 2u);
    EXPECT_EQ((*children.in())[0], b.in());
    EXPECT_EQ((*children.in())[1], a.in());
    EXPECT_EQ(Impl(a.in())->GetReferenceCount(), refs + 1);
    // A copy holds references of its own.
    PS::POAList copy(*children.in());
    EXPECT_EQ(Impl(a.in())->GetReferenceCount(), refs + 2);
  }
  EXPECT_EQ(Impl(a.in())->GetReferenceCount(), refs);
  PS::POAList_var none = a->the_children();
  EXPECT_EQ(none->length(), 0u);
}

// Every operation that hands a POA out adds a reference for the caller,
// so the POA_var idiom balances; the POA's own stays until destroy.
TEST_F(POAHierarchyTest, EveryPOAHandedOutIsTheCallers) {
  const std::uint32_t root_refs = Root()->GetReferenceCount();
  POAImpl* child = nullptr;
  {
    PS::POA_var made = m_root->create_POA("c", nullptr, CORBA::PolicyList());
    child = Impl(made.in());
    EXPECT_EQ(child->GetReferenceCount(), 2u);  // its own and ours
    PS::POA_var found = m_root->find_POA("c", 0);
    PS::POA_var parent = made->the_parent();
    PS::POA_var grandchild = made->create_POA("g", nullptr, CORBA::PolicyList());
    PS::POA_var grandparent = grandchild->the_parent();
    EXPECT_EQ(child->GetReferenceCount(), 4u);
    EXPECT_EQ(Root()->GetReferenceCount(), root_refs + 1);
  }
  EXPECT_EQ(child->GetReferenceCount(), 1u);
  EXPECT_EQ(Root()->GetReferenceCount(), root_refs);
  // The well-known creation follows the same rule.
  {
    PS::POA_var known = m_root->create_well_known_POA(1, nullptr, CORBA::PolicyList());
    CORBA::String_var name = known->the_name();
    EXPECT_STREQ(name.in(), "_sysPOA");
    EXPECT_EQ(Impl(known.in())->GetReferenceCount(), 2u);
    EXPECT_THROW(m_root->create_well_known_POA(1, nullptr, CORBA::PolicyList()),
                 PS::POA::AdapterAlreadyExists);
    known->destroy(0, 0);
    // The well-known table lets the name go with the adapter, at the
    // POA object's end.
    known = nullptr;
    PS::POA_var again = m_root->create_well_known_POA(1, nullptr, CORBA::PolicyList());
    again->destroy(0, 0);
  }
  for (CORBA::Octet bad : {0, 6, 8, 255}) {
    SCOPED_TRACE(static_cast<int>(bad));
    EXPECT_THROW(m_root->create_well_known_POA(bad, nullptr, CORBA::PolicyList()),
                 CORBA::BAD_PARAM);
  }
  EXPECT_EQ(Root()->GetChildCountForTest(), 1u);  // "c" alone
}

TEST_F(POAHierarchyTest, DestroyTakesTheSubtreeDepthFirst) {
  PS::POA_var a = m_root->create_POA("a", nullptr, CORBA::PolicyList());
  PS::POA_var b = a->create_POA("b", nullptr, CORBA::PolicyList());
  PS::POA_var c = b->create_POA("c", nullptr, CORBA::PolicyList());
  PS::POAManager_var b_manager = b->the_POAManager();
  PS::POA_var d = a->create_POA("d", b_manager.in(), CORBA::PolicyList());
  a->destroy(1, 1);
  for (PS::POA* poa : {a.in(), b.in(), c.in(), d.in()}) {
    EXPECT_TRUE(Impl(poa)->IsDestroyed());
    EXPECT_EQ(Impl(poa)->GetChildCountForTest(), 0u);
    // Each holds only the caller's reference now.
    EXPECT_EQ(Impl(poa)->GetReferenceCount(), 1u);
    // Its adapter refuses work.
    EXPECT_EQ(Impl(poa)->GetAdapterState(), POAManagerImpl::kDiscarding);
  }
  EXPECT_FALSE(Impl(b_manager.in())->HasManagedPOAs());
  EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
  EXPECT_FALSE(IsAdapterListed("_POA", "a"));
  // A second destroy returns at once.
  a->destroy(1, 1);
  b->destroy(0, 0);
  // The name can be used again.
  PS::POA_var again = m_root->create_POA("a", nullptr, CORBA::PolicyList());
  EXPECT_TRUE(IsAdapterListed("_POA", "a"));
}

TEST_F(POAHierarchyTest, ADestroyedPOARaisesObjectNotExist) {
  PS::POA_var a = m_root->create_POA("a", nullptr, CORBA::PolicyList());
  a->destroy(0, 0);
  CORBA::PolicyList none;
  PS::POA* p = a.in();
  EXPECT_THROW(p->create_POA("x", nullptr, none), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->create_well_known_POA(1, nullptr, none), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->find_POA("x", 0), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->the_name(), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->the_parent(), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->the_POAManager(), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->the_activator(), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->the_activator(nullptr), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->the_children(), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->create_thread_policy(PS::ORB_CTRL_MODEL), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->activate_object(nullptr), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(p->create_reference("IDL:x:1.0"), CORBA::OBJECT_NOT_EXIST);
}

// The request processor hands requests to the POA: refused unless the
// adapter is ACTIVE, and for now answered NO_IMPLEMENT past that point.
TEST_F(POAHierarchyTest, DispatchRefusesUnlessActiveThenFindsNoObjectWithoutKey) {
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  // The acceptance reference, given up by the answer at the end.
  ServerRequestImpl* request = MakeRequest(channel.get(), "op");
  ASSERT_NE(request, nullptr);
  POARequestProcessor* processor = Root()->GetRequestProcessor();
  ErrorInfo err;
  processor->ProcessRequest(request, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterInactive);  // HOLDING
  err.Clear();
  m_root_manager->activate();
  processor->ProcessRequest(request, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kObjectNotActive);  // the request has no key
  err.Clear();
  processor->ProcessRequest(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  ErrorInfo ignored;
  request->ReplyWithStatus(IOPStatus::kNoImplement, ignored);
}

TEST_F(POAHierarchyTest, TheActivatorIsHeldWithAReference) {
  class Activator : public PS::AdapterActivator {
   public:
    CORBA::Boolean unknown_adapter(PS::POA*, const char*) override { return 0; }
  };
  auto* first = new Activator;
  auto* second = new Activator;
  m_root->the_activator(first);
  EXPECT_EQ(first->KAJ__GetRefCount(), 2u);
  PS::AdapterActivator_var got = m_root->the_activator();
  EXPECT_EQ(got.in(), first);
  got = nullptr;
  m_root->the_activator(second);
  EXPECT_EQ(first->KAJ__GetRefCount(), 1u);  // the first is released
  EXPECT_EQ(second->KAJ__GetRefCount(), 2u);
  CORBA::release(first);
  // The request processor asks it; it declines.
  ErrorInfo err;
  EXPECT_FALSE(Root()->GetRequestProcessor()->UnknownAdapter("x", err));
  EXPECT_FALSE(err.IsSet());
  m_root->the_activator(nullptr);
  EXPECT_EQ(second->KAJ__GetRefCount(), 1u);
  CORBA::release(second);
}

}  // namespace
