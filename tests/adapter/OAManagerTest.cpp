/*
 * Checks how OAManagerImpl creates, registers, finds and routes to adapters, with real adapters
 * and keys on an in-process ORB. Roots are listed by name, while a table indexed by well-known key
 * type answers keys of types 1 to 5 and 7; a key of type 6 is resolved by walking its
 * backslash-separated path from a root down through children. Much of the code pins how the list
 * and the table stay in step as adapters are created, unregistered and released, although the
 * manager holds no counted reference to them. IOPRef takes over the reference a lookup returns, so
 * the counts compared here are exact. Status travels in ErrorInfo, which is cleared by hand where
 * one object serves several calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "AdapterTestSupport.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjKeyDecoder.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/request/InterceptorInfo.h"
#include "orbcore/request/NotifierIdentificationImpl.h"

namespace adapter_test {
namespace {

using OAManagerTest = ManagerFixture;

// A constructor has no return value, so the refusal shows in err alone. The object exists all the
// same and is released by the IOPRef.
TEST(OAManagerConstructionTest, NullORBIsRefused) {
  ErrorInfo err;
  IOPRef<OAManagerImpl> manager(new OAManagerImpl(nullptr, err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
}

// The notifier comes from the registry of infrastructure interceptors; the
// manager keeps what the entry makes, goes on without one when none is
// registered or the entry makes none, and fails with the entry's status.
class CountedNotifier : public IOPRoot {
 protected:
  ~CountedNotifier() override = default;
};

// The registry takes a plain function pointer, which can capture nothing, so the entry reports
// what it saw through these globals. s_notifier_made is not counted: it may be dereferenced only
// while the manager under test still holds the notifier.
IOPRoot* s_notifier_made = nullptr;
IOPRoot* s_notifier_requester = nullptr;
unsigned long s_notifier_kind = 0;

// The identification arrives as void*, so this cast relies on the manager passing a
// NotifierIdentificationImpl. The new object's first reference goes to the caller with the return
// value.
IOPRoot* MakeNotifier(ORBImpl*, void* identification, ErrorInfo&) {
  auto* id = static_cast<NotifierIdentificationImpl*>(identification);
  s_notifier_requester = id->GetRequester();
  s_notifier_kind = id->GetKind();
  s_notifier_made = new CountedNotifier;
  return s_notifier_made;
}
IOPRoot* MakeNoNotifier(ORBImpl*, void*, ErrorInfo&) { return nullptr; }
// Returns null just as MakeNoNotifier does; the status in err is what turns "no notifier" into a
// failed construction.
IOPRoot* FailNotifier(ORBImpl*, void*, ErrorInfo& err) {
  err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  return nullptr;
}

// The manager consults the registry while it is being constructed, so each case registers its
// entry first and then builds a manager of its own.
TEST(OAManagerConstructionTest, KeepsTheNotifierTheRegistryMakes) {
  TestORB orb("adapter-notifier");
  struct Case {
    const char* name;
    InterceptorInfo::EntryFunction entry;  // null: nothing registered
    std::uint32_t status;
    bool has_notifier;
  };
  const Case kCases[] = {
      {"none registered", nullptr, 0, false},
      {"entry makes one", &MakeNotifier, 0, true},
      {"entry makes none", &MakeNoNotifier, 0, false},
      {"entry fails", &FailNotifier, IOPStatus::kNoMemory, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a pointer left by an earlier case cannot match this one.
    s_notifier_made = nullptr;
    ErrorInfo reg;
    if (c.entry != nullptr) {
      ASSERT_TRUE(InterceptorInfo::Register("Notifiers", "Infrastructure", c.entry, reg));
    }
    ErrorInfo err;
    IOPRef<OAManagerImpl> manager(new OAManagerImpl(orb.Get(), err));
    // Runs in all cases, also when nothing was registered, so that no entry leaks into the next
    // case or another test. By now the manager has its notifier and needs the registry no more.
    InterceptorInfo::Unregister("Notifiers", "Infrastructure");
    EXPECT_EQ(err.GetStatus(), c.status);
    EXPECT_EQ(manager->GetNotifier() != nullptr, c.has_notifier);
    if (c.has_notifier) {
      EXPECT_EQ(manager->GetNotifier(), s_notifier_made);
      EXPECT_EQ(s_notifier_requester, manager.get());
      EXPECT_EQ(s_notifier_kind, 1u);
      // Ours and the manager's; the record's went with the InterceptorInfo.
      EXPECT_EQ(s_notifier_made->GetReferenceCount(), 1u);
    }
  }
}

TEST(OAManagerNamesTest, WellKnownNamesByKeyType) {
  struct Case {
    unsigned type;
    const char* name;
  };
  // Type 6 has no name because its keys carry the path of their adapter instead. Types 0, 8, 200
  // and 255 cover both sides of the valid range and the top of unsigned char.
  constexpr Case kCases[] = {{0, nullptr},        {1, "_sysPOA"}, {2, "_IFR"},
                             {3, "_FF_POA"},      {4, "_POA"},    {5, "NTS_POA"},
                             {6, nullptr},        {7, "_NS_POA"}, {8, nullptr},
                             {200, nullptr},      {255, nullptr}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    const char* name = OAManagerImpl::WellKnownName(static_cast<unsigned char>(c.type));
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
      // The two lookups must be inverse: 7 gives "_NS_POA", which gives 7 again. Since type 0 has
      // no name, WellKnownType can return 0 for "no such name".
      EXPECT_EQ(OAManagerImpl::WellKnownType(c.name), c.type);
    }
  }
  // Whole-string, case-sensitive matches only.
  EXPECT_EQ(OAManagerImpl::WellKnownType("_POAX"), 0);
  EXPECT_EQ(OAManagerImpl::WellKnownType("_poa"), 0);
  EXPECT_EQ(OAManagerImpl::WellKnownType(nullptr), 0);
}

TEST_F(OAManagerTest, FindOAOfTheRootPOAComesFromTheTableOnly) {
  TraceCapture trace;
  ErrorInfo err;
  EXPECT_EQ(m_manager->FindOA("_POA", err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNotFound);
  // "OA not wellknown" is the line a failed search by name leaves in the trace. Its absence shows
  // that the lookup ended at the empty table entry and did not go on to the root list.
  for (const std::string& line : trace.TakeLines()) EXPECT_NE(line, "OA not wellknown");

  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  const auto before = root->GetReferenceCount();
  // err still holds the not-found status of the first lookup, which would hide whether the second
  // one succeeded.
  err.Clear();
  IOPRef<ObjectAdapter> found(m_manager->FindOA("_POA", err));
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(found.get(), root.get());
  // FindOA hands out a counted reference, here owned by `found`; a caller that drops the raw
  // pointer would leak the adapter.
  EXPECT_EQ(root->GetReferenceCount(), before + 1);
}

// Names must be unique among siblings, not across the whole tree: another test creates a "_POA"
// below the root "_POA". The backslash is refused because it separates the segments of a path, so
// "B\C" could not be told from a child C of B.
TEST_F(OAManagerTest, CreateOARefusesBadNamesAndDuplicates) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> child = Create("A", root.get());
  struct Case {
    const char* what;
    const char* name;
    bool with_processor;
    bool under_root;
    std::uint32_t status;
  };
  constexpr Case kCases[] = {
      {"null name", nullptr, true, false, IOPStatus::kBadArgument},
      {"null processor", "B", false, false, IOPStatus::kBadArgument},
      {"empty name", "", true, true, IOPStatus::kBadArgument},
      {"backslash inside", "B\\C", true, true, IOPStatus::kBadArgument},
      {"lone backslash", "\\", true, false, IOPStatus::kBadArgument},
      {"root name taken", "_POA", true, false, IOPStatus::kAdapterNameInUse},
      {"child name taken", "A", true, true, IOPStatus::kAdapterNameInUse},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ErrorInfo err;
    ObjectAdapterImpl* made = m_manager->CreateOA(
        c.name, c.with_processor ? m_processor.get() : nullptr,
        c.under_root ? root.get() : nullptr, nullptr, err);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(err.GetStatus(), c.status);
  }
  // Nine adapters would be too many to miss, but one half-made root or child is not: the counts
  // show that no refused call left anything linked.
  EXPECT_EQ(m_manager->GetRootCountForTest(), 1u);
  EXPECT_EQ(root->GetChildCountForTest(), 1u);
}

// The duplicate check passes when the name is not found, so its status has to be dropped before
// CreateOA returns. Otherwise a caller that tests err would throw away a good adapter.
TEST_F(OAManagerTest, CreatingAChildLeavesNoStatusFromTheDuplicateCheck) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  ErrorInfo err;
  IOPRef<ObjectAdapterImpl> child(m_manager->CreateOA("A", m_processor.get(), root.get(), nullptr, err));
  EXPECT_TRUE(child);
  EXPECT_FALSE(err.IsSet()) << err.GetStatus();  // not the 99506 of the failed FindChild
  EXPECT_EQ(m_manager->GetRootCountForTest(), 1u);  // children are not registered
}

TEST_F(OAManagerTest, RegisterAndUnregister) {
  ErrorInfo err;
  m_manager->RegisterOA(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);

  IOPRef<ObjectAdapterImpl> root = Create("R");
  EXPECT_TRUE(m_manager->IsOARegistered("R"));
  err.Clear();
  // Create has registered this adapter already. Registering the same object again counts as a name
  // in use, not as a harmless repeat.
  m_manager->RegisterOA(root.get(), err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNameInUse);

  // Another manager's adapter: it would unlink itself from that one only.
  err.Clear();
  // `foreign` is declared after `other` and so is released first, while the manager it belongs to
  // still exists.
  IOPRef<OAManagerImpl> other(new OAManagerImpl(m_orb.Get(), err));
  IOPRef<ObjectAdapterImpl> foreign(other->CreateOA("F", m_processor.get(), nullptr, nullptr, err));
  ASSERT_FALSE(err.IsSet());
  m_manager->RegisterOA(foreign.get(), err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  EXPECT_FALSE(m_manager->IsOARegistered("F"));

  err.Clear();
  m_manager->UnregisterOA("nobody", err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNotFound);

  err.Clear();
  // Unregistering ends lookup by name and takes the root off the list, but not the adapter's life:
  // `root` still holds it, and the count below is 0 even so.
  m_manager->UnregisterOA("R", err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_FALSE(m_manager->IsOARegistered("R"));
  EXPECT_EQ(m_manager->FindOA("R", err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNotFound);
  EXPECT_EQ(m_manager->GetRootCountForTest(), 0u);
  EXPECT_FALSE(m_manager->IsOARegistered(nullptr));
}

TEST_F(OAManagerTest, ADestroyedRootLeavesTheListAndTheTable) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> other = Create("R");
  // A type 4 key without an id can be answered from the table alone, so it probes the entry of
  // "_POA". Route drops the reference it gets, which lets root.reset() below release the last one.
  IOPRef<ORBObjKey> key4 = MakeKey(4, nullptr);
  EXPECT_EQ(Route(key4.get()), 0u);
  EXPECT_EQ(m_manager->GetRootCountForTest(), 2u);

  // Released without UnregisterOA: neither the list nor the table may keep
  // a pointer to it.
  root.reset();
  // "R" is not a well-known name, so it checks the list by itself, while "_POA" stood in both the
  // list and the table.
  other.reset();
  EXPECT_EQ(m_manager->GetRootCountForTest(), 0u);
  EXPECT_EQ(Route(key4.get()), IOPStatus::kAdapterNotFound);
  ErrorInfo err;
  EXPECT_EQ(m_manager->FindOA("_POA", err), nullptr);
  EXPECT_EQ(m_manager->FindOA("R", err), nullptr);
  EXPECT_FALSE(m_manager->IsOARegistered("_POA"));

  // The name is free again and the table takes the new adapter.
  IOPRef<ObjectAdapterImpl> again = Create("_POA");
  ObjectAdapter* found = nullptr;
  EXPECT_EQ(Route(key4.get(), &found), 0u);
  EXPECT_EQ(found, again.get());
}

// Stands for a registration that fails after the duplicate check (another
// thread registered the same name in between).
class RivalRegisteringManager : public OAManagerImpl {
 public:
  using OAManagerImpl::OAManagerImpl;
  // Fails without calling the base, so the adapter never enters the root list although CreateOA
  // has already built it.
  void RegisterOA(ObjectAdapter*, ErrorInfo& err) override {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterNameInUse);
  }

 protected:
  ~RivalRegisteringManager() override = default;
};

// CreateOA can return an adapter and a status together, so a caller has to check err and not just
// the pointer. The table entry must depend on a successful registration: if it were filled here,
// type 3 keys would reach an adapter the manager does not list.
TEST_F(OAManagerTest, AnAdapterWhoseRegistrationFailedIsNeverRouted) {
  ErrorInfo err;
  IOPRef<RivalRegisteringManager> manager(new RivalRegisteringManager(m_orb.Get(), err));
  ASSERT_FALSE(err.IsSet());
  IOPRef<ObjectAdapterImpl> lost(manager->CreateOA("_FF_POA", m_processor.get(), nullptr, nullptr, err));
  ASSERT_TRUE(lost);  // the caller's, to release
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNameInUse);
  IOPRef<ORBObjKey> key = MakeKey(3, nullptr);
  ErrorInfo route;
  EXPECT_EQ(manager->FindOAForObjKey(key.get(), route), nullptr);
  EXPECT_EQ(route.GetStatus(), IOPStatus::kAdapterNotFound);
  EXPECT_FALSE(manager->IsOARegistered("_FF_POA"));
  // The one reference is the test's own; the failed registration left none behind.
  EXPECT_EQ(lost->GetReferenceCount(), 1u);
}

// Creates a rival root of the same name right after the first root's
// registration, before its table entry is made: the window another thread
// could hit.
class RivalCreatingManager : public OAManagerImpl {
 public:
  // The processor is borrowed, not counted, so it must outlive the registration calls. Here the
  // fixture holds it.
  RivalCreatingManager(ORBImpl* orb, RequestProcessor* processor, ErrorInfo& err)
      : OAManagerImpl(orb, err), m_processor(processor) {}
  // The base registers first, so the nested CreateOA finds the name taken in the list while the
  // table entry is still empty. A duplicate check that looked at the table alone would let the
  // rival through.
  void RegisterOA(ObjectAdapter* adapter, ErrorInfo& err) override {
    OAManagerImpl::RegisterOA(adapter, err);
    if (m_rival_made) return;
    // Set before the nested CreateOA, because a rival that got as far as registration would enter
    // this override again and recurse without end.
    m_rival_made = true;
    // The rival has its own ErrorInfo, so its expected refusal does not show up as a failure of
    // the outer creation.
    m_rival.reset(CreateOA(adapter->GetName(), m_processor, nullptr, nullptr, m_rival_err));
  }
  IOPRef<ObjectAdapterImpl> m_rival;
  ErrorInfo m_rival_err;

 protected:
  ~RivalCreatingManager() override = default;

 private:
  RequestProcessor* m_processor;
  bool m_rival_made = false;
};

TEST_F(OAManagerTest, ASecondRootOfAWellKnownNameIsRefusedEvenMidRegistration) {
  ErrorInfo err;
  IOPRef<RivalCreatingManager> manager(new RivalCreatingManager(m_orb.Get(), m_processor.get(), err));
  ASSERT_FALSE(err.IsSet());
  IOPRef<ObjectAdapterImpl> first(manager->CreateOA("_POA", m_processor.get(), nullptr, nullptr, err));
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(manager->m_rival_err.GetStatus(), IOPStatus::kAdapterNameInUse);
  EXPECT_FALSE(manager->m_rival);
  EXPECT_EQ(manager->GetRootCountForTest(), 1u);
  ErrorInfo find;
  IOPRef<ObjectAdapter> found(manager->FindOA("_POA", find));
  EXPECT_EQ(found.get(), first.get());
  // Already null when the checks above hold. If they failed, the rival ends here while its manager
  // is still whole, as an ending adapter unlinks itself from its manager.
  manager->m_rival.reset();
}

// A root outranks a child for a well-known entry. The child "NTS_POA" fills the empty type 5
// entry, then the root of that name replaces it, which is no duplicate because the two are not
// siblings. The child itself lives on and stays reachable by path.
TEST_F(OAManagerTest, ARootTakesItsWellKnownRoutingFromAChild) {
  IOPRef<ObjectAdapterImpl> user = Create("U");
  IOPRef<ObjectAdapterImpl> child = Create("NTS_POA", user.get());
  IOPRef<ORBObjKey> key5 = MakeKey(5, nullptr);
  ObjectAdapter* found = nullptr;
  EXPECT_EQ(Route(key5.get(), &found), 0u);
  EXPECT_EQ(found, child.get());  // an empty entry is the child's to fill
  IOPRef<ObjectAdapterImpl> root = Create("NTS_POA");
  EXPECT_EQ(Route(key5.get(), &found), 0u);
  EXPECT_EQ(found, root.get());
  // ...and a second root of that name is refused.
  ErrorInfo err;
  IOPRef<ObjectAdapterImpl> again(m_manager->CreateOA("NTS_POA", m_processor.get(), nullptr, nullptr, err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNameInUse);
  EXPECT_FALSE(again);
}

TEST_F(OAManagerTest, ChildrenFillOnlyEmptyTableEntries) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> ns = Create("_NS_POA", root.get());
  // Allowed, since its only namesake is its own parent and not a sibling, but it must not take
  // over the type 4 entry.
  IOPRef<ObjectAdapterImpl> impostor = Create("_POA", root.get());
  ObjectAdapter* found = nullptr;
  IOPRef<ORBObjKey> key7 = MakeKey(7, nullptr);
  EXPECT_EQ(Route(key7.get(), &found), 0u);
  EXPECT_EQ(found, ns.get());
  IOPRef<ORBObjKey> key4 = MakeKey(4, nullptr);
  EXPECT_EQ(Route(key4.get(), &found), 0u);
  EXPECT_EQ(found, root.get());  // the live root keeps its entry

  // A dead child's entry is empty, and refilled by the next of that name.
  ns.reset();
  EXPECT_EQ(Route(key7.get()), IOPStatus::kAdapterNotFound);
  // The parent makes no difference: a child two levels down fills the empty type 7 entry just as a
  // direct child of the root did.
  IOPRef<ObjectAdapterImpl> ns2 = Create("_NS_POA", impostor.get());
  EXPECT_EQ(Route(key7.get(), &found), 0u);
  EXPECT_EQ(found, ns2.get());
}

class OAManagerRoutingTest : public ManagerFixture {
 protected:
  // Builds \_POA\child\grand and \U\V, plus the root NTS_POA. Parents come first because a child
  // is created under an existing adapter.
  void SetUp() override {
    ManagerFixture::SetUp();
    m_root = Create("_POA");
    m_child = Create("child", m_root.get());
    m_grandchild = Create("grand", m_child.get());
    m_user_root = Create("U");
    m_user_child = Create("V", m_user_root.get());
    m_nts = Create("NTS_POA");
  }
  // Members are destroyed in reverse order, so children go before their parents, and all of them
  // before the manager and the ORB held by the base fixture.
  IOPRef<ObjectAdapterImpl> m_root, m_child, m_grandchild, m_user_root, m_user_child, m_nts;
};

TEST_F(OAManagerRoutingTest, KeysRouteByTypeAndAdapterId) {
  struct Case {
    const char* what;
    unsigned type;
    const char* oa_id;
    int expected;  // index into the adapters below, -1: none
    std::uint32_t status;
  };
  // The key type is judged before the id: type 0 without an id is "not found", while type 6
  // without one is a bad argument. A well-known type never falls back to the id, so type 1 with
  // "\_POA" finds nothing. In a path, "\U\V" takes root U and then its child V; an empty segment,
  // as in "\_POA\\child", matches no adapter.
  constexpr Case kCases[] = {
      {"type 4: the table, the id ignored", 4, "\\U\\V", 0, 0},
      {"type 4 without id", 4, nullptr, 0, 0},
      {"type 5 from the table", 5, nullptr, 5, 0},
      {"type 1, empty entry", 1, "\\_POA", -1, IOPStatus::kAdapterNotFound},
      {"type 6 child of root", 6, "\\_POA\\child", 1, 0},
      {"type 6 grandchild", 6, "\\_POA\\child\\grand", 2, 0},
      {"type 6 root alone", 6, "\\U", 3, 0},
      {"type 6 user child", 6, "\\U\\V", 4, 0},
      // Only types 1 to 7 exist: a key of any other names no adapter, even
      // with an adapter id that would be found.
      {"type 0 with an id", 0, "\\_POA\\child", -1, IOPStatus::kAdapterNotFound},
      {"type 8 with an id", 8, "\\U\\V", -1, IOPStatus::kAdapterNotFound},
      {"type 200 with an id", 200, "\\U\\V", -1, IOPStatus::kAdapterNotFound},
      {"type 255 with an id", 255, "\\U", -1, IOPStatus::kAdapterNotFound},
      {"unknown root", 6, "\\W", -1, IOPStatus::kAdapterNotFound},
      {"unknown child", 6, "\\_POA\\nobody", -1, IOPStatus::kAdapterNotFound},
      {"child of the wrong parent", 6, "\\U\\child", -1, IOPStatus::kAdapterNotFound},
      {"single backslash", 6, "\\", -1, IOPStatus::kAdapterNotFound},
      {"trailing backslash", 6, "\\_POA\\", -1, IOPStatus::kAdapterNotFound},
      {"double backslash", 6, "\\_POA\\\\child", -1, IOPStatus::kAdapterNotFound},
      {"leading double backslash", 6, "\\\\_POA", -1, IOPStatus::kAdapterNotFound},
      {"no leading backslash", 6, "_POA\\child", -1, IOPStatus::kBadArgument},
      {"empty id", 6, "", -1, IOPStatus::kBadArgument},
      {"no id", 6, nullptr, -1, IOPStatus::kBadArgument},
      {"type 0 without id", 0, nullptr, -1, IOPStatus::kAdapterNotFound},
  };
  // The order must match the `expected` indices in the table above: 0 is the root "_POA", 5 is
  // "NTS_POA".
  ObjectAdapterImpl* adapters[] = {m_root.get(),      m_child.get(),      m_grandchild.get(),
                                   m_user_root.get(), m_user_child.get(), m_nts.get()};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::uint32_t counts[6];
    // Taken anew for each case, after the previous case's `found` has gone out of scope and given
    // back its reference.
    for (int i = 0; i < 6; ++i) counts[i] = adapters[i]->GetReferenceCount();
    IOPRef<ORBObjKey> key = MakeKey(static_cast<unsigned char>(c.type), c.oa_id);
    ErrorInfo err;
    IOPRef<ObjectAdapter> found(m_manager->FindOAForObjKey(key.get(), err));
    EXPECT_EQ(err.GetStatus(), c.status);
    if (c.expected < 0) {
      EXPECT_FALSE(found);
    } else {
      EXPECT_EQ(found.get(), adapters[c.expected]);
      ++counts[c.expected];  // the caller's reference
    }
    // Adapters passed on the way must not keep a reference. For "\_POA\child\grand" only entry 2
    // rises by one; the root and the child stay as they were. A failed lookup must leave all six
    // unchanged.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(adapters[i]->GetReferenceCount(), counts[i]) << i;
  }
}

TEST_F(OAManagerRoutingTest, KeysThatAreNotThisORBsAreRefused) {
  ErrorInfo err;
  EXPECT_EQ(m_manager->FindOAForObjKey(nullptr, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  // These octets do not start with this ORB's header, so they make a valid plain key that the
  // manager cannot take for one of its own.
  const unsigned char foreign[] = {0, 'X', 'Y', 'Z', 1, 0, 4};
  err.Clear();
  IOPRef<ObjKey> plain(new ObjKey(foreign, sizeof foreign, err));
  ASSERT_FALSE(err.IsSet());
  EXPECT_EQ(m_manager->FindOAForObjKey(plain.get(), err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);

  // Octets with this ORB's header that do not decode (key type 0) are
  // kept as a plain key, as a reference read from a string keeps them;
  // routing it finds no adapter: OBJECT_NOT_EXIST, not BAD_PARAM.
  const unsigned char undefined_type[] = {1, 'K', 'A', 'J', ObjKey::kORBFormat, 0, 0, 0};
  err.Clear();
  EXPECT_EQ(ObjKeyDecoder::Decode(undefined_type, sizeof undefined_type, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kMarshal);
  err.Clear();
  IOPRef<ObjKey> lookalike(new ObjKey(undefined_type, sizeof undefined_type, err));
  ASSERT_FALSE(err.IsSet()) << err.GetStatus();
  EXPECT_EQ(m_manager->FindOAForObjKey(lookalike.get(), err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNotFound);

  // Through a reference: null is refused; a foreign key gives null quietly.
  err.Clear();
  EXPECT_EQ(m_manager->FindOAForObjRef(nullptr, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  IOPRef<ObjRef> ref(new ObjRef(m_orb.Get(), err));
  ref->SetObjKey(plain.get(), err);
  EXPECT_EQ(m_manager->FindOAForObjRef(ref.get(), err), nullptr);
  // FindOAForObjRef can thus return null with no status set, unlike FindOAForObjKey on the same
  // key. Callers have to test the pointer as well as err.
  EXPECT_FALSE(err.IsSet());
  IOPRef<ORBObjKey> key = MakeKey(6, "\\_POA\\child");
  ref->SetObjKey(key.get(), err);
  IOPRef<ObjectAdapter> found(m_manager->FindOAForObjRef(ref.get(), err));
  EXPECT_EQ(found.get(), m_child.get());
}

TEST_F(OAManagerRoutingTest, KeysOfAnEarlierIncarnationAreRefused) {
  // Copied by value, since the adapters these ids belong to are released further down and the keys
  // must still name them.
  const IopId old_root = m_root->GetIopId();
  const IopId old_child = m_child->GetIopId();
  IOPRef<ORBObjKey> root_key = MakeKey(4, nullptr, &old_root);
  IOPRef<ORBObjKey> child_key = MakeKey(6, "\\_POA\\child", &old_child);
  EXPECT_EQ(Route(root_key.get()), 0u);
  EXPECT_EQ(Route(child_key.get()), 0u);
  // Recorded in the wrong order: another incarnation.
  const IopId unswapped(old_child.GetSecond(), old_child.GetFirst());
  IOPRef<ORBObjKey> wrong_order = MakeKey(6, "\\_POA\\child", &unswapped);
  EXPECT_EQ(Route(wrong_order.get()), IOPStatus::kStaleIncarnation);

  // Destroy and re-create both under the same names.
  m_grandchild.reset();
  m_child.reset();
  m_child = Create("child", m_root.get());
  EXPECT_NE(m_child->GetIopId(), old_child);
  const auto child_count = m_child->GetReferenceCount();
  EXPECT_EQ(Route(child_key.get()), IOPStatus::kStaleIncarnation);
  // Staleness shows only by comparing the key with the adapter now under that name, so the lookup
  // has already found one. The refusal has to give that reference back.
  EXPECT_EQ(m_child->GetReferenceCount(), child_count);

  ErrorInfo err;
  m_manager->UnregisterOA("_POA", err);
  m_child.reset();
  m_root.reset();
  // The new root takes over the name and the type 4 entry, so the old key still finds an adapter
  // there; its recorded incarnation alone tells the two apart.
  m_root = Create("_POA");
  const auto root_count = m_root->GetReferenceCount();
  EXPECT_EQ(Route(root_key.get()), IOPStatus::kStaleIncarnation);
  EXPECT_EQ(m_root->GetReferenceCount(), root_count);
  // Keys without a policy (persistent objects) stay valid.
  IOPRef<ORBObjKey> persistent = MakeKey(4, nullptr);
  EXPECT_EQ(Route(persistent.get()), 0u);
}

TEST_F(OAManagerTest, TraceLinesOfRoutingAndRegistration) {
  TraceCapture trace;
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  std::vector<std::string> lines = trace.TakeLines();
  // Guards the fixed indices below. What the adapter prints between its name and the last line is
  // left open, so additions there do not break the test.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Register OA ");
  EXPECT_EQ(lines[1], "ObjectAdapterImpl:");
  EXPECT_EQ(lines[2], "  name = _POA");
  // Comes last because the table entry is made after the registration.
  EXPECT_EQ(lines.back(), "WellknownOA _POA");

  IOPRef<ObjectAdapterImpl> child = Create("A", root.get());
  // TakeLines empties the capture, so the creation of "A" does not get into the exact comparison
  // below.
  trace.TakeLines();
  IOPRef<ORBObjKey> key = MakeKey(6, "\\_POA\\A");
  EXPECT_EQ(Route(key.get()), 0u);
  EXPECT_EQ(trace.TakeLines(), (std::vector<std::string>{"USER DEFINED OA", "Found OA for objkey A"}));
  IOPRef<ORBObjKey> missing = MakeKey(6, "\\R");
  EXPECT_EQ(Route(missing.get()), IOPStatus::kAdapterNotFound);
  // A segment that names no adapter ends the lookup without a "Found" line.
  EXPECT_EQ(trace.TakeLines(), (std::vector<std::string>{"USER DEFINED OA", "OA not wellknown"}));

  ErrorInfo err;
  m_manager->UnregisterOA("_POA", err);
  EXPECT_EQ(trace.TakeLines(), (std::vector<std::string>{"Unregister OA _POA"}));
}

TEST_F(OAManagerTest, TraceOfTheManager) {
  // Created before the capture starts, so that its registration lines do not precede the dump.
  IOPRef<ObjectAdapterImpl> root = Create("R");
  TraceCapture trace;
  // The argument sets the starting depth: 1 indents the heading by two spaces, and each nested
  // level adds two more.
  m_manager->TraceState(1);
  std::vector<std::string> lines = trace.TakeLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "  OAManagerImpl");
  EXPECT_EQ(lines[1], "    m_root_oas:");
  EXPECT_EQ(lines[2], "    ObjectAdapterImpl:");
  EXPECT_EQ(lines[3], "      name = R");
  // Counted from the end, because the adapter's own dump in between has no fixed length here.
  EXPECT_EQ(lines[lines.size() - 2], "    IOPRoot:");
  EXPECT_EQ(lines.back(), "      references = " + std::to_string(m_manager->GetReferenceCount()));
}

TEST_F(OAManagerTest, ShutdownFlagsAndObserver) {
  EXPECT_FALSE(m_manager->IsShutdownRequested());
  EXPECT_FALSE(m_manager->IsDestroyPending());
  m_manager->SetDestroyPending(true);
  EXPECT_TRUE(m_manager->IsDestroyPending());
  m_manager->SetShutdownRequested(true);
  EXPECT_TRUE(m_manager->IsShutdownRequested());
  EXPECT_EQ(m_manager->GetORB(), m_orb.Get());
  EXPECT_EQ(m_manager->GetActivationObserver(), nullptr);
  // UnregisterOA from the shutdown thread still works (the lock is recursive).
  IOPRef<ObjectAdapterImpl> root = Create("R");
  ErrorInfo err;
  m_manager->UnregisterOA("R", err);
  EXPECT_FALSE(err.IsSet());
}

// Several threads create, find, route and unregister adapters of a small
// pool of names at once, roots and children of one shared root: no
// deadlock, no adapter handed out after its end, and the lists consistent
// afterwards.
TEST_F(OAManagerTest, ConcurrentCreateFindAndUnregister) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  const char* const kNames[] = {"P0", "P1", "P2", "_IFR"};
  const char* const kIds[] = {"\\P0", "\\P1", "\\_POA\\P2", "\\_POA\\P0"};
  std::atomic<int> created{0};
  auto worker = [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      // Threads 0 and 2 make roots "P0" and "P2" and children "P1" and "_IFR"; threads 1 and 3 do
      // the reverse. For thread 0, rounds 0 to 3 give root P0, child P1, root P2, child _IFR. So
      // two threads compete for the same name at the same level, and a refused creation is a
      // normal outcome that is not asserted on.
      const int n = (t + i) % 4;
      ErrorInfo err;
      // Even rounds make roots, odd rounds children of the shared root.
      ObjectAdapter* parent = (i % 2 == 0) ? nullptr : root.get();
      IOPRef<ObjectAdapterImpl> made(m_manager->CreateOA(kNames[n], m_processor.get(), parent, nullptr, err));
      // Relaxed is enough: the total is read after join(), which orders these additions before it.
      if (made && !err.IsSet()) created.fetch_add(1, std::memory_order_relaxed);
      ErrorInfo find;
      IOPRef<ObjectAdapter> found(m_manager->FindOA(kNames[(n + 1) % 4], find));
      // Every third round uses type 2, whose lookup goes to the "_IFR" table entry and ignores the
      // id; the others walk the path.
      IOPRef<ORBObjKey> key = MakeKey(static_cast<unsigned char>(i % 3 == 0 ? 2 : 6), kIds[n]);
      ErrorInfo route;
      IOPRef<ObjectAdapter> routed(m_manager->FindOAForObjKey(key.get(), route));
      if (routed) {
        // Finding nothing is fine, as the adapter may have gone. One that is handed out must be
        // alive, and reading its name goes through the held reference.
        EXPECT_NE(routed->GetName(), nullptr);
      }
      // Only a root this thread registered is unregistered. While `made` is registered no other
      // root can bear its name, so the call cannot hit another thread's adapter.
      if (made && !err.IsSet() && parent == nullptr) {
        ErrorInfo unregister;
        m_manager->UnregisterOA(kNames[n], unregister);
      }
      // `made` ends here: its table entry and list node go with it.
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  // The workers use locals of this test by reference, so they must end before those go; the checks
  // below also need a manager at rest.
  for (std::thread& th : threads) th.join();

  // Without this the test would pass even if every creation had been refused.
  EXPECT_GT(created.load(), 0);
  EXPECT_EQ(m_manager->GetRootCountForTest(), 1u);
  EXPECT_EQ(root->GetChildCountForTest(), 0u);
  for (const char* name : kNames) EXPECT_FALSE(m_manager->IsOARegistered(name)) << name;
  IOPRef<ORBObjKey> key2 = MakeKey(2, nullptr);
  // Roots and children named "_IFR" both compete for the type 2 entry, so it must be empty once
  // all of them are gone.
  EXPECT_EQ(Route(key2.get()), IOPStatus::kAdapterNotFound);
  // Nothing but the test still holds the shared root: the path walks and the children made under
  // it have left no reference.
  EXPECT_EQ(root->GetReferenceCount(), 1u);
}

}  // namespace
}  // namespace adapter_test
