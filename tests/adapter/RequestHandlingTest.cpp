// An adapter's request handling: queuing and its refusals, urgent requests,
// dispatch by adapter state with the answer each client sees, interceptors,
// discarding, withdrawal, the put-off destruction, and references that
// route requests back to their adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "RequestTestSupport.h"
#include "adapter/ImplDescriptor.h"
#include "orbcore/corba/CORBAObject.h"
#include "orbcore/corba/CORBAString.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjKeyDecoder.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/request/ServerInterceptor.h"
#include "orbcore/request/ServerInterceptorList.h"

namespace {

using request_test::KeyFor;
using request_test::RequestFixture;
using Record = InProcessChannel::Record;

// Adds no state to the shared fixture. Requests accepted at priority 0 wait in an adapter's queue
// until a test calls ProcessRequests itself, while priority 2 marks an urgent request that is
// dealt with inside AcceptRequest, so the tests control when a dispatch happens without a loop
// thread.
class RequestHandlingTest : public RequestFixture {};

// ---- queuing ----

TEST_F(RequestHandlingTest, QueueRequestRefusalsAndWhatTheClientSees) {
  // One row is tried twice, directly through QueueRequest and through the ORB. The status is what
  // QueueRequest reports and also the minor code the client must find in its exception, so one
  // field checks both paths.
  struct Case {
    const char* name;
    unsigned long state;
    std::uint32_t limit;
    int queued_before;
    unsigned long priority;
    std::uint32_t status;  // 0: accepted
    const char* exception;
  };
  // With limit 2 and two requests waiting, a third at priority 0 is refused but one at priority 2
  // goes through. With limit 0 a queue of 40 still takes more, since 0 switches the limit off
  // instead of closing the queue.
  const Case kCases[] = {
      {"inactive", ObjectAdapterImpl::kInactive, 0, 0, 0, IOPStatus::kAdapterInactive,
       CORBA::OBJ_ADAPTER::kRepositoryId},
      {"discarding", ObjectAdapterImpl::kDiscarding, 0, 0, 0, IOPStatus::kAdapterDiscarding,
       CORBA::TRANSIENT::kRepositoryId},
      {"limit reached", ObjectAdapterImpl::kHolding, 2, 2, 0, IOPStatus::kQueueFull,
       CORBA::TRANSIENT::kRepositoryId},
      {"limit not for urgent", ObjectAdapterImpl::kHolding, 2, 2, 2, 0, nullptr},
      {"limit 0 is none", ObjectAdapterImpl::kHolding, 0, 40, 0, 0, nullptr},
      {"holding queues", ObjectAdapterImpl::kHolding, 2, 0, 0, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IOPRef<ObjectAdapterImpl> a = Create("R");
    // The limit is static, shared by all adapters, so it is set per row and put back to 0 at the
    // row's end.
    ObjectAdapterImpl::s_max_queued_requests = c.limit;
    // The queue is filled before the row's state is set and only up to the limit, so these
    // requests are accepted and the next one is the first that can be refused.
    for (int i = 0; i < c.queued_before; ++i) {
      m_orb.Get()->AcceptRequest(Make("op", nullptr, KeyFor("\\R")), 0);
    }
    ASSERT_EQ(a->GetQueuedCount(), static_cast<std::uint32_t>(c.queued_before));
    a->SetState(c.state);
    // The adapter's own status...
    std::uint32_t direct_id = 0;
    // No key is given because this request is not routed: it goes straight to the adapter below.
    ServerRequestImpl* direct = Make("op", &direct_id);
    ErrorInfo err;
    a->QueueRequest(direct, c.priority, err);
    EXPECT_EQ(err.GetStatus(), c.status);
    // A refused request stays with the caller. QueueRequest only reports the status, so the test
    // has to answer the request itself or it would never end. The second ErrorInfo keeps the
    // reply's outcome apart from the refusal.
    if (err.IsSet()) {
      ErrorInfo ignored;
      direct->ReplyWithStatus(err.GetStatus(), ignored);
    }
    // ...and the answer through the ORB core's request path.
    std::uint32_t id = 0;
    // This is the second request of the row, so the limit must leave room for both: in "holding
    // queues" the direct one takes the first of two places and this one the second.
    m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor("\\R")), c.priority);
    InProcessChannel::Record record;
    if (c.status != 0) {
      record = Answer(id);
      EXPECT_EQ(record.kind, ReplyKind::kSystemException);
      EXPECT_EQ(record.repository_id, c.exception);
      EXPECT_EQ(record.minor, c.status);
      // Refused before any dispatch, so the client may be told for certain that the operation did
      // not run.
      EXPECT_EQ(record.completed, CORBA::COMPLETED_NO);
    } else if (c.priority == 2) {
      // Urgent: dispatched on this thread before AcceptRequest returned.
      EXPECT_TRUE(m_channel->TakeReply(id, record));
      EXPECT_EQ(record.kind, ReplyKind::kNoException);
    } else {
      EXPECT_FALSE(m_channel->TakeReply(id, record)) << "queued, not answered yet";
    }
    // Left in place, the limit would carry over into the next row. Requests still queued through
    // the ORB hold their adapter, so they are answered below before the last reference is dropped.
    ObjectAdapterImpl::s_max_queued_requests = 0;
    a->SetState(ObjectAdapterImpl::kHolding);
    a->DiscardRequests(true, err);  // answers what is left
    a.reset();
  }
  ExpectAllEnded();
}

// Misuse by a direct caller comes back in the ErrorInfo, while a request that cannot be routed is
// answered to its client, since AcceptRequest has no ErrorInfo to report through.
TEST_F(RequestHandlingTest, NullRequestsAndUnroutableKeys) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  ErrorInfo err;
  a->QueueRequest(nullptr, 0, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  // Cleared between calls, so that the next check sees the status of its own call and not the one
  // left from before.
  err.Clear();
  a->RemoveRequest(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  a->InvokeRequest(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  m_orb.Get()->AcceptRequest(nullptr, 0);  // nothing to answer, nothing breaks

  struct Case {
    const char* name;
    // A raw pointer let go by its owner; the loop hands each key to exactly one request.
    ObjKey* key;
    const char* exception;
  };
  // A missing key is a bad parameter, but a key that leads to no adapter means the object does not
  // exist. Types 0 and 8 sit just outside the valid range of 1 to 7 on either side, and both name
  // the existing adapter R, so it is the type alone that gets them refused.
  const Case kCases[] = {
      {"no key", nullptr, CORBA::BAD_PARAM::kRepositoryId},
      {"unknown adapter", KeyFor("\\Nobody"), CORBA::OBJECT_NOT_EXIST::kRepositoryId},
      // Key types other than 1 to 7 do not exist; the adapter id names "R".
      {"key type 0", adapter_test::MakeKey(0, "\\R").release(),
       CORBA::OBJECT_NOT_EXIST::kRepositoryId},
      {"key type 8", adapter_test::MakeKey(8, "\\R").release(),
       CORBA::OBJECT_NOT_EXIST::kRepositoryId},
      {"key type 255", adapter_test::MakeKey(255, "\\R").release(),
       CORBA::OBJECT_NOT_EXIST::kRepositoryId},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint32_t id = 0;
    m_orb.Get()->AcceptRequest(Make("op", &id, c.key), 0);
    Record record = Answer(id);
    EXPECT_EQ(record.kind, ReplyKind::kSystemException);
    EXPECT_EQ(record.repository_id, c.exception);
  }
  // R is named by three of the keys, yet its queue stays empty: a wrong key type is turned away
  // before the adapter gets the request.
  EXPECT_EQ(a->GetQueuedCount(), 0u);
  ExpectAllEnded();
}

// The urgent request does not join the queue at its front: it is dispatched by the caller's thread
// before AcceptRequest returns, and the requests already waiting stay where they are.
TEST_F(RequestHandlingTest, AnUrgentRequestOvertakesTheQueueOnTheQueuingThread) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  for (int i = 0; i < 3; ++i) m_orb.Get()->AcceptRequest(Make("ordinary", nullptr, KeyFor("\\R")), 0);
  std::uint32_t id = 0;
  m_orb.Get()->AcceptRequest(Make("urgent", &id, KeyFor("\\R")), 2);
  // A single entry shows that the urgent dispatch did not serve any of the three older requests
  // along the way.
  EXPECT_EQ(m_processor->Operations(), std::vector<std::string>{"urgent"});
  EXPECT_EQ(m_processor->Threads().at(0), std::this_thread::get_id());
  EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
  EXPECT_EQ(a->GetQueuedCount(), 3u);
  ErrorInfo err;
  // A pass takes one request from the adapter's own queue, so three waiting requests need three
  // calls. Together with the urgent one that makes the four processed below.
  for (int i = 0; i < 3; ++i) a->ProcessRequests(0, false, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(m_processor->m_processed.load(), 4);
  ExpectAllEnded();
}

// The upcall, or the put-off destruction after it, drops the owner's
// reference; once answered the request holds the adapter no longer either.
TEST_F(RequestHandlingTest, AnUrgentRequestOutlivesTheLastOtherReferenceToItsAdapter) {
  // The two rounds release the test's reference at different moments: inside the upcall, or in the
  // destruction that follows it. In both, the request's own hold must keep the adapter alive until
  // AcceptRequest has finished with it.
  for (const bool put_off : {false, true}) {
    SCOPED_TRACE(put_off ? "the put-off destruction releases it" : "the upcall releases it");
    IOPRef<ObjectAdapterImpl> a = Create("R");
    // The hooks capture the reference itself, not a copy, so that resetting it really gives up the
    // owner's hold in the middle of the dispatch.
    m_processor->m_on_request = [&](ServerRequestImpl*, ErrorInfo&) {
      if (!put_off) a.reset();
    };
    m_processor->m_on_destroy = [&](ErrorInfo&) { a.reset(); };
    if (put_off) a->SetDestroyPending(true);
    // The processor's counters run on through both rounds, so the check below compares the
    // difference: 1 with a put-off destruction, 0 without.
    const int destroyed = m_processor->m_destroyed.load();
    std::uint32_t id = 0;
    m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor("\\R")), 2);
    EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
    EXPECT_EQ(m_processor->m_destroyed.load() - destroyed, put_off ? 1 : 0);
    // Proves that the hook did release the reference, without which the round would have tested
    // nothing.
    EXPECT_FALSE(a);
  }
  ExpectAllEnded();
}

// ---- dispatch by state ----

TEST_F(RequestHandlingTest, DispatchByStateAnswersEveryRequestAndLeavesTheLoopClear) {
  // The processor refuses as the POA does: 99522 unless its adapter is active.
  ObjectAdapterImpl* current = nullptr;
  m_processor->m_on_request = [&](ServerRequestImpl*, ErrorInfo& err) {
    if (current->GetState() != ObjectAdapterImpl::kActive) {
      err.SetIOPErrorFromStatus(IOPStatus::kAdapterInactive);
    }
  };
  // The dispatched field tells whether the processor is reached at all. Inactive and discarding
  // adapters refuse before the upcall, while a holding one makes the upcall and lets the processor
  // refuse.
  struct Case {
    const char* name;
    unsigned long state;
    bool locate;
    bool dispatched;
    ReplyKind kind;
    const char* exception;  // null: none
    std::uint32_t minor;
  };
  // In the holding row the hook reports kAdapterInactive, yet the client must see TRANSIENT with
  // kAdapterHolding: the adapter turns the processor's refusal into one that fits its own state.
  // Locate requests get the same exception and minor code, but in a locate reply.
  const Case kCases[] = {
      {"active", ObjectAdapterImpl::kActive, false, true, ReplyKind::kNoException, nullptr, 0},
      {"holding", ObjectAdapterImpl::kHolding, false, true, ReplyKind::kSystemException,
       CORBA::TRANSIENT::kRepositoryId, IOPStatus::kAdapterHolding},
      {"inactive", ObjectAdapterImpl::kInactive, false, false, ReplyKind::kSystemException,
       CORBA::OBJ_ADAPTER::kRepositoryId, IOPStatus::kAdapterInactive},
      {"discarding", ObjectAdapterImpl::kDiscarding, false, false, ReplyKind::kSystemException,
       CORBA::TRANSIENT::kRepositoryId, IOPStatus::kAdapterDiscarding},
      {"locate active", ObjectAdapterImpl::kActive, true, true, ReplyKind::kLocateObjectHere,
       nullptr, 0},
      {"locate inactive", ObjectAdapterImpl::kInactive, true, false,
       ReplyKind::kLocateSystemException, CORBA::OBJ_ADAPTER::kRepositoryId,
       IOPStatus::kAdapterInactive},
      {"locate discarding", ObjectAdapterImpl::kDiscarding, true, false,
       ReplyKind::kLocateSystemException, CORBA::TRANSIENT::kRepositoryId,
       IOPStatus::kAdapterDiscarding},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IOPRef<ObjectAdapterImpl> a = Create("R");
    current = a.get();
    std::uint32_t id = 0;
    m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor("\\R"), c.locate), 0);
    a->SetState(c.state);  // after queuing: the refusal comes at dispatch
    // The count grows over the rows, so only its change during this one pass is compared.
    const int before = m_processor->m_processed.load();
    ErrorInfo loop;
    a->ProcessRequests(0, false, loop);
    EXPECT_FALSE(loop.IsSet()) << "a refusal is the request's, not the loop's: " << loop.GetStatus();
    EXPECT_EQ(m_processor->m_processed.load() - before, c.dispatched ? 1 : 0);
    Record record = Answer(id);
    EXPECT_EQ(record.kind, c.kind);
    if (c.exception != nullptr) {
      EXPECT_EQ(record.repository_id, c.exception);
      EXPECT_EQ(record.minor, c.minor);
      EXPECT_EQ(record.completed, CORBA::COMPLETED_NO);
    }
    EXPECT_EQ(a->GetQueuedCount(), 0u);
  }
  ExpectAllEnded();
}

// The same failure in the processor reaches the two kinds of request in different forms: an
// operation gets OBJECT_NOT_EXIST with the status as its minor code, a locate request simply
// learns that the object is unknown.
TEST_F(RequestHandlingTest, ADispatchStatusTravelsInTheAnswer) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  a->SetState(ObjectAdapterImpl::kActive);
  m_processor->m_on_request = [](ServerRequestImpl*, ErrorInfo& err) {
    err.SetIOPErrorFromStatus(IOPStatus::kObjectNotActive);
  };
  std::uint32_t op_id = 0;
  std::uint32_t locate_id = 0;
  m_orb.Get()->AcceptRequest(Make("op", &op_id, KeyFor("\\R")), 0);
  m_orb.Get()->AcceptRequest(Make("op", &locate_id, KeyFor("\\R"), true), 0);
  ErrorInfo err;
  // One call for each request, since a pass takes one from the adapter's queue.
  a->ProcessRequests(0, false, err);
  a->ProcessRequests(0, false, err);
  EXPECT_FALSE(err.IsSet());
  Record op = Answer(op_id);
  EXPECT_EQ(op.repository_id, CORBA::OBJECT_NOT_EXIST::kRepositoryId);
  EXPECT_EQ(op.minor, IOPStatus::kObjectNotActive);
  EXPECT_EQ(Answer(locate_id).kind, ReplyKind::kLocateUnknownObject);
  ExpectAllEnded();
}

TEST_F(RequestHandlingTest, AHoldingRefusalIsJudgedByTheStateTheRequestMet) {
  // The POA refuses with 99522 (completion MAYBE) while the upcall changes
  // the adapter's state: the state at dispatch decides the answer.
  struct Case {
    const char* name;
    unsigned long at_dispatch;
    unsigned long during;
    const char* exception;
    std::uint32_t minor;
    CORBA::CompletionStatus completed;
  };
  // In the first row the adapter is active by the time the answer is made, but the request met it
  // holding, so it is told kAdapterHolding and that nothing ran. In the second it was active at
  // dispatch, so the processor's own status and its MAYBE pass through unchanged.
  const Case kCases[] = {
      {"holding, then active", ObjectAdapterImpl::kHolding, ObjectAdapterImpl::kActive,
       CORBA::TRANSIENT::kRepositoryId, IOPStatus::kAdapterHolding, CORBA::COMPLETED_NO},
      {"active, then holding", ObjectAdapterImpl::kActive, ObjectAdapterImpl::kHolding,
       CORBA::OBJ_ADAPTER::kRepositoryId, IOPStatus::kAdapterInactive, CORBA::COMPLETED_MAYBE},
  };
  IOPRef<ObjectAdapterImpl> a = Create("R");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The state changes before the error is set, so when the upcall returns the adapter no longer
    // has the state in which the request was dispatched.
    m_processor->m_on_request = [&](ServerRequestImpl*, ErrorInfo& err) {
      a->SetState(c.during);
      err.SetIOPErrorFromStatus(IOPStatus::kAdapterInactive, CORBA::COMPLETED_MAYBE);
    };
    // Both rows share one adapter and the hook leaves its state changed, so the starting state is
    // set afresh each time.
    a->SetState(c.at_dispatch);
    std::uint32_t id = 0;
    m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor("\\R")), 0);
    ErrorInfo err;
    a->ProcessRequests(0, false, err);
    EXPECT_FALSE(err.IsSet());
    Record record = Answer(id);
    EXPECT_EQ(record.repository_id, c.exception);
    EXPECT_EQ(record.minor, c.minor);
    EXPECT_EQ(record.completed, c.completed);
  }
  ExpectAllEnded();
}

// A processor without its owner (a POA not made yet, or destroyed after the
// request met its adapter serving) reports 98426: the request did not run
// and is refused as the adapter's state now refuses. A 98426 while the
// adapter serves on unchanged is an internal failure and stays one.
TEST_F(RequestHandlingTest, AnOwnerlessProcessorIsRefusedByTheStateTheAdapterHasNow) {
  struct Case {
    const char* name;
    unsigned long at_dispatch;
    unsigned long during;
    bool locate;
    const char* exception;
    std::uint32_t minor;
    CORBA::CompletionStatus completed;
  };
  // The hook reports MAYBE in all rows. In the first four it becomes NO, because the request is
  // treated as not run and takes the status of the state the adapter has after the upcall. With
  // active before and after, no state explains the failure, so INTERNAL and MAYBE stay.
  const Case kCases[] = {
      {"holding (being made)", ObjectAdapterImpl::kHolding, ObjectAdapterImpl::kHolding, false,
       CORBA::TRANSIENT::kRepositoryId, IOPStatus::kAdapterHolding, CORBA::COMPLETED_NO},
      {"active, then discarding", ObjectAdapterImpl::kActive, ObjectAdapterImpl::kDiscarding,
       false, CORBA::TRANSIENT::kRepositoryId, IOPStatus::kAdapterDiscarding, CORBA::COMPLETED_NO},
      {"active, then inactive", ObjectAdapterImpl::kActive, ObjectAdapterImpl::kInactive, false,
       CORBA::OBJ_ADAPTER::kRepositoryId, IOPStatus::kAdapterInactive, CORBA::COMPLETED_NO},
      {"locate, active, then discarding", ObjectAdapterImpl::kActive,
       ObjectAdapterImpl::kDiscarding, true, CORBA::TRANSIENT::kRepositoryId,
       IOPStatus::kAdapterDiscarding, CORBA::COMPLETED_NO},
      {"active throughout", ObjectAdapterImpl::kActive, ObjectAdapterImpl::kActive, false,
       CORBA::INTERNAL::kRepositoryId, IOPStatus::kInternal, CORBA::COMPLETED_MAYBE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IOPRef<ObjectAdapterImpl> a = Create("R");
    // Unlike in the test before, the status is kInternal, and that makes the state after the
    // upcall decide: active at dispatch and discarding afterwards gives kAdapterDiscarding.
    m_processor->m_on_request = [&](ServerRequestImpl*, ErrorInfo& err) {
      a->SetState(c.during);
      err.SetIOPErrorFromStatus(IOPStatus::kInternal, CORBA::COMPLETED_MAYBE);
    };
    a->SetState(c.at_dispatch);
    std::uint32_t id = 0;
    m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor("\\R"), c.locate), 0);
    ErrorInfo err;
    a->ProcessRequests(0, false, err);
    EXPECT_FALSE(err.IsSet());
    Record record = Answer(id);
    EXPECT_EQ(record.kind, c.locate ? ReplyKind::kLocateSystemException
                                    : ReplyKind::kSystemException);
    EXPECT_EQ(record.repository_id, c.exception);
    EXPECT_EQ(record.minor, c.minor);
    EXPECT_EQ(record.completed, c.completed);
    EXPECT_EQ(a->GetQueuedCount(), 0u);
  }
  ExpectAllEnded();
}

// ---- interceptors ----

class CountingInterceptor : public ServerInterceptor {
 public:
  // The result is what the receive point returns: 1 lets the request go on to the processor, 0
  // stops it there.
  explicit CountingInterceptor(long result) : m_result(result) {}
  // The ErrorInfo is left untouched, so a stop is signalled by the return value alone.
  long ReceiveRequest(ServerRequestImpl&, CDRInputStream*, ErrorInfo&) override {
    ++m_receives;
    return m_result;
  }
  // Returns 1 whatever m_result holds, so a stopper stops requests at the receive point and does
  // not interfere with the answer.
  long SendResponse(ServerRequestImpl&, void*, const CORBA::Exception*, ErrorInfo&) override {
    ++m_sends;
    return 1;
  }
  std::atomic<int> m_receives{0};
  std::atomic<int> m_sends{0};
  long m_result;
};

TEST_F(RequestHandlingTest, InterceptorsRunByTheSwitchAndTheOperationName) {
  struct Case {
    unsigned char off;
    const char* operation;
    int app;
    int target;
  };
  // The two conditions are independent. The switch silences the application group whatever the
  // operation is called, and the target group runs only for a name that starts with an underscore.
  // With the switch off and "_op", app therefore counts 0 and target 1.
  constexpr Case kCases[] = {
      {0, "op", 1, 0},
      {0, "_op", 1, 1},
      {1, "op", 0, 0},
      {1, "_op", 0, 1},
  };
  IOPRef<ObjectAdapterImpl> a = Create("R");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.operation) + (c.off ? " switch off" : " switch on"));
    // New interceptors and a new list in each row, so the counts start at 0 and can be compared
    // directly.
    IOPRef<CountingInterceptor> app(new CountingInterceptor(1));
    IOPRef<CountingInterceptor> target(new CountingInterceptor(1));
    IOPRef<ServerInterceptorList> list(new ServerInterceptorList);
    ErrorInfo err;
    ASSERT_TRUE(list->Register(app.get(), ServerInterceptorList::Group::kApplication, err));
    ASSERT_TRUE(list->Register(target.get(), ServerInterceptorList::Group::kTarget, err));
    // The switch belongs to the ORB, not to the list that travels with the request, so each row
    // has to set it.
    m_orb.Get()->SetAppInterceptorsOff(c.off);
    std::uint32_t id = 0;
    m_orb.Get()->AcceptRequest(Make(c.operation, &id, KeyFor("\\R"), false, list.get()), 0);
    a->ProcessRequests(0, false, err);
    EXPECT_EQ(app->m_receives.load(), c.app);
    EXPECT_EQ(target->m_receives.load(), c.target);
    EXPECT_EQ(app->m_sends.load(), c.app) << "the send point follows the receive point";
    EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
  }
  ExpectAllEnded();
}

TEST_F(RequestHandlingTest, AStoppingInterceptorSkipsTheDispatchButNotTheAnswer) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  for (const char* operation : {"op", "_op"}) {
    SCOPED_TRACE(operation);
    IOPRef<CountingInterceptor> stopper(new CountingInterceptor(0));
    IOPRef<ServerInterceptorList> list(new ServerInterceptorList);
    ErrorInfo err;
    // The stopper must sit in a group that runs for this name. For "op" the target group is
    // skipped, so a stopper registered there would not be asked and the request would be
    // dispatched.
    const auto group = operation[0] == '_' ? ServerInterceptorList::Group::kTarget
                                           : ServerInterceptorList::Group::kApplication;
    ASSERT_TRUE(list->Register(stopper.get(), group, err));
    const int before = m_processor->m_processed.load();
    std::uint32_t id = 0;
    m_orb.Get()->AcceptRequest(Make(operation, &id, KeyFor("\\R"), false, list.get()), 0);
    a->ProcessRequests(0, false, err);
    // A stop concerns the one request and is reported in its answer; the pass itself counts as
    // successful.
    EXPECT_FALSE(err.IsSet());
    EXPECT_EQ(m_processor->m_processed.load(), before);
    Record record = Answer(id);
    EXPECT_EQ(record.kind, ReplyKind::kSystemException) << "never a normal reply";
    EXPECT_EQ(record.minor, IOPStatus::kInterceptorStopped);
  }
  ExpectAllEnded();
}

// ---- discarding, withdrawal ----

TEST_F(RequestHandlingTest, DiscardRequestsAnswersEveryQueuedRequest) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  ErrorInfo err;
  a->SetState(ObjectAdapterImpl::kInactive);
  a->DiscardRequests(false, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterInactive);
  EXPECT_EQ(a->GetState(), ObjectAdapterImpl::kInactive);
  err.Clear();
  a->DiscardRequests(true, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(a->GetState(), ObjectAdapterImpl::kDiscarding);

  // A discarding adapter would refuse the requests below, so it has to hold again before they can
  // be queued.
  a->SetState(ObjectAdapterImpl::kHolding);
  std::vector<std::uint32_t> ordinary(20);
  for (std::uint32_t& id : ordinary) m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor("\\R")), 0);
  std::uint32_t locate_id = 0;
  m_orb.Get()->AcceptRequest(Make("op", &locate_id, KeyFor("\\R"), true), 0);
  a->DiscardRequests(false, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(a->GetState(), ObjectAdapterImpl::kDiscarding);
  EXPECT_EQ(a->GetQueuedCount(), 0u);
  // Discarding answers the requests without passing them to the processor.
  EXPECT_EQ(m_processor->m_processed.load(), 0);
  for (std::uint32_t id : ordinary) {
    Record record = Answer(id);
    EXPECT_EQ(record.kind, ReplyKind::kSystemException);
    EXPECT_EQ(record.repository_id, CORBA::TRANSIENT::kRepositoryId);
    EXPECT_EQ(record.minor, IOPStatus::kRequestDiscarded);
  }
  Record locate = Answer(locate_id);
  EXPECT_EQ(locate.kind, ReplyKind::kLocateSystemException);
  // A discarded locate request gets an exception and no forward reference, so the client is not
  // sent elsewhere.
  EXPECT_EQ(locate.forward, nullptr);
  EXPECT_EQ(locate.minor, IOPStatus::kRequestDiscarded);
  ExpectAllEnded();
}

// RemoveRequest only takes a request out of the queue or marks it. It does not end the request, so
// in the queued case somebody still has to call Withdraw, while in the dispatch case the pass ends
// it when the upcall returns.
TEST_F(RequestHandlingTest, RemoveRequestWithdrawsBeforeDispatchOrMarksDuringIt) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  ErrorInfo err;
  // Queued: out of the queue, state 0; the ORB core's Withdraw ends it.
  std::uint32_t queued_id = 0;
  ServerRequestImpl* queued = Make("op", &queued_id, KeyFor("\\R"));
  // A reference of the test's own, so that the request can still be examined after the queue has
  // let go of it.
  IOPRef<ServerRequestImpl> mine = IOPRef<ServerRequestImpl>::Share(queued);
  m_orb.Get()->AcceptRequest(queued, 0);
  a->RemoveRequest(queued, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(queued->GetState(), ServerRequestImpl::kWithdrawnWhileQueued);
  EXPECT_EQ(a->GetQueuedCount(), 0u);
  queued->Withdraw();
  // The request has ended and left a record, but nothing was sent to the client.
  Record withdrawn = Answer(queued_id);
  EXPECT_EQ(withdrawn.end, RequestEnd::kWithdrawn);
  EXPECT_FALSE(withdrawn.sent);
  // Kept any longer, this reference would hold the request alive past its end.
  mine.reset();

  // Never queued: nothing happens, nothing is reported.
  std::uint32_t loose_id = 0;
  ServerRequestImpl* loose = Make("op", &loose_id);
  a->RemoveRequest(loose, err);
  EXPECT_FALSE(err.IsSet());
  // The state stays as it was, so a request the adapter does not have queued or in dispatch is not
  // marked as withdrawn by mistake.
  EXPECT_EQ(loose->GetState(), ServerRequestImpl::kAccepted);
  loose->Withdraw();
  (void)Answer(loose_id);

  // In dispatch (marked when taken off): state 1, and the answer sends nothing.
  m_processor->m_on_request = [&](ServerRequestImpl* request, ErrorInfo&) {
    // This runs inside the upcall, on the thread that is serving the request, so RemoveRequest is
    // called back into the adapter while its own pass is still under way.
    EXPECT_EQ(request->GetState(), ServerRequestImpl::kInDispatch);
    // A separate ErrorInfo, because an error set in the hook's own would count as the result of
    // the upcall.
    ErrorInfo remove;
    a->RemoveRequest(request, remove);
    EXPECT_FALSE(remove.IsSet());
    EXPECT_EQ(request->GetState(), ServerRequestImpl::kWithdrawnWhileDispatching);
  };
  std::uint32_t dispatched_id = 0;
  m_orb.Get()->AcceptRequest(Make("op", &dispatched_id, KeyFor("\\R")), 0);
  a->ProcessRequests(0, false, err);
  Record marked = Answer(dispatched_id);
  EXPECT_EQ(marked.end, RequestEnd::kWithdrawn);
  EXPECT_FALSE(marked.sent);
  ExpectAllEnded();
}

TEST_F(RequestHandlingTest, AnInactiveAdapterDispatchesNothingAnswersWhatIsLeftAndServesItsChildren) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  IOPRef<ObjectAdapterImpl> child = Create("C", a.get());
  std::uint32_t child_id = 0;
  // Goes into the child's queue. The parent's own queue stays empty, so the first pass has nothing
  // to refuse there and goes on to the child.
  m_orb.Get()->AcceptRequest(Make("child", &child_id, KeyFor("\\R\\C")), 0);
  a->SetState(ObjectAdapterImpl::kInactive);
  ErrorInfo err;
  // Empty queue, no lock held by the caller: nothing taken, no lock.
  a->ProcessRequests(0, false, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(m_processor->Operations(), std::vector<std::string>{"child"}) << "an active child still serves";
  EXPECT_EQ(Answer(child_id).kind, ReplyKind::kNoException);

  // Queued before the state changed, then handed the lock: the lock is
  // released and the requests get their refusal.
  a->SetState(ObjectAdapterImpl::kHolding);
  std::vector<std::uint32_t> ids(3);
  // These are queued while the adapter still holds; after the switch to inactive it would refuse
  // them on arrival and leave none to be answered by the pass.
  for (std::uint32_t& id : ids) m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor("\\R")), 0);
  a->SetState(ObjectAdapterImpl::kInactive);
  EXPECT_TRUE(a->HasPendingRequests(err)) << "queued requests are still owed an answer";
  std::uint32_t urgent_id = 0;
  // An urgent request to an inactive adapter is refused with the same status as an ordinary one;
  // its priority does not get it dispatched.
  m_orb.Get()->AcceptRequest(Make("op", &urgent_id, KeyFor("\\R")), 2);
  EXPECT_EQ(Answer(urgent_id).minor, IOPStatus::kAdapterInactive);
  ServerRequestImpl* direct = Make("op", nullptr);
  a->QueueRequest(direct, 0, err);  // refused: the adapter is inactive
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterInactive);
  err.Clear();
  // QueueRequest did not take the request, so it is still the test's to end.
  direct->Withdraw();
  // Asked from a second thread because a lock left held by this one would make it hang there,
  // whereas a re-entrant lock would let the same thread through and hide the mistake.
  std::thread([&] { EXPECT_EQ(a->GetChildCountForTest(), 1u); }).join();  // lock free
  // One pass answers all three. Refusing empties the whole queue, unlike dispatching, which takes
  // one request at a time.
  a->ProcessRequests(0, false, err);
  EXPECT_FALSE(err.IsSet());
  for (std::uint32_t id : ids) {
    Record record = Answer(id);
    EXPECT_EQ(record.repository_id, CORBA::OBJ_ADAPTER::kRepositoryId);
    EXPECT_EQ(record.minor, IOPStatus::kAdapterInactive);
  }
  // The one is the child's request from the first pass; none of the refusals reached the
  // processor.
  EXPECT_EQ(m_processor->m_processed.load(), 1);
  ExpectAllEnded();
}

TEST_F(RequestHandlingTest, HasPendingRequestsByStateAndChildren) {
  struct Case {
    const char* name;
    unsigned long parent_state;
    bool parent_queued;
    bool child_queued;
    bool pending;
  };
  // In "inactive, child queued" the parent has nothing of its own and dispatches nothing, but
  // still reports pending. If a stopped parent answered for itself alone, the loop would not come
  // and the child's request would wait for ever.
  constexpr Case kCases[] = {
      {"empty", ObjectAdapterImpl::kActive, false, false, false},
      {"active queued", ObjectAdapterImpl::kActive, true, false, true},
      {"holding queued", ObjectAdapterImpl::kHolding, true, false, true},
      {"child queued", ObjectAdapterImpl::kHolding, false, true, true},
      // Refusals are owed to what is queued in an adapter that stopped.
      {"discarding queued", ObjectAdapterImpl::kDiscarding, true, false, true},
      {"inactive queued", ObjectAdapterImpl::kInactive, true, false, true},
      // A stopped parent's active child still serves (the loop must come).
      {"inactive, child queued", ObjectAdapterImpl::kInactive, false, true, true},
      {"discarding, child queued", ObjectAdapterImpl::kDiscarding, false, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IOPRef<ObjectAdapterImpl> a = Create("R");
    IOPRef<ObjectAdapterImpl> child = Create("C", a.get());
    // Queued before the state is set, since a stopped adapter accepts no new requests.
    if (c.parent_queued) m_orb.Get()->AcceptRequest(Make("op", nullptr, KeyFor("\\R")), 0);
    if (c.child_queued) m_orb.Get()->AcceptRequest(Make("op", nullptr, KeyFor("\\R\\C")), 0);
    a->SetState(c.parent_state);
    ErrorInfo err;
    EXPECT_EQ(a->HasPendingRequests(err), c.pending);
    // The manager must agree with the adapter, because it is the manager that the request loop
    // asks.
    EXPECT_EQ(m_manager->HasPendingRequests(err), c.pending);
    EXPECT_FALSE(err.IsSet());
    // The flag is true because two rows leave the parent inactive, where false would be refused
    // and its requests would stay unanswered.
    child->DiscardRequests(true, err);
    a->DiscardRequests(true, err);
  }
  ExpectAllEnded();
}

// ---- destruction ----

TEST_F(RequestHandlingTest, APutOffDestructionIsCarriedOutOnceEvenWhenInactive) {
  // In both states one pass first deals with the adapter's own request, by dispatch when active
  // and by refusal when inactive, and then carries out the destruction.
  for (unsigned long state : {ObjectAdapterImpl::kActive, ObjectAdapterImpl::kInactive}) {
    SCOPED_TRACE(state);
    IOPRef<ObjectAdapterImpl> a = Create("R");
    IOPRef<ObjectAdapterImpl> child = Create("C", a.get());
    // The child's request is there to show that a pass which destroys the adapter does not go on
    // to its children.
    m_orb.Get()->AcceptRequest(Make("op", nullptr, KeyFor("\\R\\C")), 0);
    std::uint32_t id = 0;
    m_orb.Get()->AcceptRequest(Make("op", &id, KeyFor("\\R")), 0);
    a->SetState(state);
    // The mark is set on the manager as well as on the adapter, and the adapter's pass must clear
    // both. One left on the manager would still announce a destruction that has been done.
    m_manager->SetDestroyPending(true);
    a->SetDestroyPending(true);
    ErrorInfo err;
    EXPECT_TRUE(m_manager->HasPendingRequests(err)) << "the loop must come to do it";
    const int destroyed = m_processor->m_destroyed.load();
    const int processed = m_processor->m_processed.load();
    a->ProcessRequests(0, false, err);
    EXPECT_FALSE(err.IsSet());
    EXPECT_EQ(m_processor->m_destroyed.load(), destroyed + 1);
    EXPECT_FALSE(m_manager->IsDestroyPending());
    EXPECT_FALSE(a->GetDestroyPending());
    EXPECT_EQ(m_processor->m_processed.load(), processed + (state == ObjectAdapterImpl::kActive ? 1 : 0));
    EXPECT_EQ(child->GetQueuedCount(), 1u) << "the children are not visited";
    // The first pass cleared the mark, so this one is an ordinary pass and finds no destruction to
    // carry out.
    a->ProcessRequests(0, false, err);
    EXPECT_EQ(m_processor->m_destroyed.load(), destroyed + 1) << "only once";
    (void)Answer(id);
    // Empties the child's queue whether or not the second pass has already served it, so nothing
    // is owed when the next round creates its adapters.
    child->DiscardRequests(true, err);
  }
  ExpectAllEnded();
}

TEST_F(RequestHandlingTest, RequestsLeftQueuedAtDestructionAreAnsweredTransient) {
  IOPRef<ObjectAdapterImpl> a = Create("R");
  // Routed requests hold their adapter; the owner's destruction answers them.
  std::uint32_t routed = 0;
  m_orb.Get()->AcceptRequest(Make("op", &routed, KeyFor("\\R")), 0);
  ErrorInfo err;
  a->CompleteDestroy(err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(Answer(routed).repository_id, CORBA::TRANSIENT::kRepositoryId);
  // Queued without a hold on the adapter: the adapter's end answers them.
  std::uint32_t loose = 0;
  // Queued directly and without a key, so the request holds no reference to the adapter. A routed
  // one would keep the adapter alive, and the reset below would then answer nothing.
  a->QueueRequest(Make("op", &loose), 0, err);
  EXPECT_FALSE(err.IsSet());
  a.reset();
  Record record = Answer(loose);
  EXPECT_EQ(record.repository_id, CORBA::TRANSIENT::kRepositoryId);
  EXPECT_EQ(record.minor, IOPStatus::kRequestDiscarded);
  ExpectAllEnded();
}

// ---- references route requests back ----

TEST_F(RequestHandlingTest, AStringifiedReferenceRoutesARequestToItsAdapter) {
  IOPRef<ObjectAdapterImpl> root = Create("_POA");
  IOPRef<ObjectAdapterImpl> a = Create("A", root.get());
  a->SetState(ObjectAdapterImpl::kActive);
  ErrorInfo err;
  IOPRef<ImplDescriptor> transient(new ImplDescriptor("T", true, true, false, 0, false, err));
  IOPRef<OID> oid(new OID("obj", 3, 1));
  ASSERT_FALSE(err.IsSet());
  IOPRef<ObjRef> ref(a->CreateObjRef(oid.get(), transient.get(), "IDL:T:1.0", 0, nullptr, err));
  ASSERT_TRUE(ref) << err.GetStatus();
  CORBA::Object_var obj = CORBA::Object::KAJ__Create(ref.get());
  CORBA::String_var text = m_orb.Get()->object_to_string(obj.in());
  // The object is built again from the text alone, so whatever routes the requests below must have
  // survived being turned into a string.
  CORBA::Object_var back = m_orb.Get()->string_to_object(text.in());
  ASSERT_NE(back->KAJ__GetObjRef(), nullptr);
  // The reference returned here is the caller's to release, so it goes into an IOPRef at once.
  IOPRef<ObjectAdapter> found(m_manager->FindOAForObjRef(back->KAJ__GetObjRef(), err));
  EXPECT_EQ(found.get(), a.get());
  // Released early, so that the later reset of the adapter gives up the last reference and the
  // name can be used for a new one.
  found.reset();

  // A request with the reference's key reaches the adapter's processor.
  IOR* ior = back->KAJ__GetObjRef()->GetIOR();
  ASSERT_NE(ior, nullptr);
  // Decodes a new key on each call, because a key goes to one request and the test sends two.
  auto decode = [&] {
    ErrorInfo key_err;
    ObjKey* key = ObjKeyDecoder::Decode(ior->GetIIOPObjectKey(), ior->GetIIOPObjectKeyLength(), key_err);
    EXPECT_FALSE(key_err.IsSet());
    return key;
  };
  std::uint32_t id = 0;
  // Priority 2 has the request dispatched before AcceptRequest returns, so no pass is needed to
  // see it arrive.
  m_orb.Get()->AcceptRequest(Make("op", &id, decode()), 2);
  EXPECT_EQ(Answer(id).kind, ReplyKind::kNoException);
  EXPECT_EQ(m_processor->m_processed.load(), 1);

  // A new incarnation of the adapter refuses the old transient key.
  a.reset();
  // Same name and same parent as before, so the adapter id still matches and nothing but the
  // incarnation tells the new adapter from the old.
  a = Create("A", root.get());
  EXPECT_EQ(m_manager->FindOAForObjRef(back->KAJ__GetObjRef(), err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kStaleIncarnation);
  // Queued at priority 0 and with no pass afterwards, yet it is answered: the stale key is refused
  // while the request is being routed, before it reaches a queue.
  m_orb.Get()->AcceptRequest(Make("op", &id, decode()), 0);
  Record stale = Answer(id);
  EXPECT_EQ(stale.repository_id, CORBA::OBJECT_NOT_EXIST::kRepositoryId);
  EXPECT_EQ(stale.minor, IOPStatus::kStaleIncarnation);
  ExpectAllEnded();
}

}  // namespace
