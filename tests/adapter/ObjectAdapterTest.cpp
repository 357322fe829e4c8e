/*
 * Drives ObjectAdapterImpl with GoogleTest: its place in a tree of adapters, its states, its
 * active objects and descriptors, and the object references it makes and copies. Tests create
 * adapters on a manager and a fake request processor, then read reference counts, error statuses,
 * trace lines and observer records to see what a step kept or gave back. The reference tests
 * follow the path from an adapter to a reference, to its encoded key, and back through the manager
 * to the same adapter. One ErrorInfo often serves several calls, so it is cleared after an
 * expected failure before a success is checked.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdapterTestSupport.h"
#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectIterator.h"
#include "adapter/ImplDescriptor.h"
#include "orbcore/corba/CORBAString.h"
#include "orbcore/corba/KAJServantBase.h"
#include "orbcore/orb/EndpointRegistry.h"
#include "orbcore/ref/ActivationObserver.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ObjKeyDecoder.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/ref/TesseraObjKey.h"

namespace adapter_test {
namespace {

class TestServant : public KAJ::ServantBase {};

// The length leaves out the terminating zero, so "obj" becomes a three-byte id. Code that reads
// the bytes back must therefore use GetLength and not treat them as a C string.
IOPRef<OID> MakeOID(const char* text) {
  return IOPRef<OID>(new OID(text, static_cast<std::uint32_t>(std::strlen(text)), 1));
}

// The descriptor is always unique and implicit, which is why a persistent one later traces as "1 1
// 1 0 0". The name matters as well: LocateObject looks at a default-servant descriptor only when
// its id equals the adapter's own name.
IOPRef<ImplDescriptor> MakeDescriptor(const char* impl_id, bool persistent = false,
                                      bool use_default_servant = false) {
  // This error object ends with the function, so a caller sees no construction failure from here;
  // callers pass a real id.
  ErrorInfo err;
  IOPRef<ImplDescriptor> d(
      new ImplDescriptor(impl_id, true, true, use_default_servant, persistent ? 1 : 0, false, err));
  return d;
}

using ObjectAdapterTest = ManagerFixture;

// An adapter id joins the names from the root down, each after a backslash: C under B under A
// under _POA gives \_POA\A\B\C. A root has no id at all, whether its name is _POA or X, yet its
// name still opens the ids of its children.
TEST_F(ObjectAdapterTest, AdapterIdsNameTheAncestors) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> a = Create("A", root.get());
  IOPRef<ObjectAdapterImpl> b = Create("B", a.get());
  IOPRef<ObjectAdapterImpl> c = Create("C", b.get());
  IOPRef<ObjectAdapterImpl> user = Create("X");
  IOPRef<ObjectAdapterImpl> y = Create("Y", user.get());
  struct Case {
    ObjectAdapterImpl* adapter;
    const char* id;  // null: none
  };
  const Case kCases[] = {{root.get(), nullptr},   {a.get(), "\\_POA\\A"},
                         {b.get(), "\\_POA\\A\\B"}, {c.get(), "\\_POA\\A\\B\\C"},
                         {user.get(), nullptr},   {y.get(), "\\X\\Y"}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.adapter->GetName());
    if (k.id == nullptr) {
      EXPECT_EQ(k.adapter->GetOAId(), nullptr);
    } else {
      ASSERT_NE(k.adapter->GetOAId(), nullptr);
      EXPECT_STREQ(k.adapter->GetOAId(), k.id);
    }
  }
  EXPECT_EQ(c->GetParent(), b.get());
  EXPECT_EQ(root->GetParent(), nullptr);
  EXPECT_EQ(root->GetOAManager(), m_manager.get());
  // A new adapter starts out holding, so a test that needs another state has to set it.
  EXPECT_EQ(root->GetState(), ObjectAdapterImpl::kHolding);
}

TEST_F(ObjectAdapterTest, ConstructionRefusesMissingParts) {
  // Taken before the failed constructions so that the comparison at the end shows that none of
  // them left an endpoint registered.
  const auto endpoints = m_orb.Get()->GetEndpointRegistry()->GetEndpointCount();
  struct Case {
    const char* what;
    const char* name;
    bool manager;
    bool processor;
  };
  constexpr Case kCases[] = {{"no name", nullptr, true, true},
                             {"no manager", "A", false, true},
                             {"no processor", "A", true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ErrorInfo err;
    // The constructor reports failure through err and still leaves an object behind, so the IOPRef
    // must release it like a complete one. That release at the end of each round is part of the
    // test: it has to cope with the parts that were never set.
    IOPRef<ObjectAdapterImpl> adapter(new ObjectAdapterImpl(
        c.name, nullptr, c.manager ? m_manager.get() : nullptr,
        c.processor ? m_processor.get() : nullptr, nullptr, err));
    EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
    // Stopped before the endpoint: its release calls nothing.
    EXPECT_EQ(adapter->GetEndpoint(), 0u);
  }
  EXPECT_EQ(m_orb.Get()->GetEndpointRegistry()->GetEndpointCount(), endpoints);
  // One reference is the fixture's own. A higher count would mean that a refused adapter kept its
  // manager or processor, a lower one that it released a reference it had not taken.
  EXPECT_EQ(m_processor->GetReferenceCount(), 1u);
  EXPECT_EQ(m_manager->GetReferenceCount(), 1u);
}

TEST_F(ObjectAdapterTest, EachAdapterHoldsOneEndpointForItsLife) {
  EndpointRegistry* registry = m_orb.Get()->GetEndpointRegistry();
  // Compared as a difference, since the registry belongs to the ORB and need not be empty when the
  // test begins.
  const auto before = registry->GetEndpointCount();
  IOPRef<ObjectAdapterImpl> root = Create("R");
  EXPECT_NE(root->GetEndpoint(), 0u);
  EXPECT_EQ(registry->GetEndpointCount(), before + 1);
  EXPECT_EQ(m_manager->GetReferenceCount(), 2u);  // the adapter's
  EXPECT_EQ(m_processor->GetReferenceCount(), 2u);
  // The test holds the sole reference, so this destroys the adapter at once and the endpoint,
  // manager and processor counts can be checked right after it.
  root.reset();
  EXPECT_EQ(registry->GetEndpointCount(), before);
  EXPECT_EQ(m_manager->GetReferenceCount(), 1u);
  EXPECT_EQ(m_processor->GetReferenceCount(), 1u);
}

TEST_F(ObjectAdapterTest, ChildrenByName) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> a = Create("A", root.get());
  ErrorInfo err;
  // A null name and an unknown name are told apart by status: the first is a bad argument, the
  // second a lookup that found nothing.
  EXPECT_EQ(root->FindChild(nullptr, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  EXPECT_EQ(root->FindChild("B", err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNotFound);
  err.Clear();
  EXPECT_EQ(root->FindChild("a", err), nullptr);  // case-sensitive
  err.Clear();
  const auto count = a->GetReferenceCount();
  // FindChild returns a pointer with a reference added for the caller. The IOPRef takes that
  // reference over without adding another, which is why the count below rises by exactly one.
  IOPRef<ObjectAdapter> found(root->FindChild("A", err));
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(found.get(), a.get());
  EXPECT_EQ(a->GetReferenceCount(), count + 1);

  err.Clear();
  root->AddChild(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  // The child joined the list when it was created, so adding it a second time meets its own name
  // there and is refused; the list still holds one entry.
  root->AddChild(a.get(), err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNameInUse);
  EXPECT_EQ(root->GetChildCountForTest(), 1u);
}

TEST_F(ObjectAdapterTest, AFailedDuplicateLeavesTheSiblingInPlace) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> a = Create("A", root.get());
  // Built directly, past the manager's duplicate check, as a racing
  // creation would be.
  ErrorInfo err;
  // The constructor links the new adapter under its parent and finds the name taken. The twin then
  // exists with an error set but is not in the list, so its destruction must not unlink by name
  // alone, or it would remove the first A.
  IOPRef<ObjectAdapterImpl> twin(
      new ObjectAdapterImpl("A", root.get(), m_manager.get(), m_processor.get(), nullptr, err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNameInUse);
  EXPECT_EQ(root->GetChildCountForTest(), 1u);
  twin.reset();  // must not take the sibling out of the list
  err.Clear();
  IOPRef<ObjectAdapter> found(root->FindChild("A", err));
  EXPECT_EQ(found.get(), a.get());
  EXPECT_EQ(root->GetChildCountForTest(), 1u);
}

TEST_F(ObjectAdapterTest, RemoveChildLeavesTheLockFree) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> a = Create("A", root.get());
  ErrorInfo err;
  root->RemoveChild("nobody", err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNotFound);
  // Another thread gets the lock (a leaked hold would block it forever).
  std::uint32_t other_status = 1;
  std::thread other([&] {
    ErrorInfo e;
    IOPRef<ObjectAdapter> found(root->FindChild("A", e));
    other_status = e.GetStatus();
  });
  other.join();
  EXPECT_EQ(other_status, 0u);

  err.Clear();
  // Removal unlinks the child without releasing it: the child list holds no reference of its own,
  // so the count below is just the test's.
  root->RemoveChild("A", err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(root->GetChildCountForTest(), 0u);
  EXPECT_EQ(a->GetReferenceCount(), 1u);  // no reference released
  // The removed child forgets its parent, which may now die first.
  EXPECT_EQ(a->GetParent(), nullptr);
  root.reset();
  a.reset();  // no call on the freed parent (ASan would see one)
}

TEST_F(ObjectAdapterTest, AddChildTakesOnlyItsOwnChildren) {
  IOPRef<ObjectAdapterImpl> p = Create("P");
  IOPRef<ObjectAdapterImpl> other = Create("O");
  IOPRef<ObjectAdapterImpl> nephew = Create("N", other.get());
  // One stranger is a root with no parent, the other a child of a different adapter. Both are
  // refused because AddChild accepts only an adapter whose parent is already the one being called.
  for (ObjectAdapterImpl* stranger : {other.get(), nephew.get()}) {
    SCOPED_TRACE(stranger->GetName());
    ErrorInfo err;
    p->AddChild(stranger, err);
    EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  }
  EXPECT_EQ(p->GetChildCountForTest(), 0u);
  other.reset();
  ErrorInfo err;
  // The lookup runs after the stranger has been destroyed. Had the refused AddChild stored the
  // pointer, comparing names here would read freed memory.
  EXPECT_EQ(p->FindChild("O", err), nullptr);  // nothing dangling was kept
}

// A parent and its child released on two threads at once: the child's
// unlink never reaches a parent that is already gone.
TEST_F(ObjectAdapterTest, ParentAndChildDyingTogether) {
  // The harmful interleaving is rare in a single try, so it is repeated. The outcome is the same
  // whichever release comes first: the parent clears the child's link, or the child leaves the
  // parent's list.
  for (int round = 0; round < 300; ++round) {
    // release() takes the raw pointer out of the IOPRef, so that each thread gives back exactly
    // one reference by hand and no smart pointer does it a second time.
    ObjectAdapterImpl* parent = Create("P").release();
    ObjectAdapterImpl* child = Create("C", parent).release();
    std::thread t([child] { child->Release(); });
    parent->Release();
    t.join();
  }
  // Checks that the parents, which are roots, have all left the manager's own list as well.
  EXPECT_EQ(m_manager->GetRootCountForTest(), 0u);
}

TEST_F(ObjectAdapterTest, ChildrenOutlivingTheirParentForgetIt) {
  IOPRef<ObjectAdapterImpl> root = Create("R");
  IOPRef<ObjectAdapterImpl> a = Create("A", root.get());
  // The parent goes first although its child is still held, so a child does not keep its parent
  // alive. The parent's destruction clears the link in the child instead.
  root.reset();
  EXPECT_EQ(a->GetParent(), nullptr);
  a.reset();  // no call on the freed parent (ASan would see one)
}

// The ORB destroyed and its last reference dropped while adapters are still
// held: their end still returns the endpoint to the ORB's registry and
// unlinks from the manager (ASan sees a read of a freed ORB).
TEST(AdapterLifetimeTest, AdaptersReleasedAfterTheirORBEndSafely) {
  struct Case {
    const char* what;
    bool child_first;
  };
  const Case kCases[] = {{"the root released first", false}, {"the child released first", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Kept on the heap so that the ORB can be destroyed in the middle of a round, while the
    // adapters declared after it are still held.
    auto orb = std::make_unique<TestORB>("adapter-outlives-orb");
    ErrorInfo err;
    IOPRef<OAManagerImpl> manager(new OAManagerImpl(orb->Get(), err));
    ASSERT_FALSE(err.IsSet());
    // Ties the manager to this ORB, so that destroying the ORB also takes down the manager's
    // adapters; the check on m_destroyed below depends on it.
    orb->Get()->SetOAManagerForTest(manager.get(), err);
    IOPRef<FakeRequestProcessor> processor(new FakeRequestProcessor);
    IOPRef<ObjectAdapterImpl> root(manager->CreateOA("R", processor.get(), nullptr, nullptr, err));
    IOPRef<ObjectAdapterImpl> child(manager->CreateOA("C", processor.get(), root.get(), nullptr, err));
    ASSERT_FALSE(err.IsSet());
    // The manager lives on through the references that the adapters hold. It has to, because they
    // unlink from it when they end, after the ORB itself has gone.
    manager.reset();
    orb.reset();  // destroyed, and the test's reference, the last one outside, dropped
    // Both adapters share this processor, yet the count is one: it stands for the root, and the
    // child adds no call of its own.
    EXPECT_EQ(processor->m_destroyed.load(), 1) << "the root was taken down";
    if (c.child_first) child.reset();
    root.reset();
    // Does nothing when the child was already released above, so the same lines serve both orders.
    child.reset();
  }
}

// Counts calls to the virtual SetState before passing them on. This shows whether EnsureActive
// really skips the call on an active adapter, which the state alone could not tell.
class CountingAdapter : public ObjectAdapterImpl {
 public:
  using ObjectAdapterImpl::ObjectAdapterImpl;
  void SetState(unsigned long state) override {
    ++m_set_state_calls;
    ObjectAdapterImpl::SetState(state);
  }
  int m_set_state_calls = 0;

 protected:
  // Protected because the adapter is reference counted: its life ends through Release, and a local
  // variable or a plain delete from outside would not compile.
  ~CountingAdapter() override = default;
};

TEST_F(ObjectAdapterTest, StateOperations) {
  ErrorInfo err;
  // Built with new because the manager's CreateOA makes the base class; this test needs the
  // counting override in place.
  IOPRef<CountingAdapter> adapter(
      new CountingAdapter("S", nullptr, m_manager.get(), m_processor.get(), nullptr, err));
  ASSERT_FALSE(err.IsSet());
  EXPECT_EQ(adapter->GetState(), ObjectAdapterImpl::kHolding);
  adapter->EnsureActive();
  EXPECT_EQ(adapter->GetState(), ObjectAdapterImpl::kActive);
  EXPECT_EQ(adapter->m_set_state_calls, 1);
  adapter->EnsureActive();  // already active: no SetState
  EXPECT_EQ(adapter->m_set_state_calls, 1);

  adapter->Deactivate(err);
  EXPECT_FALSE(err.IsSet());
  // Deactivating twice is an error, while EnsureActive on an active adapter passes quietly. The
  // state stays inactive after the refused call.
  adapter->Deactivate(err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterInactive);
  EXPECT_EQ(adapter->GetState(), ObjectAdapterImpl::kInactive);

  // The adapter itself lets any state follow.
  err.Clear();
  adapter->Activate(err);
  EXPECT_EQ(adapter->GetState(), ObjectAdapterImpl::kActive);
  adapter->SetState(ObjectAdapterImpl::kDiscarding);
  EXPECT_EQ(adapter->GetState(), ObjectAdapterImpl::kDiscarding);
  EXPECT_FALSE(err.IsSet());

  EXPECT_FALSE(adapter->GetDestroyPending());
  adapter->SetDestroyPending(true);
  EXPECT_TRUE(adapter->GetDestroyPending());
}

TEST_F(ObjectAdapterTest, ImplementationDescriptors) {
  IOPRef<ImplDescriptor> own = MakeDescriptor("D");
  // The descriptor given at construction goes into the same list that AddImplDescriptor fills. The
  // adapter takes its own reference, so the count becomes two.
  IOPRef<ObjectAdapterImpl> adapter = Create("D", nullptr, own.get());
  EXPECT_EQ(own->GetReferenceCount(), 2u);
  EXPECT_EQ(adapter->GetImplDescriptorCountForTest(), 1u);

  IOPRef<ImplDescriptor> other = MakeDescriptor("other");
  ErrorInfo err;
  // The descriptor was never added, so it must not be released either. A release here would drop
  // the test's only reference and leave its IOPRef pointing at freed memory.
  adapter->RemoveImplDescriptor(other.get(), err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNotFound);
  EXPECT_EQ(other->GetReferenceCount(), 1u);  // nothing released
  err.Clear();
  adapter->AddImplDescriptor(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  adapter->RemoveImplDescriptor(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);

  err.Clear();
  adapter->AddImplDescriptor(other.get(), err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(other->GetReferenceCount(), 2u);
  // Removal works by entry: the adapter gives back its reference to this descriptor alone and
  // keeps the other until its own destruction, which the last check covers.
  adapter->RemoveImplDescriptor(own.get(), err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(own->GetReferenceCount(), 1u);
  // The rest go with the adapter.
  adapter.reset();
  EXPECT_EQ(other->GetReferenceCount(), 1u);
}

TEST(ImplDescriptorTest, NullImplementationIdIsReportedAndTraced) {
  ErrorInfo err;
  IOPRef<ImplDescriptor> d(new ImplDescriptor(nullptr, false, false, false, 0, false, err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  TraceCapture trace;
  d->TraceState(0);
  std::vector<std::string> lines = trace.TakeLines();
  // An ASSERT, because the indexing below would run past the end of a shorter trace. More lines
  // may follow the three that are checked.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ImplDescriptor");
  EXPECT_EQ(lines[1], "  impl id = ");
  EXPECT_EQ(lines[2], "  intf id = ");
}

TEST(ImplDescriptorTest, TraceShowsTheFlagsAsNumbers) {
  struct Case {
    bool persistent, unique, implicit;
    unsigned state_control;
    bool bidirectional, use_default_servant;
    const char* misc;
  };
  // The numbers stand in the order persistent, unique, implicit, state control, bidirectional. The
  // default-servant flag is not among them: the last row sets it and still gives "0 1 0 0 0".
  constexpr Case kCases[] = {
      {true, true, true, 0, false, false, "  misc = 1 1 1 0 0 "},
      {false, false, false, 1, true, true, "  misc = 0 0 0 1 1 "},
      {false, true, false, 0, false, true, "  misc = 0 1 0 0 0 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.misc);
    ErrorInfo err;
    IOPRef<ImplDescriptor> d(new ImplDescriptor("P", c.unique, c.implicit, c.use_default_servant,
                                                c.persistent ? 1 : 0, c.bidirectional, err));
    // State control and the default servant are not constructor arguments; they are set on the
    // finished descriptor.
    d->m_state_control = c.state_control;
    TestServant servant;
    d->m_default_servant = &servant;
    TraceCapture trace;
    d->TraceState(0);
    // The servant line appears because a default servant is set; a descriptor without one goes
    // straight to the impl id, as in the adapter trace below. The last number is the test's one
    // reference.
    EXPECT_EQ(trace.TakeLines(),
              (std::vector<std::string>{"ImplDescriptor",
                                        "  Servant id = " + std::to_string(servant.KAJ__id()),
                                        "  impl id = P", "  intf id = ", c.misc, "  IOPRoot:",
                                        "    references = 1"}));
  }
}

TEST_F(ObjectAdapterTest, TraceOfAnAdapter) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ImplDescriptor> d = MakeDescriptor("A", true);
  IOPRef<ObjectAdapterImpl> a = Create("A", root.get(), d.get());
  IOPRef<ObjectAdapterImpl> b = Create("B", a.get());
  // Gives the parent a different state from its child, so the trace shows 1 for the active A and 3
  // for B, which is still holding. Equal states could hide a child that printed its parent's.
  a->SetState(ObjectAdapterImpl::kActive);
  TraceCapture trace;
  // Each indent level is two spaces, so level 1 puts the heading at two and the fields at four. A
  // child starts two levels below its parent, its heading at six and its fields at eight.
  a->TraceState(1);
  // Read from the live objects, since the counts depend on how many holders exist: the processor
  // is held by the fixture and by each of the three adapters.
  const std::string proc_refs = std::to_string(m_processor->GetReferenceCount());
  const std::string a_refs = std::to_string(a->GetReferenceCount());
  const std::string b_refs = std::to_string(b->GetReferenceCount());
  // The root is absent from the text because a trace goes downwards from the adapter it is called
  // on. The descriptor shows two references, the test's and the adapter's, and B has an empty
  // implementation list because it was created without one.
  const std::vector<std::string> expected = {
      "  ObjectAdapterImpl:",
      "    name = A",
      "    state = 1",
      "    ActiveObjectMap",
      "      HashInfo = 0 0",
      "      IOPRoot:",
      "        references = 1",
      "    Implementations:",
      "      ImplDescriptor",
      "        impl id = A",
      "        intf id = ",
      "        misc = 1 1 1 0 0 ",
      "        IOPRoot:",
      "          references = 2",
      "    Requests:",
      "    Req Processor:",
      "    IOPRoot:",
      "      references = " + proc_refs,
      "    IOPRoot:",
      "      references = " + a_refs,
      "    Child OAs:",
      "      ObjectAdapterImpl:",
      "        name = B",
      "        state = 3",
      "        ActiveObjectMap",
      "          HashInfo = 0 0",
      "          IOPRoot:",
      "            references = 1",
      "        Implementations:",
      "        Requests:",
      "        Req Processor:",
      "        IOPRoot:",
      "          references = " + proc_refs,
      "        IOPRoot:",
      "          references = " + b_refs,
      "        Child OAs:",
  };
  EXPECT_EQ(trace.TakeLines(), expected);
}

// Records the notifications and can refuse them.
class RecordingObserver : public ActivationObserver {
 public:
  // The event is recorded before the refusal is set, so a refused notification still shows up in
  // m_events. The status put in err is what makes the adapter give up the activation.
  void ObjectActivated(const char* adapter_id, OID* oid, unsigned long servant_id,
                       ErrorInfo& err) override {
    Record("activated", adapter_id, oid, servant_id);
    if (m_refuse_activation) err.SetIOPErrorFromStatus(IOPStatus::kInternal);
  }
  void ObjectDeactivated(const char* adapter_id, OID* oid, unsigned long servant_id,
                         ErrorInfo& err) override {
    Record("deactivated", adapter_id, oid, servant_id);
    if (m_refuse_deactivation) err.SetIOPErrorFromStatus(IOPStatus::kInternal);
  }

  std::vector<std::string> m_events;
  bool m_refuse_activation = false;
  bool m_refuse_deactivation = false;

 private:
  // Builds one line per event, such as "activated \_POA\A x 7" for a servant id of 7. A null
  // adapter id, which is what a root passes, becomes "-". The object id is copied by its length
  // since it has no terminator.
  void Record(const char* what, const char* adapter_id, OID* oid, unsigned long servant_id) {
    m_events.push_back(std::string(what) + " " + (adapter_id != nullptr ? adapter_id : "-") + " " +
                       std::string(reinterpret_cast<const char*>(oid->GetBytes()), oid->GetLength()) +
                       " " + std::to_string(servant_id));
  }
};

class ActiveObjectsTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // Two adapters are needed because they differ for the observer: the root reports no adapter
    // id, while the child reports \_POA\A. They also show that maps are kept per adapter.
    m_root = Create("_POA");
    m_child = Create("A", m_root.get());
  }
  void InstallObserver() {
    // The reference from new passes to the manager, so m_observer is a borrowed pointer. It must
    // not be released here and is valid only as long as the manager keeps the observer.
    m_observer = new RecordingObserver;
    m_manager->SetActivationObserver(m_observer);  // the manager's reference
  }
  // Declared first so that they outlive the adapters' maps.
  TestServant m_servant;
  TestServant m_other;
  IOPRef<ObjectAdapterImpl> m_root, m_child;
  RecordingObserver* m_observer = nullptr;
};

TEST_F(ActiveObjectsTest, NullArgumentsAreRefused) {
  IOPRef<OID> oid = MakeOID("x");
  ObjectAdapterImpl* a = m_child.get();
  struct Case {
    const char* what;
    std::function<bool(ErrorInfo&)> call;  // true when the result was null/empty
  };
  // Calls that return nothing yield true, so for them the status alone decides. For the lookups
  // the lambda also checks that the result is null, or false in the case of LocateObject.
  const Case kCases[] = {
      {"register null servant", [&](ErrorInfo& e) { a->RegisterActiveObject(nullptr, oid.get(), e); return true; }},
      {"register null oid", [&](ErrorInfo& e) { a->RegisterActiveObject(&m_servant, nullptr, e); return true; }},
      {"unregister null", [&](ErrorInfo& e) { a->UnregisterActiveObject(nullptr, e); return true; }},
      {"oid for null", [&](ErrorInfo& e) { return a->FindOIDForServant(nullptr, false, e) == nullptr; }},
      {"servant for null", [&](ErrorInfo& e) { return a->FindServantForOID(nullptr, e) == nullptr; }},
      {"entry by null oid", [&](ErrorInfo& e) { return a->FindActiveObjectByOID(nullptr, e) == nullptr; }},
      {"entry by null servant", [&](ErrorInfo& e) { return a->FindActiveObjectByServant(nullptr, e) == nullptr; }},
      {"locate null key", [&](ErrorInfo& e) { return !a->LocateObject(nullptr, e); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ErrorInfo err;
    EXPECT_TRUE(c.call(err));
    EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  }
  // These queries have no way to report an error, so null simply counts as not active.
  EXPECT_FALSE(a->IsOIDActive(nullptr));
  EXPECT_FALSE(a->IsServantActive(nullptr));
  EXPECT_FALSE(a->IsServantMultiplyActive(nullptr));
  // The id was passed along with a null servant. Its count shows that the refused registration
  // kept no reference to it.
  EXPECT_EQ(oid->GetReferenceCount(), 1u);
}

TEST_F(ActiveObjectsTest, RegisterFindAndUnregister) {
  IOPRef<OID> x = MakeOID("x");
  IOPRef<OID> y = MakeOID("y");
  ErrorInfo err;
  ObjectAdapterImpl* a = m_child.get();
  a->RegisterActiveObject(&m_servant, x.get(), err);
  ASSERT_FALSE(err.IsSet());
  EXPECT_EQ(x->GetReferenceCount(), 2u);  // the entry's
  EXPECT_TRUE(a->IsOIDActive(x.get()));
  EXPECT_FALSE(a->IsOIDActive(y.get()));
  EXPECT_TRUE(a->IsServantActive(&m_servant));
  EXPECT_FALSE(a->IsServantActive(&m_other));
  EXPECT_FALSE(m_root->IsOIDActive(x.get()));  // each adapter its own map
  EXPECT_EQ(a->FindServantForOID(x.get(), err), &m_servant);
  // With true the caller asks for the servant's one and only id. That works here because there is
  // a single entry; once a second is registered below, the same call fails with
  // kServantActiveTwice.
  EXPECT_EQ(a->FindOIDForServant(&m_servant, true, err), x.get());
  ActiveObject* entry = a->FindActiveObjectByOID(x.get(), err);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetServant(), &m_servant);
  EXPECT_EQ(a->FindActiveObjectByServant(&m_servant, err), entry);
  EXPECT_FALSE(err.IsSet());

  // Absent: the servant lookup is quiet, the others report.
  EXPECT_EQ(a->FindServantForOID(y.get(), err), nullptr);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(a->FindOIDForServant(&m_other, false, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kServantNotActive);
  err.Clear();
  a->UnregisterActiveObject(y.get(), err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kObjectNotActive);

  // A second entry of the servant.
  err.Clear();
  // One servant may stand under several ids. Both entries remain, and asking without the
  // uniqueness demand returns the id registered first.
  a->RegisterActiveObject(&m_servant, y.get(), err);
  EXPECT_TRUE(a->IsServantMultiplyActive(&m_servant));
  EXPECT_EQ(a->FindOIDForServant(&m_servant, true, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kServantActiveTwice);
  err.Clear();
  EXPECT_EQ(a->FindOIDForServant(&m_servant, false, err), x.get());  // the first

  // The test's own address serves as a recognisable non-null value, so that the clearing of the
  // link by UnregisterActiveObject becomes visible.
  m_servant.KAJ__poa(this);
  a->UnregisterActiveObject(x.get(), err);
  EXPECT_FALSE(err.IsSet());
  // Back to the test's single reference. The lookups above returned x several times, so this also
  // shows that they hand out borrowed pointers that the caller must not release.
  EXPECT_EQ(x->GetReferenceCount(), 1u);
  EXPECT_EQ(m_servant.KAJ__poa(), nullptr);  // the link is cleared
  // The servant is still reachable through y: unregistering removes the entry for one id, not all
  // entries of the servant.
  EXPECT_TRUE(a->IsServantActive(&m_servant));
  EXPECT_FALSE(a->IsServantMultiplyActive(&m_servant));

  // Walks the map to confirm that y is the one entry left; Next returns null at the end.
  IOPRef<ActiveObjectIterator> it(a->CreateActiveObjectIterator(err));
  ASSERT_TRUE(it);
  ActiveObject* only = it->Next();
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->GetOID(), y.get());
  EXPECT_EQ(it->Next(), nullptr);
}

TEST_F(ActiveObjectsTest, TheObserverHearsOfEachChangeWithTheAdapterId) {
  InstallObserver();
  IOPRef<OID> x = MakeOID("x");
  ErrorInfo err;
  m_root->RegisterActiveObject(&m_servant, x.get(), err);
  // The same OID object is active in both adapters at once. The events can be told apart only by
  // adapter id and servant id, which is why both are recorded.
  m_child->RegisterActiveObject(&m_other, x.get(), err);
  m_child->UnregisterActiveObject(x.get(), err);
  EXPECT_FALSE(err.IsSet());
  const std::string s = std::to_string(m_servant.KAJ__id());
  const std::string o = std::to_string(m_other.KAJ__id());
  EXPECT_EQ(m_observer->m_events,
            (std::vector<std::string>{"activated - x " + s, "activated \\_POA\\A x " + o,
                                      "deactivated \\_POA\\A x " + o}));
}

TEST_F(ActiveObjectsTest, AnObserverStatusAbortsTheStep) {
  InstallObserver();
  IOPRef<OID> x = MakeOID("x");
  ErrorInfo err;
  m_observer->m_refuse_activation = true;
  // The observer's refusal undoes the whole registration: the error is passed to the caller, no
  // entry remains and the id's reference is given back.
  m_child->RegisterActiveObject(&m_servant, x.get(), err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kInternal);
  EXPECT_FALSE(m_child->IsOIDActive(x.get()));
  EXPECT_EQ(x->GetReferenceCount(), 1u);  // the refused entry is gone

  m_observer->m_refuse_activation = false;
  err.Clear();
  m_child->RegisterActiveObject(&m_servant, x.get(), err);
  ASSERT_FALSE(err.IsSet());
  m_servant.KAJ__poa(this);
  m_observer->m_refuse_deactivation = true;
  // Deactivation is not symmetrical with activation. The entry is gone by the time the refusal
  // counts, but the step that clears the servant's link is skipped, so a caller that gets this
  // error cannot assume the object is still active.
  m_child->UnregisterActiveObject(x.get(), err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kInternal);
  EXPECT_FALSE(m_child->IsOIDActive(x.get()));  // removed all the same
  EXPECT_EQ(m_servant.KAJ__poa(), this);         // link unchanged
  EXPECT_EQ(x->GetReferenceCount(), 1u);
}

TEST_F(ActiveObjectsTest, LocateObject) {
  IOPRef<OID> x = MakeOID("x");
  // A key of type 6 names its adapter by id. LocateObject is called directly on that adapter here,
  // so the answer rests on the object id and the descriptors, not on routing.
  IOPRef<ORBObjKey> key = MakeKey(6, "\\_POA\\A");
  key->SetOID(x.get());
  ErrorInfo err;
  EXPECT_FALSE(m_child->LocateObject(key.get(), err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kObjectNotActive);

  err.Clear();
  m_child->RegisterActiveObject(&m_servant, x.get(), err);
  EXPECT_TRUE(m_child->LocateObject(key.get(), err));
  EXPECT_FALSE(err.IsSet());

  // A descriptor of the adapter's own name that would serve any id.
  IOPRef<OID> y = MakeOID("y");
  // y is never registered, so the map cannot answer for it. From here on a positive result can
  // come only from a descriptor with a default servant.
  key->SetOID(y.get());
  // This descriptor also uses a default servant, but its name is not the adapter's, so it must not
  // make the lookup succeed.
  IOPRef<ImplDescriptor> foreign = MakeDescriptor("other", false, true);
  m_child->AddImplDescriptor(foreign.get(), err);
  EXPECT_FALSE(m_child->LocateObject(key.get(), err));
  err.Clear();
  IOPRef<ImplDescriptor> own = MakeDescriptor("A", false, true);
  m_child->AddImplDescriptor(own.get(), err);
  // Succeeds with no active entry: the descriptor is named A like the adapter, and its default
  // servant stands in for ids missing from the map.
  EXPECT_TRUE(m_child->LocateObject(key.get(), err));
  EXPECT_FALSE(err.IsSet());
}

TEST_F(ObjectAdapterTest, ShutdownAndDestroyReachTheProcessor) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  ErrorInfo err;
  // An adapter passes both steps on to its processor, and each is counted once. Neither call makes
  // the adapter inactive or removes it from the manager, so the state is set by hand below.
  a->NotifyShutdown(true, err);
  a->CompleteDestroy(err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(m_processor->m_deactivated.load(), 1);
  EXPECT_EQ(m_processor->m_destroyed.load(), 1);
  a->SetState(ObjectAdapterImpl::kInactive);
  a->NotifyShutdown(true, err);  // an inactive adapter passes nothing on
  EXPECT_EQ(m_processor->m_deactivated.load(), 1);

  // The manager's shutdown takes down every root: the inactive one is not
  // told to shut down, but is destroyed.
  IOPRef<ObjectAdapterImpl> b = Create("S");
  // R and S share the processor. Only S is told to shut down, so deactivated goes from 1 to 2.
  // Both are destroyed, R for the second time, so destroyed goes from 1 to 3.
  m_manager->Shutdown(true, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(m_processor->m_deactivated.load(), 2);
  EXPECT_EQ(m_processor->m_destroyed.load(), 3);
}

TEST_F(ObjectAdapterTest, AnIdleAdapterRefusesNullRequestsAndDiscardsByState) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  ErrorInfo err;
  a->QueueRequest(nullptr, 0, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  a->RemoveRequest(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  EXPECT_FALSE(a->HasPendingRequests(err));
  // An empty queue gives null at once, without waiting and without an error.
  EXPECT_EQ(a->DequeueRequest(err), nullptr);
  // Discarding also changes the state: the holding adapter becomes discarding. An inactive adapter
  // refuses with kAdapterInactive and stays as it is.
  a->DiscardRequests(false, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(a->GetState(), ObjectAdapterImpl::kDiscarding);
  a->SetState(ObjectAdapterImpl::kInactive);
  a->DiscardRequests(false, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterInactive);
  EXPECT_EQ(a->GetState(), ObjectAdapterImpl::kInactive);
}

// Children are added, found and dropped from several threads under one
// parent while others trace and route: the child list stays consistent.
TEST_F(ObjectAdapterTest, ConcurrentChildrenUnderOneParent) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  auto worker = [&](int t) {
    // snprintf rather than "C" + std::to_string(t), which trips a false
    // -Wrestrict in gcc 12's optimised builds.
    char mine_text[16];
    char shared_text[16];
    std::snprintf(mine_text, sizeof mine_text, "C%d", t);
    // Threads 0 and 2 compete for S0, threads 1 and 3 for S1, while the names C0 to C3 belong to
    // one thread each. This gives both a path that must succeed and one that may collide.
    std::snprintf(shared_text, sizeof shared_text, "S%d", t % 2);
    const std::string mine = mine_text;
    const std::string shared = shared_text;
    for (int i = 0; i < kRounds; ++i) {
      ErrorInfo err;
      // Must succeed in each round although the name repeats: the previous round's adapter is
      // released at the end of the loop body and has to be out of the parent's list by then.
      IOPRef<ObjectAdapterImpl> own(m_manager->CreateOA(mine.c_str(), m_processor.get(), root.get(), nullptr, err));
      EXPECT_FALSE(err.IsSet()) << err.GetStatus();
      ErrorInfo race;
      IOPRef<ObjectAdapterImpl> contested(
          m_manager->CreateOA(shared.c_str(), m_processor.get(), root.get(), nullptr, race));
      // Losing the race for the shared name is allowed, but only with this status; any other error
      // is a failure.
      if (race.IsSet()) {
        EXPECT_EQ(race.GetStatus(), IOPStatus::kAdapterNameInUse);
      }
      ErrorInfo find;
      IOPRef<ObjectAdapter> found(root->FindChild(shared.c_str(), find));
      // Null is a valid outcome, since the other thread may have dropped the shared child already.
      // A child that was found is held by its own reference, so reading its name does not depend
      // on that thread.
      if (found) {
        EXPECT_STREQ(found->GetName(), shared.c_str());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& th : threads) th.join();
  // The workers' references are gone after the joins, so a remaining entry would be a child that
  // died without unlinking.
  EXPECT_EQ(root->GetChildCountForTest(), 0u);
}


// ---- references ----

class ReferencesTest : public ManagerFixture {
 protected:
  // A reference of `adapter` for object id "obj"; expects success.
  IOPRef<ObjRef> Make(ObjectAdapterImpl* adapter, ImplDescriptor* d, void* hook = nullptr) {
    ErrorInfo err;
    // The descriptor's own persistent flag is passed as the lifetime, so choosing m_transient or
    // m_persistent decides whether the key carries an expiration policy.
    IOPRef<ObjRef> ref(adapter->CreateObjRef(m_oid.get(), d, "IDL:T:1.0", d->m_persistent, hook, err));
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    return ref;
  }
  // The key as it travels: decoded from the reference's profile.
  IOPRef<ObjKey> WireKey(ObjRef* ref) {
    ErrorInfo err;
    IOR* ior = ref->GetIOR();
    EXPECT_NE(ior, nullptr);
    // GoogleTest's ASSERT macros need a function returning void, so the failure is recorded with
    // EXPECT and an empty reference is returned instead of reading a null IOR.
    if (ior == nullptr) return IOPRef<ObjKey>();
    // Decoding the octets from the IIOP profile gives a new key object. Checks made on it cover
    // what was really encoded, which the key held in memory could not prove.
    IOPRef<ObjKey> key(ObjKeyDecoder::Decode(ior->GetIIOPObjectKey(), ior->GetIIOPObjectKeyLength(), err));
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    return key;
  }
  IOPRef<OID> m_oid = MakeOID("obj");
  IOPRef<ImplDescriptor> m_transient = MakeDescriptor("T", false);
  IOPRef<ImplDescriptor> m_persistent = MakeDescriptor("P", true);
};

TEST_F(ReferencesTest, KeyTypeAndAdapterIdFollowTheAdapterName) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> nts = Create("NTS_POA");
  IOPRef<ObjectAdapterImpl> user_root = Create("U");
  IOPRef<ObjectAdapterImpl> a = Create("A", root.get());
  IOPRef<ObjectAdapterImpl> ns = Create("_NS_POA", root.get());
  IOPRef<ObjectAdapterImpl> longer = Create("_POAX", root.get());
  IOPRef<ObjectAdapterImpl> lower = Create("_poa", root.get());
  // Well-known names that the table routes elsewhere: routed by adapter id.
  IOPRef<ObjectAdapterImpl> child_poa = Create("_POA", root.get());
  IOPRef<ObjectAdapterImpl> second_ns = Create("_NS_POA", a.get());
  struct Case {
    ObjectAdapterImpl* adapter;
    unsigned type;
    const char* oa_id;
  };
  // Types 4, 5 and 7 stand for well-known adapters and carry no adapter id, since the type alone
  // routes them. Type 6 carries the id. Names match exactly, so _POAX and _poa get type 6.
  const Case kCases[] = {
      {root.get(), 4, nullptr},         {nts.get(), 5, nullptr},
      {user_root.get(), 6, "\\U"},      {a.get(), 6, "\\_POA\\A"},
      {ns.get(), 7, nullptr},           {longer.get(), 6, "\\_POA\\_POAX"},
      {lower.get(), 6, "\\_POA\\_poa"},
      {child_poa.get(), 6, "\\_POA\\_POA"},
      {second_ns.get(), 6, "\\_POA\\A\\_NS_POA"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.adapter->GetName());
    IOPRef<ObjRef> ref = Make(c.adapter, m_persistent.get());
    ASSERT_TRUE(ref);
    EXPECT_STREQ(ref->GetInterfaceId(), "IDL:T:1.0");
    EXPECT_STREQ(ref->GetImplementationId(), "P");
    IOPRef<ObjKey> wire = WireKey(ref.get());
    ZEVObjKey* key = ZEVObjKey::DynamicCast(wire.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetKeyType(), c.type);
    if (c.oa_id == nullptr) {
      EXPECT_EQ(key->GetOAId(), nullptr);
    } else {
      EXPECT_STREQ(key->GetOAId(), c.oa_id);
    }
    ASSERT_NE(key->GetOID(), nullptr);
    // Compared by value, because decoding made a separate OID object.
    EXPECT_TRUE(*key->GetOID() == *m_oid.get());
    EXPECT_EQ(key->GetExpirationPolicy(), nullptr);  // persistent
    // Every reference routes back to the adapter that made it.
    ErrorInfo err;
    IOPRef<ObjectAdapter> found(m_manager->FindOAForObjKey(wire.get(), err));
    EXPECT_EQ(found.get(), c.adapter);
  }
}

// A well-known root unregistered (as a root POA's destruction does) while a
// reference keeps it alive, then made again: the table, and so the keys of
// the new root's references, go to the new one; the old one is routed to no
// more, and takes the entry back only when registered again.
TEST_F(ReferencesTest, AWellKnownRootMadeAgainTakesTheTableFromItsOldIncarnation) {
  struct Case {
    const char* name;
    unsigned char type;
  };
  const Case kCases[] = {{"_POA", 4}, {"NTS_POA", 5}, {"_NS_POA", 7}, {"_sysPOA", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IOPRef<ObjectAdapterImpl> old = Create(c.name);
    // The key has a type and no adapter id, so routing it tests the manager's table and nothing
    // else.
    IOPRef<ORBObjKey> key = MakeKey(c.type, nullptr);
    ErrorInfo err;
    // Takes the adapter out of the manager although `old` still holds it. Being alive is thus not
    // enough to be routed to, and the name is free for a new adapter.
    m_manager->UnregisterOA(c.name, err);
    ASSERT_FALSE(err.IsSet());
    EXPECT_EQ(Route(key.get()), IOPStatus::kAdapterNotFound) << "an unregistered root is routed to";
    EXPECT_FALSE(m_manager->IsOARegistered(c.name));

    IOPRef<ObjectAdapterImpl> again(
        m_manager->CreateOA(c.name, m_processor.get(), nullptr, nullptr, err));
    ASSERT_FALSE(err.IsSet()) << err.GetStatus();
    ObjectAdapter* found = nullptr;
    EXPECT_EQ(Route(key.get(), &found), 0u);
    EXPECT_EQ(found, again.get());
    IOPRef<ObjRef> ref = Make(again.get(), m_persistent.get());
    IOPRef<ObjKey> wire = WireKey(ref.get());
    ASSERT_NE(ZEVObjKey::DynamicCast(wire.get()), nullptr);
    EXPECT_EQ(ZEVObjKey::DynamicCast(wire.get())->GetKeyType(), c.type);
    EXPECT_EQ(Route(wire.get(), &found), 0u);
    EXPECT_EQ(found, again.get()) << "the new root's reference reaches the old adapter";

    // The old one may not be registered beside it; once the new one goes,
    // it may, and routing follows it.
    m_manager->RegisterOA(old.get(), err);
    EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNameInUse);
    err.Clear();
    // The reference made from the new root is still held here, yet the name becomes free. A
    // reference therefore does not keep its adapter alive.
    again.reset();
    m_manager->RegisterOA(old.get(), err);
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    EXPECT_EQ(Route(key.get(), &found), 0u);
    EXPECT_EQ(found, old.get());
    m_manager->UnregisterOA(c.name, err);
  }
}

TEST_F(ReferencesTest, TransientKeysAreBoundToTheIncarnation) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> a = Create("A", root.get());
  IOPRef<ObjRef> transient = Make(a.get(), m_transient.get());
  IOPRef<ObjRef> persistent = Make(a.get(), m_persistent.get());
  IOPRef<ObjKey> wire = WireKey(transient.get());
  // The policy records the identity of the adapter that made the key. The two halves are stored in
  // swapped order: the first value is the id's second half, the second value its first half.
  const ExpirationPolicy* policy = ZEVObjKey::DynamicCast(wire.get())->GetExpirationPolicy();
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->GetKind(), 1u);
  EXPECT_EQ(policy->GetFirstValue(), a->GetIopId().GetSecond());
  EXPECT_EQ(policy->GetSecondValue(), a->GetIopId().GetFirst());

  // The old adapter has to go before the new one is created. In a plain assignment Create would
  // run first, with the name A still in use.
  a.reset();
  a = Create("A", root.get());
  ErrorInfo err;
  // The adapter path \_POA\A exists again, so a lookup by name would succeed. The incarnation
  // stored in the key no longer matches, and that turns the transient reference away; the
  // persistent one has no policy and reaches the new A.
  EXPECT_EQ(m_manager->FindOAForObjRef(transient.get(), err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kStaleIncarnation);
  err.Clear();
  IOPRef<ObjectAdapter> found(m_manager->FindOAForObjRef(persistent.get(), err));
  EXPECT_EQ(found.get(), a.get());
}

class RecordingPreparer : public ActivationObserver {
 public:
  // Stores the arguments as they arrive, before a possible refusal. The state control comes by
  // pointer, so its value is copied and can still be read once the call is over.
  void PrepareObjKey(TesseraObjKey* key, void* hook_arg, unsigned long* state_control, int,
                     ErrorInfo& err) override {
    ++m_calls;
    m_tessera = key;
    m_hook = hook_arg;
    m_state_control = *state_control;
    if (m_refuse) err.SetIOPErrorFromStatus(IOPStatus::kInternal);
  }
  int m_calls = 0;
  TesseraObjKey* m_tessera = nullptr;
  void* m_hook = nullptr;
  // Starts at a value that no test sets, so a recorded 0 or 1 proves that the hook was called.
  unsigned long m_state_control = 99;
  bool m_refuse = false;
};

TEST_F(ReferencesTest, TheHookArgumentNeedsAnObserver) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  int hook = 0;
  ErrorInfo err;
  // A hook argument is meant for an observer, so without one the call fails rather than drop the
  // argument silently. With a null hook the same reference is made without trouble.
  EXPECT_EQ(root->CreateObjRef(m_oid.get(), m_transient.get(), "IDL:T:1.0", 0, &hook, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  EXPECT_EQ(m_oid->GetReferenceCount(), 1u);  // the half-made key is gone
  EXPECT_TRUE(Make(root.get(), m_transient.get()));

  auto* observer = new RecordingPreparer;
  m_manager->SetActivationObserver(observer);
  // Set on the descriptor and seen again in the observer, which shows where the value passed to
  // PrepareObjKey comes from.
  m_transient->m_state_control = 1;
  EXPECT_TRUE(Make(root.get(), m_transient.get(), &hook));
  EXPECT_EQ(observer->m_calls, 1);
  EXPECT_EQ(observer->m_hook, &hook);
  EXPECT_EQ(observer->m_state_control, 1u);
  EXPECT_EQ(observer->m_tessera, nullptr);  // this ORB makes ORBObjKey keys
  observer->m_refuse = true;
  err.Clear();
  // The hook is null this time, and the refusal still arrives: once an observer is installed it is
  // asked for each reference made here, with or without an argument.
  EXPECT_EQ(root->CreateObjRef(m_oid.get(), m_transient.get(), "IDL:T:1.0", 0, nullptr, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kInternal);
}

TEST_F(ReferencesTest, MissingArgumentsAreRefusedBeforeAnyKeyIsMade) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  // A complete model and its key, so that each copy case below lacks exactly one thing and the
  // status can have no other cause.
  IOPRef<ObjRef> model = Make(root.get(), m_persistent.get());
  ObjKey* key = model->GetObjKey();
  struct Case {
    const char* what;
    OID* oid;
    ImplDescriptor* descriptor;
    const char* interface_id;
  };
  const Case kCreate[] = {{"no oid", nullptr, m_persistent.get(), "IDL:T:1.0"},
                          {"no descriptor", m_oid.get(), nullptr, "IDL:T:1.0"},
                          {"no interface id", m_oid.get(), m_persistent.get(), nullptr}};
  for (const Case& c : kCreate) {
    SCOPED_TRACE(c.what);
    ErrorInfo err;
    EXPECT_EQ(root->CreateObjRef(c.oid, c.descriptor, c.interface_id, 0, nullptr, err), nullptr);
    EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  }
  const unsigned char foreign[] = {0, 'X', 'Y', 'Z', 1, 0, 4};
  ErrorInfo made;
  // A key of the plain base class, neither an ORBObjKey nor a TesseraObjKey. CopyObjRef has to
  // know the class in order to recreate the key, so it refuses this one.
  IOPRef<ObjKey> plain(new ObjKey(foreign, sizeof foreign, made));
  struct CopyCase {
    const char* what;
    ObjRef* model;
    const char* interface_id;
    ObjKey* key;
  };
  const CopyCase kCopy[] = {{"no model", nullptr, "IDL:T:1.0", key},
                            {"no interface id", model.get(), nullptr, key},
                            {"no key", model.get(), "IDL:T:1.0", nullptr},
                            {"foreign key", model.get(), "IDL:T:1.0", plain.get()}};
  for (const CopyCase& c : kCopy) {
    SCOPED_TRACE(c.what);
    ErrorInfo err;
    EXPECT_EQ(root->CopyObjRef(c.model, c.interface_id, c.key, err), nullptr);
    EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  }
}

TEST_F(ReferencesTest, CopyKeepsTheKeyClassAndOctets) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjRef> model = Make(root.get(), m_persistent.get());
  ErrorInfo err;
  IOPRef<TesseraObjKey> tessera(new TesseraObjKey());
  tessera->SetKeyType(4);
  tessera->SetOID(m_oid.get());
  // The fields must be set before this call, since it turns them into the octets that SameEncoding
  // compares later.
  tessera->Encode(err);
  ASSERT_FALSE(err.IsSet());
  struct Case {
    const char* what;
    ObjKey* key;
  };
  const Case kCases[] = {{"ORB key", model->GetObjKey()}, {"Tessera key", tessera.get()}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    IOPRef<ObjRef> copy(root->CopyObjRef(model.get(), "IDL:Other:1.0", c.key, err));
    ASSERT_TRUE(copy) << err.GetStatus();
    EXPECT_NE(copy->GetObjKey(), c.key);
    // Comparing both casts as yes or no checks the class in both directions: a copy of an ORB key
    // must be an ORBObjKey and not a TesseraObjKey, and the reverse.
    EXPECT_EQ(ORBObjKey::DynamicCast(copy->GetObjKey()) != nullptr,
              ORBObjKey::DynamicCast(c.key) != nullptr);
    EXPECT_EQ(TesseraObjKey::DynamicCast(copy->GetObjKey()) != nullptr,
              TesseraObjKey::DynamicCast(c.key) != nullptr);
    // The copy owns a separate key object, as checked above, but its octets are the same, so it
    // leads to the same adapter and object.
    EXPECT_TRUE(copy->GetObjKey()->SameEncoding(*c.key));
    EXPECT_STREQ(copy->GetInterfaceId(), "IDL:Other:1.0");
    // The implementation id comes from the model, while the interface id is the one passed in.
    EXPECT_STREQ(copy->GetImplementationId(), "P");
    EXPECT_NE(copy->GetIOR(), nullptr);
  }
}

TEST_F(ReferencesTest, CopyOfAReferenceReadBackFromItsString) {
  // A reference decoded from a string carries no implementation id.
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjRef> made = Make(root.get(), m_persistent.get());
  CORBA::Object_var object = CORBA::Object::KAJ__Create(made.get());
  CORBA::String_var text = m_orb.Get()->object_to_string(object.in());
  CORBA::Object_var back = m_orb.Get()->string_to_object(text.in());
  // Used without a reference of its own, so `back` has to stay in scope as long as the model is
  // needed.
  ObjRef* model = back->KAJ__GetObjRef();
  ASSERT_NE(model, nullptr);
  ErrorInfo err;
  IOPRef<ObjRef> copy(root->CopyObjRef(model, "IDL:Other:1.0", model->GetObjKey(), err));
  ASSERT_TRUE(copy) << err.GetStatus();
  EXPECT_STREQ(copy->GetInterfaceId(), "IDL:Other:1.0");
  EXPECT_TRUE(copy->GetObjKey()->SameEncoding(*model->GetObjKey()));
  // The copy must also work as a reference: its key still routes to the root that made the first
  // one.
  IOPRef<ObjectAdapter> found(m_manager->FindOAForObjRef(copy.get(), err));
  EXPECT_EQ(found.get(), root.get());
}

TEST(ReferencesTesseraTest, AnORBOfTesseraKeysGetsThemAndTheObserverSeesThem) {
  // This option makes the ORB build its references with TesseraObjKey instead of ORBObjKey. The
  // test needs its own ORB for that, and so its own manager and processor instead of the
  // fixture's.
  TestORB orb("adapter-tessera", {"-ORBTesseraKeys", "1"});
  ErrorInfo err;
  IOPRef<OAManagerImpl> manager(new OAManagerImpl(orb.Get(), err));
  IOPRef<FakeRequestProcessor> processor(new FakeRequestProcessor);
  IOPRef<ObjectAdapterImpl> root(manager->CreateOA("_POA", processor.get(), nullptr, nullptr, err));
  ASSERT_FALSE(err.IsSet());
  auto* observer = new RecordingPreparer;
  manager->SetActivationObserver(observer);
  IOPRef<OID> oid = MakeOID("t");
  IOPRef<ImplDescriptor> d = MakeDescriptor("_POA", false);
  IOPRef<ObjRef> ref(root->CreateObjRef(oid.get(), d.get(), "IDL:T:1.0", 0, nullptr, err));
  ASSERT_TRUE(ref) << err.GetStatus();
  TesseraObjKey* key = TesseraObjKey::DynamicCast(ref->GetObjKey());
  ASSERT_NE(key, nullptr);
  // The observer was given the very object that ends up in the reference, not a copy, so its
  // address can be compared.
  EXPECT_EQ(observer->m_tessera, key);
  EXPECT_EQ(observer->m_state_control, 0u);
  IOPRef<ObjectAdapter> found(manager->FindOAForObjRef(ref.get(), err));
  EXPECT_EQ(found.get(), root.get());
}

}  // namespace
}  // namespace adapter_test
