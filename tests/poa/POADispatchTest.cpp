// Request dispatch through the whole road: every way to the servant (the
// active object map, the default servant, a servant activator, a servant
// locator) under RETAIN and NON_RETAIN, the POA Current around upcalls,
// forwarding, the statuses of each refusal, the standard operations,
// single-thread serialisation and the calls refused inside an upcall.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DispatchTestSupport.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/ObjRef.h"

namespace {

using namespace dispatchtest;

// Requests go in over an in-process channel and come back as a record, and the tests judge
// dispatch by that record and by counters on the servant and its manager. A test makes a POA, ties
// a servant to it or gives it a servant manager, sends Call with a key from KeyFor, then undoes
// the binding. The servant and the managers carry one reference owned by the test, so POAs are
// unbound or destroyed before that reference is released. m_servant is made anew for each test,
// and where one test runs many cases its counts carry over from case to case. Hooks and scripted
// lambdas run inside the dispatch itself, on the thread that made the call.
class POADispatchTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    m_servant = new EchoServant;
    m_servant->m_orb = m_orb.in();
  }
  void TearDown() override {
    // Gives up the reference that new left with the fixture, before the base class takes down its
    // part. The servant keeps the plain pointer from m_orb.in(), which brings no reference with
    // it, so it should not outlast the ORB.
    m_servant->_remove_ref();
    DispatchFixture::TearDown();
  }
  EchoServant* m_servant = nullptr;
};

// The minor has two sources. For a refusal by the ORB it is the IOPStatus value, and for an
// exception raised by the servant it is the servant's own minor, such as the 7 of "fail". EXPECT
// rather than ASSERT lets one run report all the fields that differ.
void ExpectSystemException(const InProcessChannel::Record& record, const char* id,
                           std::uint32_t minor) {
  EXPECT_EQ(record.kind, ReplyKind::kSystemException);
  EXPECT_EQ(record.repository_id, id);
  EXPECT_EQ(record.minor, minor);
}

// How the test binds the object before the request.
enum class Way { kMap, kDefaultServant, kActivator, kLocator };

// One row of the dispatch table. The name serves three times: as the trace label, as the POA's
// name and as the adapter part of the object key, so the request finds exactly the POA made for
// its row.
struct RoundTrip {
  const char* name;
  PortableServer::ServantRetentionPolicyValue retention;
  PortableServer::RequestProcessingPolicyValue processing;
  Way way;
  std::uint32_t status;  // 0: the echo comes back
};

// The kind of manager has to fit the retention policy: RETAIN takes an activator, NON_RETAIN a
// locator. The rows map_locator and nr_activator cross the two on purpose and expect a status
// instead of an echo.
TEST_F(POADispatchTest, EveryWayToTheServantRoundTripsOrGivesItsStatus) {
  constexpr RoundTrip kCases[] = {
      {"map", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY, Way::kMap, 0},
      {"map_default", PS::RETAIN, PS::USE_DEFAULT_SERVANT, Way::kDefaultServant, 0},
      {"map_activator", PS::RETAIN, PS::USE_SERVANT_MANAGER, Way::kActivator, 0},
      {"map_locator", PS::RETAIN, PS::USE_SERVANT_MANAGER, Way::kLocator,
       IOPStatus::kNotServantActivator},
      {"nr_default", PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT, Way::kDefaultServant, 0},
      {"nr_locator", PS::NON_RETAIN, PS::USE_SERVANT_MANAGER, Way::kLocator, 0},
      {"nr_activator", PS::NON_RETAIN, PS::USE_SERVANT_MANAGER, Way::kActivator,
       IOPStatus::kNotServantLocator},
  };
  for (const RoundTrip& c : kCases) {
    SCOPED_TRACE(c.name);
    PS::POA_var poa = MakePOA(c.name, c.retention, c.processing);
    // The manager or default servant is set on the descriptor directly. It accepts the crossed
    // managers as well, so the mismatch shows up as the status of the request and not while the
    // POA is being set up.
    ImplDescriptor* descriptor = Impl(poa.in())->GetImplDescriptor();
    // Both managers are made for every row, used or not, so that the release at the end of the
    // loop is the same for all rows. Their lambdas return m_servant without adding a reference.
    auto* activator = new ScriptedActivator;
    activator->m_incarnate = [&](const PS::ObjectId&, PS::POA*) { return m_servant; };
    auto* locator = new ScriptedLocator;
    locator->m_preinvoke = [&](const PS::ObjectId&, PS::POA*, const char*) { return m_servant; };
    switch (c.way) {
      case Way::kMap: Bind(poa.in(), "obj", m_servant); break;
      case Way::kDefaultServant:
        m_servant->_add_ref();  // the default servant's reference
        descriptor->SetDefaultServant(m_servant);
        break;
      case Way::kActivator: descriptor->SetServantManager(activator); break;
      case Way::kLocator: descriptor->SetServantManager(locator); break;
    }
    // Taken after the binding, so references held by the binding are part of the base value and
    // only what the requests add or leave behind would show. The call count needs a base too,
    // because one servant serves all the rows.
    const std::uint32_t refs_before = m_servant->_refcount_value();
    const int calls_before = m_servant->m_calls.load();
    // The second round tells a kept servant from one fetched per request. An activator is asked
    // once for both rounds, a locator twice. The arguments 41 and 42 must come back as 42 and 43,
    // so an answer left over from the first round would not pass.
    for (int round = 0; round < 2; ++round) {
      InProcessChannel::Record record = Call(KeyFor(c.name, "obj"), "add", 41 + round);
      if (c.status == 0) {
        ASSERT_EQ(record.kind, ReplyKind::kNoException);
        EXPECT_EQ(LongOf(record), 42 + round);
      } else {
        EXPECT_EQ(record.kind, ReplyKind::kSystemException);
        EXPECT_EQ(record.minor, c.status);
      }
    }
    EXPECT_EQ(m_servant->m_calls.load() - calls_before, c.status == 0 ? 2 : 0);
    if (c.way == Way::kActivator && c.status == 0) {
      // Incarnated once, then found in the map.
      EXPECT_EQ(activator->m_incarnations.load(), 1);
      EXPECT_EQ(m_servant->_refcount_value(), refs_before);
    } else if (c.way == Way::kLocator && c.status == 0) {
      EXPECT_EQ(locator->m_preinvokes.load(), 2);
      EXPECT_EQ(locator->m_postinvokes.load(), 2);
      EXPECT_TRUE(locator->m_cookie_matched);
      EXPECT_EQ(locator->m_post_servant, m_servant);
    }
    // The upcall's reference is dropped again, whatever the way.
    EXPECT_EQ(m_servant->_refcount_value(), refs_before);
    if (c.way == Way::kDefaultServant) {
      // The descriptor lets go of the servant first, and only then is the reference taken for it
      // at binding given back. In the other order the descriptor would for a moment point to a
      // servant it has no reference for.
      descriptor->SetDefaultServant(nullptr);
      m_servant->_remove_ref();
    }
    if (c.way == Way::kMap) Unbind(poa.in(), "obj");
    poa->destroy(0, 0);
    if (c.way == Way::kActivator && c.status == 0) {
      // Its entry went with the POA's map; the servant is still ours.
      EXPECT_EQ(m_servant->_refcount_value(), 1u);
    }
    CORBA::release(activator);
    CORBA::release(locator);
  }
}

// Each refusal is told apart by its minor, and the servant's call count must still be 0 at the
// end, which shows that neither a refusal nor a locate request runs an upcall.
TEST_F(POADispatchTest, RefusalsGiveTheirStatus) {
  PS::POA_var map_poa = MakePOA("plain", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY);
  PS::POA_var default_poa = MakePOA("dflt", PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT);
  Bind(map_poa.in(), "here", m_servant);
  // An unbound id; a default-servant POA without its servant.
  ExpectSystemException(Call(KeyFor("plain", "absent"), "add"), "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0",
                        IOPStatus::kObjectNotActive);
  EXPECT_EQ(Call(KeyFor("dflt", "any"), "add").minor, IOPStatus::kServantNotActive);
  // Locate: answered from the map; with a default servant policy every id
  // is there, servant or not.
  EXPECT_EQ(Call(KeyFor("plain", "here"), "_locate", 0, true).kind, ReplyKind::kLocateObjectHere);
  EXPECT_EQ(Call(KeyFor("plain", "absent"), "_locate", 0, true).kind,
            ReplyKind::kLocateUnknownObject);
  EXPECT_EQ(Call(KeyFor("dflt", "any"), "_locate", 0, true).kind, ReplyKind::kLocateObjectHere);
  // A held manager: ordinary requests reach the POA, which refuses them
  // (99522, which the adapter tells the client as a holding refusal it may
  // retry); locate requests are still answered from the map.
  m_root_manager->hold_requests(0);
  EXPECT_EQ(Call(KeyFor("plain", "here"), "add").minor, IOPStatus::kAdapterHolding);
  EXPECT_EQ(Call(KeyFor("plain", "here"), "_locate", 0, true).kind, ReplyKind::kLocateObjectHere);
  // The manager must be active again before the next part. While it holds, an ordinary request
  // gets kAdapterHolding, which would hide the kObjectNotActive expected from the POA "managed".
  m_root_manager->activate();
  EXPECT_EQ(m_servant->m_calls.load(), 0);
  Unbind(map_poa.in(), "here");
  // A servant manager that is gone at dispatch.
  PS::POA_var managed = MakePOA("managed", PS::RETAIN, PS::USE_SERVANT_MANAGER);
  // No manager was ever set here. Through the normal road that gives the same status as an unbound
  // id, while the direct call to InvokeServantManager below, made with a proper request and id,
  // gives kInternal.
  EXPECT_EQ(Call(KeyFor("managed", "x"), "add").minor, IOPStatus::kObjectNotActive);
  ErrorInfo err;
  Impl(managed.in())->InvokeServantManager(nullptr, nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  ServerRequestImpl* request = MakeRequest(m_channel.get(), "add");
  IOPRef<OID> oid(new OID("x", 1, 1));
  Impl(managed.in())->InvokeServantManager(request, oid.get(), err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kInternal);
  // InvokeServantManager only reports its failure in err and leaves the request unanswered. The
  // test answers it by hand, since the answer is what gives up the reference the request was
  // accepted with.
  request->ReplyWithStatus(IOPStatus::kInternal, err);
}

TEST_F(POADispatchTest, UpcallExceptionsReachTheClientAndTheCountIsKept) {
  PS::POA_var poa = MakePOA("raising", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY);
  Bind(poa.in(), "obj", m_servant);
  const std::uint32_t refs = m_servant->_refcount_value();
  // The servant's exception reaches the client with its own id and minor, not changed into a
  // status. Both requests here leave the upcall by an exception, so the equal count below shows
  // that the upcall's reference is dropped on that path too.
  ExpectSystemException(Call(KeyFor("raising", "obj"), "fail"), "IDL:omg.org/CORBA/BAD_PARAM:1.0", 7);
  InProcessChannel::Record refused = Call(KeyFor("raising", "obj"), "refuse");
  EXPECT_EQ(refused.kind, ReplyKind::kUserException);
  EXPECT_EQ(refused.repository_id, "IDL:test/Refused:1.0");
  EXPECT_EQ(m_servant->_refcount_value(), refs);
  Unbind(poa.in(), "obj");
}

TEST_F(POADispatchTest, StandardOperationsAreAnsweredForEveryServant) {
  PS::POA_var poa = MakePOA("std", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY);
  Bind(poa.in(), "obj", m_servant);
  struct Case {
    const char* asked;
    bool is_a;
  };
  // An id the servant does not support is a normal reply holding false, not an exception. The
  // servant answers true for its own interface and also for CORBA::Object, the base of all
  // interfaces.
  constexpr Case kCases[] = {{kEchoId, true},
                             {"IDL:omg.org/CORBA/Object:1.0", true},
                             {"IDL:test/Other:1.0", false},
                             {"", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.asked);
    CDROutputStream args;
    args.WriteString(c.asked);
    InProcessChannel::Record record = CallWithBody(KeyFor("std", "obj"), "_is_a", args);
    ASSERT_EQ(record.kind, ReplyKind::kNoException);
    EXPECT_EQ(BoolOf(record), c.is_a);
  }
  // Nothing is written to this body, so _is_a finds no string to read and the request ends in a
  // marshalling error before any comparison is made.
  CDROutputStream truncated;
  EXPECT_EQ(CallWithBody(KeyFor("std", "obj"), "_is_a", truncated).minor, IOPStatus::kMarshal);
  InProcessChannel::Record exists = Call(KeyFor("std", "obj"), "_non_existent");
  ASSERT_EQ(exists.kind, ReplyKind::kNoException);
  EXPECT_FALSE(BoolOf(exists));
  InProcessChannel::Record intf = Call(KeyFor("std", "obj"), "_interface");
  ASSERT_EQ(intf.kind, ReplyKind::kNoException);
  // The body has to be read with the byte order, version and alignment offset of the reply it came
  // from. CDR aligns values from the start of the message, so a reader that counted from the start
  // of the body could skip the wrong padding.
  CDRInputStream in(intf.body.data(), intf.body.size(), intf.order, intf.version,
                    intf.body_alignment_offset);
  ErrorInfo err;
  IOPRef<IOR> nil(IOR::Read(in, err));
  // A nil reference on the wire is still an IOR, only one without profiles. The pointer must
  // therefore be set while the profile count is 0.
  ASSERT_TRUE(nil) << err.GetStatus();
  EXPECT_EQ(nil->GetProfileCount(), 0u);
  EXPECT_EQ(m_servant->m_calls.load(), 0);  // none reached the servant's upcall
  Unbind(poa.in(), "obj");
}

TEST_F(POADispatchTest, TheCurrentNamesTheRequestInsideAndIsRestoredAfter) {
  PS::POA_var poa = MakePOA("cur", PS::RETAIN, PS::USE_SERVANT_MANAGER);
  // Puts one id in the map before the manager is set, so one POA offers both roads: "mapped" is
  // found in the map and "made" has to be incarnated. Two separate servants keep what each request
  // saw apart.
  Bind(poa.in(), "mapped", m_servant);
  auto* activator = new ScriptedActivator;
  auto* incarnated = new EchoServant;
  incarnated->m_orb = m_orb.in();
  activator->m_incarnate = [&](const PS::ObjectId&, PS::POA*) { return incarnated; };
  Impl(poa.in())->GetImplDescriptor()->SetServantManager(activator);

  // Through the map the application id of the key wins.
  ASSERT_EQ(Call(KeyFor("cur", "mapped", "app-id"), "current").kind, ReplyKind::kNoException);
  EXPECT_EQ(m_servant->m_seen_id, "app-id");
  EXPECT_EQ(m_servant->m_seen_poa, poa.in());
  EXPECT_EQ(m_servant->m_seen_number, m_servant->KAJ__id());
  // Through a servant manager the key's own id is both ids.
  ASSERT_EQ(Call(KeyFor("cur", "made", "app-id"), "current").kind, ReplyKind::kNoException);
  EXPECT_EQ(incarnated->m_seen_id, "made");
  EXPECT_EQ(incarnated->m_seen_number, incarnated->KAJ__id());

  // A nested dispatch inside an upcall sees its own values and the outer
  // ones afterwards.
  std::string outer_after;
  // The inner request goes to the other servant, so it cannot overwrite what m_servant recorded.
  // RecordCurrent then reads the Current again, still inside the outer upcall. The earlier request
  // left "app-id" in m_seen_id, so a stale value could not pass for "mapped".
  m_servant->m_hook = [&](ServerRequestImpl*) {
    InProcessChannel::Record inner = Call(KeyFor("cur", "made"), "current");
    EXPECT_EQ(inner.kind, ReplyKind::kNoException);
    m_servant->RecordCurrent();
    outer_after = m_servant->m_seen_id;
  };
  ASSERT_EQ(Call(KeyFor("cur", "mapped"), "hook").kind, ReplyKind::kNoException);
  EXPECT_EQ(outer_after, "mapped");
  // Outside any request the record is back to nothing.
  CORBA::Object_var object = m_orb->resolve_initial_references("POACurrent");
  PS::Current_var current = PS::Current::_narrow(object.in());
  EXPECT_THROW(current->get_POA(), PS::Current::NoContext);
  EXPECT_EQ(POACurrentImpl::narrow(current.in())->GetId(), 0u);
  Unbind(poa.in(), "mapped");
  poa->destroy(0, 0);
  incarnated->_remove_ref();
  CORBA::release(activator);
}

TEST_F(POADispatchTest, ACurrentRecordThatCannotBeMadeIsAStatusNotAThrow) {
  PS::POA_var poa = MakePOA("norecord", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY);
  Bind(poa.in(), "obj", m_servant);
  // A new thread is needed because the record belongs to a thread and, once made, is kept for
  // later requests. On the main thread one might exist already and the forced failure would never
  // be met.
  std::thread fresh([&] {
    // A thread without a record whose first creation fails.
    POACurrentImpl::FailRecordCreationsForTest(1);
    InProcessChannel::Record record = Call(KeyFor("norecord", "obj"), "add", 1);
    EXPECT_EQ(record.kind, ReplyKind::kSystemException);
    EXPECT_EQ(record.repository_id, "IDL:omg.org/CORBA/NO_MEMORY:1.0");
    POACurrentImpl::FailRecordCreationsForTest(0);
    // The next request on the same thread is served.
    InProcessChannel::Record again = Call(KeyFor("norecord", "obj"), "add", 1);
    EXPECT_EQ(again.kind, ReplyKind::kNoException);
  });
  fresh.join();
  // Two requests were sent but only one counts: the first failed before the upcall, so the servant
  // never saw it.
  EXPECT_EQ(m_servant->m_calls.load(), 1);
  Unbind(poa.in(), "obj");
}

// What the servant manager does, and what the client then receives.
enum class Manager { kSystem, kUser, kForwardNil, kForwardRef, kNilServant };

TEST_F(POADispatchTest, ServantManagerFaultsEndInTheirAnswers) {
  struct Case {
    const char* name;
    Manager does;
    ReplyKind kind;
    const char* exception;  // null: not checked
  };
  constexpr Case kCases[] = {
      {"system", Manager::kSystem, ReplyKind::kSystemException, "IDL:omg.org/CORBA/NO_RESOURCES:1.0"},
      {"user", Manager::kUser, ReplyKind::kUserException, "IDL:test/Refused:1.0"},
      {"forward_nil", Manager::kForwardNil, ReplyKind::kSystemException,
       "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0"},
      {"forward_ref", Manager::kForwardRef, ReplyKind::kLocationForward, nullptr},
      {"nil_servant", Manager::kNilServant, ReplyKind::kSystemException, nullptr},
  };
  // A reference with an IOR record to forward to.
  ErrorInfo err;
  IOPRef<IOR> ior(new IOR);
  IOPRef<ObjRef> ref(ObjRef::FromIOR(Impl(m_orb.in()), ior.get(), err));
  ASSERT_TRUE(ref) << err.GetStatus();
  CORBA::Object_var target = CORBA::Object::KAJ__Create(ref.get());
  for (PS::ServantRetentionPolicyValue retention : {PS::RETAIN, PS::NON_RETAIN}) {
    for (const Case& c : kCases) {
      const std::string name = std::string(c.name) + (retention == PS::RETAIN ? "_a" : "_l");
      SCOPED_TRACE(name);
      PS::POA_var poa = MakePOA(name.c_str(), retention, PS::USE_SERVANT_MANAGER);
      auto act = [&]() -> PS::Servant {
        switch (c.does) {
          case Manager::kSystem: throw CORBA::NO_RESOURCES(1, CORBA::COMPLETED_NO);
          case Manager::kUser: throw TestUserException();
          case Manager::kForwardNil: throw PS::ForwardRequest(nullptr);
          case Manager::kForwardRef: throw PS::ForwardRequest(CORBA::Object::_duplicate(target.in()));
          case Manager::kNilServant: return nullptr;
        }
        return nullptr;
      };
      auto* activator = new ScriptedActivator;
      activator->m_incarnate = [&](const PS::ObjectId&, PS::POA*) { return act(); };
      auto* locator = new ScriptedLocator;
      locator->m_preinvoke = [&](const PS::ObjectId&, PS::POA*, const char*) { return act(); };
      CORBA::Object* manager = retention == PS::RETAIN ? static_cast<CORBA::Object*>(activator)
                                                       : static_cast<CORBA::Object*>(locator);
      Impl(poa.in())->GetImplDescriptor()->SetServantManager(manager);
      InProcessChannel::Record record = Call(KeyFor(name.c_str(), "obj"), "add");
      EXPECT_EQ(record.kind, c.kind);
      if (c.exception != nullptr) {
        EXPECT_EQ(record.repository_id, c.exception);
      }
      if (c.does == Manager::kNilServant) {
        EXPECT_EQ(record.minor, IOPStatus::kServantNotActive);
      }
      if (c.does == Manager::kForwardRef) {
        EXPECT_EQ(record.forward, ior.get());
      }
      // A locator that gave no servant is not asked to take it back.
      EXPECT_EQ(locator->m_postinvokes.load(), 0);
      IOPRef<OID> oid(new OID("obj", 3, 1));
      EXPECT_FALSE(Impl(poa.in())->GetAdapter()->IsOIDActive(oid.get()));  // nothing registered
      poa->destroy(0, 0);
      CORBA::release(activator);
      CORBA::release(locator);
    }
  }
  EXPECT_EQ(m_servant->m_calls.load(), 0);
}

TEST_F(POADispatchTest, PostinvokeRunsAfterAFailedUpcallAndTheUpcallsExceptionWins) {
  PS::POA_var poa = MakePOA("post", PS::NON_RETAIN, PS::USE_SERVANT_MANAGER);
  auto* locator = new ScriptedLocator;
  locator->m_preinvoke = [&](const PS::ObjectId&, PS::POA*, const char*) { return m_servant; };
  locator->m_postinvoke_raises = true;
  Impl(poa.in())->GetImplDescriptor()->SetServantManager(locator);
  // Upcall and postinvoke both raise here. The client gets the upcall's BAD_PARAM with minor 7,
  // and postinvoke's NO_RESOURCES is dropped, though postinvoke has still run once.
  ExpectSystemException(Call(KeyFor("post", "obj"), "fail"), "IDL:omg.org/CORBA/BAD_PARAM:1.0", 7);
  EXPECT_EQ(locator->m_postinvokes.load(), 1);
  // After a good upcall postinvoke's own exception is the answer.
  EXPECT_EQ(Call(KeyFor("post", "obj"), "add").repository_id, "IDL:omg.org/CORBA/NO_RESOURCES:1.0");
  EXPECT_EQ(locator->m_postinvokes.load(), 2);
  EXPECT_EQ(m_servant->_refcount_value(), 1u);
  poa->destroy(0, 0);
  CORBA::release(locator);
}

TEST_F(POADispatchTest, ConcurrentIncarnationsRegisterOneServantAndEtherealizeTheLoser) {
  PS::POA_var poa = MakePOA("race", PS::RETAIN, PS::USE_SERVANT_MANAGER);
  auto* activator = new ScriptedActivator;
  std::atomic<int> inside{0};
  std::vector<EchoServant*> made(2, nullptr);
  activator->m_incarnate = [&](const PS::ObjectId&, PS::POA*) -> PS::Servant {
    // The counter hands each thread its own number, 0 or 1, which is also its slot in made, so the
    // two never write the same element. If incarnations were run one at a time, the first would
    // wait out its five seconds and go on, and the test would not hang.
    const int me = inside.fetch_add(1);
    // Both threads incarnate before either registers (bounded wait).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    made[me] = new EchoServant;
    return made[me];
  };
  std::atomic<int> etherealized{0};
  // A plain pointer is enough, since it is written in the one etherealize call that is expected
  // and read only after both threads are joined.
  PS::Servant loser = nullptr;
  activator->m_etherealize = [&](const PS::ObjectId&, PS::POA*, PS::Servant s, CORBA::Boolean,
                                 CORBA::Boolean remaining) {
    etherealized.fetch_add(1);
    loser = s;
    EXPECT_EQ(remaining, 0);
  };
  Impl(poa.in())->GetImplDescriptor()->SetServantManager(activator);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      InProcessChannel::Record r = Call(KeyFor("race", "one"), "add", t);
      EXPECT_EQ(r.kind, ReplyKind::kNoException);
      // Thread 0 must get 1 and thread 1 must get 2, so replies that were swapped between the
      // threads would not be counted.
      if (r.kind == ReplyKind::kNoException && LongOf(r) == t + 1) answered.fetch_add(1);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(activator->m_incarnations.load(), 2);
  // Has to stop the test on failure: without an etherealized servant loser stays null, and the
  // lines below call through it.
  ASSERT_EQ(etherealized.load(), 1);
  // The winner served both requests; it alone is in the map.
  EchoServant* winner = loser == made[0] ? made[1] : made[0];
  EXPECT_EQ(winner->m_calls.load(), 2);
  EXPECT_EQ(static_cast<EchoServant*>(loser)->m_calls.load(), 0);
  ErrorInfo err;
  IOPRef<OID> oid(new OID("one", 3, 1));
  EXPECT_EQ(Impl(poa.in())->GetAdapter()->FindServantForOID(oid.get(), err), winner);
  poa->destroy(0, 0);
  made[0]->_remove_ref();
  made[1]->_remove_ref();
  CORBA::release(activator);
}

// The activator hands out the same servant each time, so a new incarnation shows in the counts and
// not in the pointer. The start values of -1 tell a callback that never ran from one that saw 0.
TEST_F(POADispatchTest, ADeactivationInsideTheObjectsUpcallEndsItAfterThatUpcall) {
  PS::POA_var poa = MakePOA("selfend", PS::RETAIN, PS::USE_SERVANT_MANAGER);
  auto* activator = new ScriptedActivator;
  auto* servant = new EchoServant;
  activator->m_incarnate = [&](const PS::ObjectId&, PS::POA*) { return servant; };
  int running_at_end = -1;
  activator->m_etherealize = [&](const PS::ObjectId&, PS::POA*, PS::Servant, CORBA::Boolean cleanup,
                                 CORBA::Boolean) {
    // Reads how many upcalls are running at the moment of etherealization. A 0 shows that the
    // "hook" upcall had already left the servant when its end was announced.
    running_at_end = servant->m_running.load();
    EXPECT_EQ(cleanup, 0);
  };
  poa->set_servant_manager(activator);
  int etherealized_inside = -1;
  servant->m_hook = [&](ServerRequestImpl*) {
    poa->deactivate_object(IdOf("self"));
    etherealized_inside = activator->m_etherealizations.load();
    // Gone from the map at once: a second deactivation finds nothing.
    EXPECT_THROW(poa->deactivate_object(IdOf("self")), PS::POA::ObjectNotActive);
  };
  ASSERT_EQ(Call(KeyFor("selfend", "self"), "hook").kind, ReplyKind::kNoException);
  EXPECT_EQ(etherealized_inside, 0);  // held up by the upcall it was made from
  EXPECT_EQ(activator->m_etherealizations.load(), 1);
  EXPECT_EQ(running_at_end, 0);
  // The next request incarnates again.
  ASSERT_EQ(Call(KeyFor("selfend", "self"), "add", 1).kind, ReplyKind::kNoException);
  EXPECT_EQ(activator->m_incarnations.load(), 2);
  // With no upcall running there is nothing to wait for, so the servant is etherealized before
  // deactivate_object returns and the count is 2 at once.
  poa->deactivate_object(IdOf("self"));
  EXPECT_EQ(activator->m_etherealizations.load(), 2);
  poa->destroy(0, 0);
  servant->_remove_ref();
  CORBA::release(activator);
}

TEST_F(POADispatchTest, SingleThreadPOAsSerialiseUpcallsAndLetTheirOwnThreadBackIn) {
  PS::POA_var poa = MakePOA("stm", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY, PS::SINGLE_THREAD_MODEL);
  Bind(poa.in(), "obj", m_servant);
  // A nested request to the same POA from inside an upcall does not wait
  // for the upcall it is made from.
  std::int32_t nested = 0;
  // This runs on four threads yet writes nested without a lock. That holds only because the POA
  // lets one thread in at a time. The nested "add" of 9 gives 10 each time.
  m_servant->m_hook = [&](ServerRequestImpl*) {
    nested = LongOf(Call(KeyFor("stm", "obj"), "add", 9));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // widen the window for overlap
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Call(KeyFor("stm", "obj"), "hook").kind, ReplyKind::kNoException);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(nested, 10);
  // The nested upcall overlaps its outer one on the same thread (2), never
  // another thread's.
  EXPECT_EQ(m_servant->m_peak.load(), 2);
  // Four threads send ten requests each, and each "hook" makes one nested "add": 4 * 10 * 2 = 80
  // upcalls.
  EXPECT_EQ(m_servant->m_calls.load(), 80);
  Unbind(poa.in(), "obj");
}

TEST_F(POADispatchTest, WaitingDestroyAndDeactivateAreRefusedInsideAnUpcall) {
  PS::POA_var poa = MakePOA("inside", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY);
  PS::POA_var other = MakePOA("other", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY);
  Bind(poa.in(), "obj", m_servant);
  int refused = 0;
  // Both calls ask to wait until running requests are done, and one of those is the upcall they
  // are made from, so waiting could never end. Each has its own try block, so the first refusal
  // does not keep the second from being checked.
  m_servant->m_hook = [&](ServerRequestImpl*) {
    try {
      poa->destroy(0, 1);
    } catch (const CORBA::BAD_INV_ORDER&) {
      ++refused;
    }
    try {
      m_root_manager->deactivate(0, 1);
    } catch (const CORBA::BAD_INV_ORDER&) {
      ++refused;
    }
    // Not waiting, or another POA: allowed.
    other->destroy(0, 1);
  };
  ASSERT_EQ(Call(KeyFor("inside", "obj"), "hook").kind, ReplyKind::kNoException);
  EXPECT_EQ(refused, 2);
  // A refused call must change nothing: the POA is still there and the manager still active, while
  // the POA "other", which had no upcall running, is really gone.
  EXPECT_FALSE(Impl(poa.in())->IsDestroyed());
  EXPECT_TRUE(Impl(other.in())->IsDestroyed());
  EXPECT_EQ(m_root_manager->get_state(), PS::POAManager::ACTIVE);
  // Outside the upcall the same calls go through.
  Unbind(poa.in(), "obj");
  poa->destroy(0, 1);
  EXPECT_TRUE(Impl(poa.in())->IsDestroyed());
}

// Destroying a POA waits for the upcalls of its whole subtree: from inside
// an upcall of the POA or of any descendant (also further out on this
// thread's stack of upcalls) a waiting destroy would wait for itself. It is
// refused, as for the POA's own upcall, and the tree is left as it was.
TEST_F(POADispatchTest, AWaitingDestroyAboveAnUpcallOfThisThreadIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    const char* target;  // "root", "parent", "child" (the upcall's POA) or "sibling"
    bool from_nested_upcall;  // the child's upcall calls into another POA, which destroys
    bool refused;
  };
  constexpr Case kCases[] = {
      {"own", "child", false, true},
      {"parent", "parent", false, true},
      {"parent_from_nested", "parent", true, true},
      {"own_from_nested", "child", true, true},
      {"sibling", "sibling", false, false},
      {"root", "root", false, true},
      {"root_from_nested", "root", true, true},
  };
  auto* outer = new EchoServant;  // the child's servant; m_servant serves "other"
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string parent_name = std::string("p_") + c.name;
    const std::string child_path = parent_name + "\\c";
    PS::POA_var parent = MakePOA(parent_name.c_str(), PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY);
    PS::POA_var child = MakePOA("c", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY,
                                PS::ORB_CTRL_MODEL, parent.in());
    PS::POA_var sibling = MakePOA("s", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY,
                                  PS::ORB_CTRL_MODEL, parent.in());
    PS::POA_var other = MakePOA((std::string("other_") + c.name).c_str(), PS::RETAIN,
                                PS::USE_ACTIVE_OBJECT_MAP_ONLY);
    Bind(child.in(), "obj", outer);
    Bind(other.in(), "obj", m_servant);
    const std::string target_name = c.target;
    PS::POA* target = target_name == "root"     ? m_root.in()
                      : target_name == "parent" ? parent.in()
                      : target_name == "child"  ? child.in()
                                                : sibling.in();
    bool raised = false;
    CORBA::ULong minor = 0;
    auto attempt = [&](ServerRequestImpl*) {
      try {
        target->destroy(0, 1);
      } catch (const CORBA::BAD_INV_ORDER& e) {
        raised = true;
        minor = e.minor();
      }
    };
    const std::string other_name = std::string("other_") + c.name;
    m_servant->m_hook = attempt;
    outer->m_hook = c.from_nested_upcall
                        ? std::function<void(ServerRequestImpl*)>([&](ServerRequestImpl*) {
                            EXPECT_EQ(Call(KeyFor(other_name.c_str(), "obj"), "hook").kind,
                                      ReplyKind::kNoException);
                          })
                        : std::function<void(ServerRequestImpl*)>(attempt);
    ASSERT_EQ(Call(KeyFor(child_path.c_str(), "obj"), "hook").kind, ReplyKind::kNoException);
    EXPECT_EQ(raised, c.refused);
    if (c.refused) {
      EXPECT_EQ(minor, IOPStatus::kBadInvOrder);  // the own upcall's refusal
      for (PS::POA* poa : {m_root.in(), parent.in(), child.in(), sibling.in(), other.in()}) {
        EXPECT_FALSE(Impl(poa)->IsDestroyed());
      }
      EXPECT_EQ(PS::POA_var(parent->find_POA("c", 0)).in(), child.in());
      EXPECT_EQ(LongOf(Call(KeyFor(child_path.c_str(), "obj"), "add", 1)), 2);
    } else {
      EXPECT_TRUE(Impl(sibling.in())->IsDestroyed());
      EXPECT_FALSE(Impl(child.in())->IsDestroyed());
    }
    outer->m_hook = nullptr;
    m_servant->m_hook = nullptr;
    Unbind(child.in(), "obj");
    Unbind(other.in(), "obj");
    parent->destroy(0, 1);
    other->destroy(0, 1);
  }
  outer->_remove_ref();
}

// A default servant that destroys its POA from its own upcall outlives the
// upcall (the upcall holds a reference of its own) and then goes with the
// POA's reference: released once, never touched after its end.
TEST_F(POADispatchTest, ADefaultServantDestroyingItsPOAInItsUpcallEndsAfterTheUpcall) {
  struct EndingServant : EchoServant {
    ~EndingServant() override { ++*m_ended; }
    int* m_ended = nullptr;
  };
  int ended = 0;
  auto* servant = new EndingServant;
  servant->m_ended = &ended;
  PS::POA_var poa = MakePOA("ending", PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT);
  poa->set_servant(servant);
  servant->_remove_ref();  // the POA's reference is the only one now
  int ended_inside = -1;
  servant->m_hook = [&](ServerRequestImpl*) {
    poa->destroy(0, 0);
    ended_inside = ended;
    servant->m_calls.fetch_add(1);  // the servant is still there
  };
  ASSERT_EQ(Call(KeyFor("ending", "any"), "hook").kind, ReplyKind::kNoException);
  EXPECT_EQ(ended_inside, 0);
  EXPECT_EQ(ended, 1);
}

}  // namespace
