#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/ref/ActivationObserver.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjKeyDecoder.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/InterceptorInfo.h"
#include "orbcore/request/NotifierIdentificationImpl.h"
#include "orbcore/request/ObjectAdapter.h"
#include "orbcore/request/ServerInterceptor.h"
#include "orbcore/request/ServerInterceptorList.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "support/StressRoles.h"

namespace {

using Record = InProcessChannel::Record;
using namespace std::chrono_literals;

// This id is never expected in an answer: the client is to see UNKNOWN in its place. The user
// exception's id below is expected as it stands, both in the record and at the head of the reply
// body.
constexpr const char* kNonStandardId = "IDL:corbel.test/NonStandard:1.0";
constexpr const char* kUserId = "IDL:corbel.test/Overdrawn:1.0";

// A system exception outside module CORBA, like the POA's own exceptions.
class NonStandardException : public CORBA::SystemException {
 public:
  // The minor code 7 is not expected to reach the client: the case that raises this wants
  // IOPStatus::kUnknown as the minor, while COMPLETED_YES has to come through unchanged.
  NonStandardException() : CORBA::SystemException(7, CORBA::COMPLETED_YES) { KAJ__id(kNonStandardId); }
  void _raise() const override { throw *this; }
  CORBA::Exception* KAJ__clone() const override { return new NonStandardException(*this); }
};

// A user exception with one member. KAJ__marshal writes the balance alone; the repository id that
// precedes it in a reply body is put there by the code that answers, so adding it here would send
// it twice.
class OverdrawnException : public CORBA::UserException {
 public:
  explicit OverdrawnException(std::int32_t balance) : m_balance(balance) { KAJ__id(kUserId); }
  void _raise() const override { throw *this; }
  CORBA::Exception* KAJ__clone() const override { return new OverdrawnException(*this); }
  void KAJ__marshal(CDROutputStream& out) const override { out.WriteLong(m_balance); }

 private:
  std::int32_t m_balance;
};

// Reads one long in its receive point and answers with a fixed result.
class ProbeInterceptor final : public ServerInterceptor {
 public:
  // A result of 1 lets the run go on to the next interceptor, and the tests use 0 to stop it. A
  // non-zero status is left in err by the receive point, whatever the result is.
  explicit ProbeInterceptor(long result, std::uint32_t status = 0)
      : m_result(result), m_status(status) {}

  // first_arg keeps its initial -1 when there is no argument stream or no long to read, so a test
  // can tell "no arguments given" from a value that was read.
  long ReceiveRequest(ServerRequestImpl&, CDRInputStream* args, ErrorInfo& err) override {
    ++receives;
    std::int32_t v = 0;
    if (args != nullptr && args->ReadLong(v)) first_arg = v;
    if (m_status != 0) err.SetIOPErrorFromStatus(m_status);
    return m_result;
  }
  // The send point is passed a failure in two ways, as an exception object or as a status in err.
  // Both are recorded, an absent exception as an empty id, so that a test can tell a status-only
  // failure from a normal reply.
  long SendResponse(ServerRequestImpl&, void*, const CORBA::Exception* exception,
                    ErrorInfo& err) override {
    ++sends;
    last_exception_id = exception != nullptr ? exception->get_id() : "";
    last_status = err.GetStatus();
    return 1;
  }

  // Plain ints suffice because a probe is called on the test's own thread; CountingInterceptor,
  // which several threads call, has an atomic counter instead.
  int receives = 0;
  int sends = 0;
  std::int32_t first_arg = -1;
  std::string last_exception_id;
  std::uint32_t last_status = 0;  // what the send point's err carried

 private:
  // Private, so a probe can be neither a local variable nor deleted directly: it is made with new
  // and goes away with its last Release.
  ~ProbeInterceptor() override = default;
  long m_result;
  std::uint32_t m_status;
};

// Every test on this fixture is also a leak test. TearDown runs before the members are destroyed,
// so the requests must be gone while the channel still exists; cleaning up along with the channel
// would come too late.
class ServerRequestTest : public ::testing::Test {
 protected:
  // The live count is shared by all tests in the process, so the comparison is with the count at
  // the start and not with zero.
  void SetUp() override { m_live_before = ServerRequestImpl::GetLiveCountForTest(); }
  void TearDown() override {
    EXPECT_EQ(ServerRequestImpl::GetLiveCountForTest(), m_live_before) << "a request leaked";
  }

  // An ordinary request whose arguments are the given longs.
  ServerRequestImpl* MakeRequest(const char* operation, std::vector<std::int32_t> args = {},
                                 bool response_expected = true,
                                 ServerInterceptorList* interceptors = nullptr) {
    // This stream dies when the function returns, yet tests read the arguments afterwards, so the
    // request must have its own copy of the octets by the time CreateRequest is done.
    CDROutputStream body;
    for (std::int32_t a : args) body.WriteLong(a);
    ServerRequestImpl::Header h;
    h.operation = operation;
    h.response_expected = response_expected;
    // The request takes over the key's reference, which is why nothing here releases it.
    h.key = NewZEVKey();
    h.body = body.Data();
    h.body_length = body.Size();
    h.order = body.Order();
    h.interceptors = interceptors;
    ErrorInfo err;
    ServerRequestImpl* r = m_channel->CreateRequest(h, err);
    EXPECT_FALSE(err.IsSet());
    return r;
  }

  // The key's reference passes to the request, and null is allowed: it stands for a locate message
  // without a usable key. No operation name is set, since the locate flag takes its place and
  // GetOperation then yields "_locate".
  ServerRequestImpl* MakeLocate(ObjKey* key) {
    ServerRequestImpl::Header h;
    h.is_locate = true;
    h.key = key;
    ErrorInfo err;
    ServerRequestImpl* r = m_channel->CreateRequest(h, err);
    EXPECT_FALSE(err.IsSet());
    return r;
  }

  // The caller gets the key with its first reference and normally hands that straight to a request
  // header.
  static ObjKey* NewZEVKey() {
    ErrorInfo err;
    auto* key = new ORBObjKey(err);
    EXPECT_FALSE(err.IsSet());
    return key;
  }

  // The endpoint is never contacted. Tests compare the IOR by its address and count its
  // references, and the caller owns the one it is returned with.
  static IOR* NewIOR() {
    ErrorInfo err;
    auto* ior = new IOR();
    const std::uint8_t key[] = {1, 2, 3};
    ior->AddIIOPProfile("elsewhere.example", 2809, key, sizeof key, err);
    EXPECT_FALSE(err.IsSet());
    return ior;
  }

  // The limit of five seconds turns a request that never ends into a failed expectation in place
  // of a hung run. In that case a default Record comes back and the test goes on with it.
  Record Await(std::uint32_t id) {
    Record rec;
    EXPECT_TRUE(m_channel->WaitForReply(id, rec, 5s)) << "request " << id << " never ended";
    return rec;
  }

  // Takes over the new channel's first reference. Each test has a fresh channel, so its counts
  // start at zero and its request ids at 1.
  IOPRef<InProcessChannel> m_channel{new InProcessChannel()};
  long m_live_before = 0;
};

// ---- ordinary replies ----------------------------------------------------

TEST_F(ServerRequestTest, NormalReplyCarriesTheSkeletonsResults) {
  ServerRequestImpl* r = MakeRequest("add", {40, 2});
  // Read before the answer: Reply gives up the acceptance reference, here the only one, so r must
  // not be touched after it.
  const std::uint32_t id = r->GetRequestId();
  EXPECT_EQ(r->GetState(), ServerRequestImpl::kAccepted);
  EXPECT_FALSE(r->IsLocate());
  EXPECT_STREQ(r->GetOperation(), "add");
  ASSERT_NE(r->GetObjKey(), nullptr);

  // Both reads go through GetDataInputStream, which has to return the same stream with its
  // position kept: the first read yields 40 and the second 2.
  std::int32_t a = 0, b = 0;
  ASSERT_TRUE(r->GetDataInputStream()->ReadLong(a));
  ASSERT_TRUE(r->GetDataInputStream()->ReadLong(b));
  r->SetState(ServerRequestImpl::kInDispatch);
  r->GetDataOutputStream()->WriteLong(a + b);
  ErrorInfo err;
  r->Reply(err);
  EXPECT_FALSE(err.IsSet());

  Record rec = Await(id);
  ASSERT_TRUE(rec.sent);
  EXPECT_EQ(rec.end, RequestEnd::kAnswered);
  EXPECT_EQ(rec.kind, ReplyKind::kNoException);
  // CDR aligns values by their place in the message, not in the body, so the reader needs the
  // offset at which the body began as well as the byte order and GIOP version it was written with.
  CDRInputStream in(rec.body.data(), rec.body.size(), rec.order, rec.version,
                    rec.body_alignment_offset);
  std::int32_t sum = 0;
  ASSERT_TRUE(in.ReadLong(sum));
  EXPECT_EQ(sum, 42);
  // Nothing may follow the sum; a leftover octet would mean that the body held more than the
  // skeleton wrote.
  EXPECT_EQ(in.Remaining(), 0u);
}

// The request's own status decides the answer; the caller's ErrorInfo is
// never read.
TEST_F(ServerRequestTest, StatusesAnswerWithTheirSystemException) {
  struct Case {
    const char* name;
    std::uint32_t status;  // plain status, or 0 to raise `exception`
    int exception;         // 1 standard BAD_PARAM, 2 non-standard
    const char* id;
    std::uint32_t minor;
    CORBA::CompletionStatus completed;
  };
  // A plain status becomes the matching system exception, with the status itself as the minor code
  // and COMPLETED_NO. A raised standard exception keeps what it was raised with: BAD_PARAM goes
  // out with minor 5 and COMPLETED_YES.
  const Case cases[] = {
      {"not active", IOPStatus::kObjectNotActive, 0, CORBA::OBJECT_NOT_EXIST::kRepositoryId,
       IOPStatus::kObjectNotActive, CORBA::COMPLETED_NO},
      {"discarded", IOPStatus::kRequestDiscarded, 0, CORBA::TRANSIENT::kRepositoryId,
       IOPStatus::kRequestDiscarded, CORBA::COMPLETED_NO},
      {"inactive", IOPStatus::kAdapterInactive, 0, CORBA::OBJ_ADAPTER::kRepositoryId,
       IOPStatus::kAdapterInactive, CORBA::COMPLETED_NO},
      {"raised BAD_PARAM", 0, 1, CORBA::BAD_PARAM::kRepositoryId, 5, CORBA::COMPLETED_YES},
      {"raised non-standard", 0, 2, CORBA::UNKNOWN::kRepositoryId, IOPStatus::kUnknown,
       CORBA::COMPLETED_YES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRequestImpl* r = MakeRequest("op");
    const std::uint32_t id = r->GetRequestId();
    r->SetState(ServerRequestImpl::kInDispatch);
    r->GetDataOutputStream()->WriteLong(99);  // partial results never go out
    // Allocated because SetErrorInfo hands it over to the request; the test must not delete it or
    // use it after that call.
    auto* heap = new ErrorInfo();
    if (c.exception == 1) {
      IOPCORBAMap::MapSystemExceptionToErrorInfo(CORBA::BAD_PARAM(5, CORBA::COMPLETED_YES), *heap);
    } else if (c.exception == 2) {
      IOPCORBAMap::MapSystemExceptionToErrorInfo(NonStandardException(), *heap);
    } else {
      heap->SetIOPErrorFromStatus(c.status);
    }
    r->SetErrorInfo(heap);
    ErrorInfo caller;
    caller.SetIOPErrorFromStatus(IOPStatus::kInternal);  // must not leak into the answer
    r->Reply(caller);

    Record rec = Await(id);
    EXPECT_EQ(rec.kind, ReplyKind::kSystemException);
    EXPECT_EQ(rec.repository_id, c.id);
    EXPECT_EQ(rec.minor, c.minor);
    EXPECT_EQ(rec.completed, c.completed);
    EXPECT_TRUE(rec.body.empty());
  }
}

// The string written before the exception is set must vanish from the answer: the body is read
// from its start and has to hold the exception's id and member and nothing else.
TEST_F(ServerRequestTest, UserExceptionCarriesItsIdAndMembers) {
  ServerRequestImpl* r = MakeRequest("withdraw");
  const std::uint32_t id = r->GetRequestId();
  r->SetState(ServerRequestImpl::kInDispatch);
  r->GetDataOutputStream()->WriteString("half-written result");
  auto* heap = new ErrorInfo();
  IOPCORBAMap::MapUserExceptionToErrorInfo(OverdrawnException(-17), *heap);
  r->SetErrorInfo(heap);
  ErrorInfo err;
  r->Reply(err);

  Record rec = Await(id);
  ASSERT_EQ(rec.kind, ReplyKind::kUserException);
  EXPECT_EQ(rec.repository_id, kUserId);
  // The body in CDR, aligned from 0: the length 30 in octets 0 to 3, the 29 characters of the id
  // and their NUL in 4 to 33, two octets of padding, then the balance in 36 to 39.
  CDRInputStream in(rec.body.data(), rec.body.size(), rec.order, rec.version, 0);
  const char* s = nullptr;
  std::uint32_t n = 0;
  ASSERT_TRUE(in.ReadStringView(s, n));
  // The length returned with the view leaves out the terminating NUL; if it were counted, this
  // string would be one character longer than kUserId and the comparison would fail.
  EXPECT_EQ(std::string(s, n), kUserId);
  std::int32_t balance = 0;
  ASSERT_TRUE(in.ReadLong(balance));
  EXPECT_EQ(balance, -17);
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST_F(ServerRequestTest, ForwardedRequestAnswersLocationForwardOrObjectNotExist) {
  IOR* target = NewIOR();
  // The baseline for the check after the block, which shows that the reference given to the
  // request was released once, neither kept nor released twice.
  const std::uint32_t refs_before = target->GetReferenceCount();
  {
    ServerRequestImpl* r = MakeRequest("op");
    const std::uint32_t id = r->GetRequestId();
    r->SetState(ServerRequestImpl::kInDispatch);
    // SetForwardIOR consumes a reference, so one is added for it. Without this the request would
    // use up the test's own, and the Release at the end would be one too many.
    target->AddReference();
    r->SetForwardIOR(target);  // takes over that reference
    r->SetState(ServerRequestImpl::kForwarded);
    ErrorInfo err;
    r->Reply(err);
    Record rec = Await(id);
    EXPECT_EQ(rec.kind, ReplyKind::kLocationForward);
    EXPECT_EQ(rec.forward, target);
  }
  // The request and rec are both gone by now, so whatever references they had to the target must
  // have been returned.
  EXPECT_EQ(target->GetReferenceCount(), refs_before) << "forward reference leaked or lost";
  {
    ServerRequestImpl* r = MakeRequest("op");
    const std::uint32_t id = r->GetRequestId();
    // The state alone promises a forward, but with no IOR set there is nowhere to send the client,
    // so the answer has to turn into an exception.
    r->SetState(ServerRequestImpl::kForwarded);  // a servant manager forwarded to nil
    ErrorInfo err;
    r->Reply(err);
    Record rec = Await(id);
    EXPECT_EQ(rec.kind, ReplyKind::kSystemException);
    EXPECT_EQ(rec.repository_id, CORBA::OBJECT_NOT_EXIST::kRepositoryId);
    EXPECT_EQ(rec.minor, IOPStatus::kObjectNotExist);
  }
  target->Release();
}

// ---- locate replies ------------------------------------------------------

TEST_F(ServerRequestTest, LocateRepliesOfEachKind) {
  IOR* target = NewIOR();
  struct Case {
    const char* name;
    int key;               // 0 none, 1 ours, 2 another ORB's
    std::uint32_t status;  // own status, 0 none
    bool forward;
    ReplyKind expected;
  };
  // A locate request reports a missing object by a reply kind of its own and not by an exception:
  // no key, another ORB's key and an inactive object all give kLocateUnknownObject. Only a status
  // that says nothing about the object, such as a discarding adapter, gives a system exception.
  const Case cases[] = {
      {"here", 1, 0, false, ReplyKind::kLocateObjectHere},
      {"not active", 1, IOPStatus::kObjectNotActive, false, ReplyKind::kLocateUnknownObject},
      {"no key", 0, 0, false, ReplyKind::kLocateUnknownObject},
      {"foreign key", 2, 0, false, ReplyKind::kLocateUnknownObject},
      {"forward", 1, 0, true, ReplyKind::kLocateObjectForward},
      {"discarding", 1, IOPStatus::kAdapterDiscarding, false, ReplyKind::kLocateSystemException},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjKey* key = nullptr;
    ErrorInfo kerr;
    const std::uint8_t foreign[] = {'x', 'y', 'z', 0, 0, 0, 0, 0};
    if (c.key == 1) key = NewZEVKey();
    // Another ORB's key has to decode without an error. It is still a key, just not one that this
    // ORB can have an object for, and that is found out when the request is answered.
    if (c.key == 2) key = ObjKeyDecoder::Decode(foreign, sizeof foreign, kerr);
    ASSERT_FALSE(kerr.IsSet());
    ServerRequestImpl* r = MakeLocate(key);
    const std::uint32_t id = r->GetRequestId();
    EXPECT_TRUE(r->IsLocate());
    EXPECT_STREQ(r->GetOperation(), "_locate");
    r->SetState(ServerRequestImpl::kInDispatch);
    if (c.status != 0) {
      auto* heap = new ErrorInfo();
      heap->SetIOPErrorFromStatus(c.status);
      r->SetErrorInfo(heap);
    }
    ErrorInfo err;
    // Unlike SetForwardIOR, this call is given no reference of its own: the test adds none, and
    // its single Release after the loop must still balance.
    r->LocateReply(c.forward ? target : nullptr, err);
    Record rec = Await(id);
    EXPECT_EQ(rec.kind, c.expected) << ReplyChannel::KindName(rec.kind);
    EXPECT_EQ(rec.forward, c.forward ? target : nullptr);
    // The exception fields are checked for this kind alone; the discarding status maps to
    // TRANSIENT and travels as the minor code.
    if (c.expected == ReplyKind::kLocateSystemException) {
      EXPECT_EQ(rec.repository_id, CORBA::TRANSIENT::kRepositoryId);
      EXPECT_EQ(rec.minor, c.status);
    }
  }
  target->Release();
}

// The locate kind comes from the message: an operation that is merely named
// "_locate" is answered as an operation.
TEST_F(ServerRequestTest, OperationNamedLocateIsNotALocateRequest) {
  ServerRequestImpl* r = MakeRequest("_locate");
  const std::uint32_t id = r->GetRequestId();
  EXPECT_FALSE(r->IsLocate());
  ErrorInfo err;
  // The wrong kind of answer still ends the request, as a BAD_OPERATION exception, so the client
  // is not left waiting and the request is freed.
  r->LocateReply(nullptr, err);
  Record rec = Await(id);
  EXPECT_EQ(rec.kind, ReplyKind::kSystemException);
  EXPECT_EQ(rec.repository_id, CORBA::BAD_OPERATION::kRepositoryId);
}

// ---- lifetime: every request ends exactly once ---------------------------

TEST_F(ServerRequestTest, UnansweredRequestAnswersItselfOnceWhenReleased) {
  // Whether dispatch was entered decides the completion status. Before it the servant cannot have
  // run, so COMPLETED_NO is certain; after it nobody can tell, so the client is told
  // COMPLETED_MAYBE.
  for (bool dispatched : {false, true}) {
    SCOPED_TRACE(dispatched ? "entered dispatch" : "never dispatched");
    ServerRequestImpl* r = MakeRequest("op");
    const std::uint32_t id = r->GetRequestId();
    if (dispatched) r->SetState(ServerRequestImpl::kInDispatch);
    r->Release();  // the acceptance reference dropped without an answer
    Record rec = Await(id);
    ASSERT_TRUE(rec.sent);
    EXPECT_EQ(rec.send_count, 1u);
    EXPECT_EQ(rec.kind, ReplyKind::kSystemException);
    EXPECT_EQ(rec.repository_id, CORBA::TRANSIENT::kRepositoryId);
    EXPECT_EQ(rec.minor, IOPStatus::kUnanswered);
    EXPECT_EQ(rec.completed, dispatched ? CORBA::COMPLETED_MAYBE : CORBA::COMPLETED_NO);
  }
  // One answer for each of the two passes, so the automatic answer is sent once and not again on
  // destruction.
  EXPECT_EQ(m_channel->GetCounts().sent, 2u);
}

// Withdrawal can come from the adapter or from the ORB core, and before or during dispatch. All
// four ways must end in the same record: nothing sent and an end of kWithdrawn.
TEST_F(ServerRequestTest, WithdrawnRequestsSendNothingAndAreFreed) {
  enum How { kAdapterQueued, kAdapterDispatching, kCoreBeforeQueue, kCoreWhileDispatching };
  for (How how : {kAdapterQueued, kAdapterDispatching, kCoreBeforeQueue, kCoreWhileDispatching}) {
    SCOPED_TRACE(how);
    ServerRequestImpl* r = MakeRequest("op");
    const std::uint32_t id = r->GetRequestId();
    ErrorInfo err;
    switch (how) {
      case kAdapterQueued:  // RemoveRequest took it out of the queue
        // The adapter withdraws by setting a state and then calling Reply. Reply is still needed,
        // because it ends the request and drops the acceptance reference; the state only keeps it
        // from sending.
        r->SetState(ServerRequestImpl::kWithdrawnWhileQueued);
        r->Reply(err);
        break;
      case kAdapterDispatching:  // RemoveRequest while the POA had it
        r->SetState(ServerRequestImpl::kInDispatch);
        r->SetState(ServerRequestImpl::kWithdrawnWhileDispatching);
        // A result written after the withdrawal must be dropped with the request and must not
        // bring about a normal reply.
        r->GetDataOutputStream()->WriteLong(1);
        r->Reply(err);
        break;
      case kCoreBeforeQueue:
        // No dispatcher has the request yet, so Withdraw ends it at once and gives up the
        // acceptance reference. r is dead after this line.
        r->Withdraw();
        break;
      case kCoreWhileDispatching: {
        // Keeps the request alive past Reply, so that IsCompleted can be asked once the acceptance
        // reference is gone.
        IOPRef<ServerRequestImpl> hold = IOPRef<ServerRequestImpl>::Share(r);
        r->SetState(ServerRequestImpl::kInDispatch);
        // During dispatch Withdraw only marks the request, since the dispatcher may still be using
        // its streams. The request ends when the dispatcher answers.
        r->Withdraw();
        EXPECT_FALSE(r->IsCompleted()) << "the dispatcher still has it";
        EXPECT_EQ(r->GetState(), ServerRequestImpl::kWithdrawnWhileDispatching);
        r->Reply(err);
        EXPECT_TRUE(r->IsCompleted());
        break;
      }
    }
    EXPECT_FALSE(err.IsSet());
    Record rec = Await(id);
    EXPECT_FALSE(rec.sent);
    EXPECT_EQ(rec.end, RequestEnd::kWithdrawn);
  }
  EXPECT_EQ(m_channel->GetCounts().sent, 0u);
}

// A oneway caller expects no answer, so even a failed request sends nothing: the error is dropped,
// and the request ends as kOneway rather than kAnswered.
TEST_F(ServerRequestTest, OnewayIsCompletedAndFreedWithoutAnAnswer) {
  for (bool failed : {false, true}) {
    ServerRequestImpl* r = MakeRequest("notify", {1}, /*response_expected=*/false);
    const std::uint32_t id = r->GetRequestId();
    EXPECT_FALSE(r->IsResponseExpected());
    if (failed) {
      auto* heap = new ErrorInfo();
      heap->SetIOPErrorFromStatus(IOPStatus::kObjectNotActive);
      r->SetErrorInfo(heap);
    }
    ErrorInfo err;
    r->Reply(err);
    Record rec = Await(id);
    EXPECT_FALSE(rec.sent);
    EXPECT_EQ(rec.end, RequestEnd::kOneway);
  }
  EXPECT_EQ(m_channel->GetCounts().sent, 0u);
  EXPECT_EQ(m_channel->GetCounts().oneway, 2u);
}

TEST_F(ServerRequestTest, SecondAnswerIsIgnored) {
  ServerRequestImpl* r = MakeRequest("op");
  // Needed because the first Reply drops the acceptance reference; without a second one the calls
  // that follow would use a freed request.
  IOPRef<ServerRequestImpl> hold = IOPRef<ServerRequestImpl>::Share(r);
  const std::uint32_t id = r->GetRequestId();
  ErrorInfo err;
  r->Reply(err);
  r->Reply(err);
  r->LocateReply(nullptr, err);
  r->ReplyWithStatus(IOPStatus::kTransient, err);
  r->Withdraw();
  // The count went from 2 to 1 at the first answer, and each later call had to leave it alone. One
  // more release would have freed the request under hold.
  EXPECT_EQ(hold->GetReferenceCount(), 1u) << "the acceptance reference went exactly once";
  Record rec = Await(id);
  // The first answer stands: none of the later ones, the kTransient failure included, may replace
  // it.
  EXPECT_EQ(rec.kind, ReplyKind::kNoException);
  const InProcessChannel::Counts counts = m_channel->GetCounts();
  EXPECT_EQ(counts.sent, 1u);
  EXPECT_EQ(counts.answered, 1u);
  EXPECT_EQ(counts.duplicate_sends + counts.duplicate_ends, 0u);
}

// The path for when no heap ErrorInfo can be made: a fixed failure, never a
// normal reply, even with results already written.
TEST_F(ServerRequestTest, ReplyWithStatusFailsWithoutANormalReply) {
  ServerRequestImpl* r = MakeRequest("op");
  std::uint32_t id = r->GetRequestId();
  r->GetDataOutputStream()->WriteLong(5);
  ErrorInfo err;
  r->ReplyWithStatus(IOPStatus::kNoMemory, err);
  Record rec = Await(id);
  EXPECT_EQ(rec.kind, ReplyKind::kSystemException);
  EXPECT_EQ(rec.repository_id, CORBA::NO_MEMORY::kRepositoryId);
  EXPECT_EQ(rec.minor, IOPStatus::kNoMemory);

  // For a locate request the same call has to choose a locate reply, so kObjectNotActive becomes
  // kLocateUnknownObject and not an exception.
  r = MakeLocate(NewZEVKey());
  id = r->GetRequestId();
  r->ReplyWithStatus(IOPStatus::kObjectNotActive, err);
  rec = Await(id);
  EXPECT_EQ(rec.kind, ReplyKind::kLocateUnknownObject);
}

TEST_F(ServerRequestTest, ChannelFailureIsReportedAndTheRequestStillEnds) {
  ServerRequestImpl* r = MakeRequest("op");
  const std::uint32_t id = r->GetRequestId();
  // Applies to the next send only. The status comes back through the err passed to Reply, which
  // thus serves to report a failed send although its content on entry is ignored.
  m_channel->FailNextSendForTest(IOPStatus::kCommFailure);
  ErrorInfo err;
  r->Reply(err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kCommFailure);
  Record rec = Await(id);
  // The request counts as answered even though the send failed. Ending it is separate from
  // sending, so a broken connection leaves no request open and no caller waiting for it.
  EXPECT_EQ(rec.end, RequestEnd::kAnswered);
}

TEST_F(ServerRequestTest, BadHeadersAreRefusedWithoutLeaks) {
  ErrorInfo err;
  ServerRequestImpl::Header h;
  // Since a refused creation consumes the key as well, callers need no release on the failure
  // path, and the second attempt below needs a new key.
  h.key = NewZEVKey();  // adopted even on failure
  EXPECT_EQ(ServerRequestImpl::Create(nullptr, h, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  h.key = NewZEVKey();
  // A null name is allowed only with is_locate set, which this header leaves at its default.
  h.operation = nullptr;  // an operation without a name
  EXPECT_EQ(m_channel->CreateRequest(h, err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  // A refused header never became a request, so the channel must not see an end for it.
  EXPECT_EQ(m_channel->GetCounts().answered, 0u);
}

TEST_F(ServerRequestTest, CallerWaitsUntilItsRequestEnds) {
  ServerRequestImpl* r = MakeRequest("op");
  const std::uint32_t id = r->GetRequestId();
  Record rec;
  // Neither a wait that times out nor TakeReply, which does not wait, may disturb the pending
  // request: the wait further down still has to find its record.
  EXPECT_FALSE(m_channel->WaitForReply(id, rec, 1ms));
  EXPECT_FALSE(m_channel->TakeReply(id, rec));
  std::thread answerer([r] {
    ErrorInfo err;
    r->Reply(err);
  });
  // This overload has no time limit and returns the record itself. It may return before the
  // answering thread has left Reply, hence the join before the results are checked.
  Record got = m_channel->WaitForReply(id);  // returns only once the other thread answered
  answerer.join();
  EXPECT_TRUE(got.sent);
  EXPECT_EQ(got.request_id, id);
}

// An adapter that only counts; every operation of the interface is inert.
class CountedAdapter final : public ObjectAdapter {
 public:
  // Empty bodies are enough because the test depends only on the inherited reference count;
  // nothing in it needs an adapter that works.
  void TraceState(unsigned long) override {}
  const char* GetName() override { return "counted"; }
  OAManager* GetOAManager() override { return nullptr; }
  unsigned long GetState() override { return 1; }
  ObjectAdapter* GetParent() override { return nullptr; }
  bool GetDestroyPending() override { return false; }
  void SetState(unsigned long) override {}
  void SetDestroyPending(bool) override {}
  void Activate(ErrorInfo&) override {}
  void Deactivate(ErrorInfo&) override {}
  ObjectAdapter* FindChild(const char*, ErrorInfo&) override { return nullptr; }
  void AddChild(ObjectAdapter*, ErrorInfo&) override {}
  void RemoveChild(const char*, ErrorInfo&) override {}
  ObjRef* CreateObjRef(OID*, ImplDescriptor*, const char*, unsigned long, void*,
                       ErrorInfo&) override { return nullptr; }
  ObjRef* CopyObjRef(ObjRef*, const char*, ObjKey*, ErrorInfo&) override { return nullptr; }
  void AddImplDescriptor(ImplDescriptor*, ErrorInfo&) override {}
  void RemoveImplDescriptor(ImplDescriptor*, ErrorInfo&) override {}
  void RegisterActiveObject(KAJ::ServantBase*, OID*, ErrorInfo&) override {}
  void UnregisterActiveObject(OID*, ErrorInfo&) override {}
  OID* FindOIDForServant(KAJ::ServantBase*, bool, ErrorInfo&) override { return nullptr; }
  KAJ::ServantBase* FindServantForOID(OID*, ErrorInfo&) override { return nullptr; }
  bool LocateObject(ObjKey*, ErrorInfo&) override { return false; }
  void ProcessRequests(unsigned long, bool, ErrorInfo&) override {}
  bool HasPendingRequests(ErrorInfo&) override { return false; }
  void DiscardRequests(bool, ErrorInfo&) override {}
  void EnsureActive() override {}
  void QueueRequest(ServerRequestImpl*, unsigned long, ErrorInfo&) override {}
  void RemoveRequest(ServerRequestImpl*, ErrorInfo&) override {}
  ServerRequestImpl* DequeueRequest(ErrorInfo&) override { return nullptr; }
  ActiveObject* FindActiveObjectByOID(OID*, ErrorInfo&) override { return nullptr; }
  ActiveObject* FindActiveObjectByServant(KAJ::ServantBase*, ErrorInfo&) override { return nullptr; }
  ActiveObjectIterator* CreateActiveObjectIterator(ErrorInfo&) override { return nullptr; }
  bool IsOIDActive(OID*) override { return false; }
  bool IsServantActive(KAJ::ServantBase*) override { return false; }
  bool IsServantMultiplyActive(KAJ::ServantBase*) override { return false; }
  void NotifyShutdown(bool, ErrorInfo&) override {}
  void CompleteDestroy(ErrorInfo&) override {}
  void InvokeRequest(ServerRequestImpl*, ErrorInfo&) override {}
  void LocateRequest(ServerRequestImpl*, ErrorInfo&) override {}

 private:
  ~CountedAdapter() override = default;
};

// The reference that routing added keeps the adapter alive exactly until
// the request completes, however it completes.
TEST_F(ServerRequestTest, TargetAdapterIsHeldUntilTheRequestCompletes) {
  IOPRef<CountedAdapter> adapter(new CountedAdapter());
  enum End { kReply, kWithdraw, kDrop };
  for (End end : {kReply, kWithdraw, kDrop}) {
    SCOPED_TRACE(end);
    ServerRequestImpl* r = MakeRequest("op");
    // With this reference the request object outlives its answer or withdrawal, so a count back at
    // 1 shows that completing the request released the adapter and not the destructor.
    IOPRef<ServerRequestImpl> hold = IOPRef<ServerRequestImpl>::Share(r);
    adapter->AddReference();  // what FindOAForObjKey adds for its caller
    r->SetTargetAdapter(adapter.get());
    // One reference is the test's own and the other was added above and handed to the request;
    // SetTargetAdapter adds none itself.
    EXPECT_EQ(adapter->GetReferenceCount(), 2u);
    ErrorInfo err;
    if (end == kReply) r->Reply(err);
    if (end == kWithdraw) r->Withdraw();
    if (end == kDrop) {
      r->Release();  // the acceptance reference, dropped plainly
      // Both references must go in this case. Nobody has answered, so the request is completed by
      // its destruction, and that is where the adapter is let go.
      hold.reset();
    }
    EXPECT_EQ(adapter->GetReferenceCount(), 1u) << "released when the request completed";
  }
}

// A channel shaped like a GIOP 1.0 connection whose reply header ends 4
// octets past an 8-octet boundary.
class OffsetChannel final : public ReplyChannel {
 public:
  // Tells the request where its reply body will start within the alignment grid; the output stream
  // has to pad as if 4 octets had already been written.
  std::size_t ReplyBodyAlignmentOffset(const ReplyAddress&) const override { return 4; }
  void SendReply(const ReplyMessage& reply, ErrorInfo&) override {
    // Copied because the octets belong to the reply being sent, and the test reads them after the
    // request is gone.
    body.assign(reply.body, reply.body + reply.body_length);
    order = reply.to->order;
  }
  void EndRequest(const ReplyAddress&, RequestEnd) noexcept override { ++ends; }
  std::vector<std::uint8_t> body;
  CDR::ByteOrder order = CDR::NativeByteOrder();
  int ends = 0;

 private:
  ~OffsetChannel() override = default;
};

TEST_F(ServerRequestTest, ReplyBodyUsesTheRequestsByteOrderAndTheChannelsAlignment) {
  // Both orders are tried, so one of them differs from the machine's own whatever the platform is.
  for (CDR::ByteOrder order : {CDR::ByteOrder::kBigEndian, CDR::ByteOrder::kLittleEndian}) {
    SCOPED_TRACE(static_cast<int>(order));
    // A new channel for each order, so that ends starts from 0 and the body belongs to this pass.
    IOPRef<OffsetChannel> channel(new OffsetChannel());
    ServerRequestImpl::Header h;
    h.operation = "measure";
    h.order = order;
    ErrorInfo err;
    ServerRequestImpl* r = ServerRequestImpl::Create(channel.get(), h, err);
    ASSERT_NE(r, nullptr);
    r->GetDataOutputStream()->WriteOctet(1);
    r->GetDataOutputStream()->WriteDouble(2.5);
    r->Reply(err);
    ASSERT_EQ(channel->ends, 1);
    // The octet sits at message offset 4, so the double needs 3 octets of
    // padding to reach offset 8 (7 if the body were aligned from 0).
    ASSERT_EQ(channel->body.size(), 12u);
    EXPECT_EQ(channel->order, order);
    // The reader needs the same offset of 4. It then finds the double at body octet 4, after 1
    // octet and 3 of padding, and it ends at 12. Aligned from 0 it would look at body octet 8 and
    // run past the end.
    CDRInputStream in(channel->body.data(), channel->body.size(), order, {}, 4);
    std::uint8_t o = 0;
    double d = 0;
    ASSERT_TRUE(in.ReadOctet(o));
    ASSERT_TRUE(in.ReadDouble(d));
    EXPECT_EQ(d, 2.5);
  }
}

// ---- interceptors ----------------------------------------------------------

class ServerRequestInterceptorTest : public ServerRequestTest {
 protected:
  // Register takes a reference of its own, so the one from new is given back here. The caller's
  // raw pointer stays valid for as long as m_list exists.
  void Add(ProbeInterceptor* probe, ServerInterceptorList::Group group) {
    ErrorInfo err;
    ASSERT_TRUE(m_list->Register(probe, group, err));
    probe->Release();  // the list holds it now
  }
  IOPRef<ServerInterceptorList> m_list{new ServerInterceptorList()};
};

TEST_F(ServerRequestInterceptorTest, InterceptorsDoNotMoveTheSkeletonsReadPosition) {
  auto* first = new ProbeInterceptor(1);
  auto* second = new ProbeInterceptor(1);
  Add(first, ServerInterceptorList::Group::kApplication);
  Add(second, ServerInterceptorList::Group::kApplication);
  ServerRequestImpl* r = MakeRequest("op", {11, 22}, true, m_list.get());
  const std::uint32_t id = r->GetRequestId();
  ErrorInfo err;
  // The result 1 means that every interceptor let the request pass. Both probes must see 11: if
  // they shared one read position, the second would get 22 and the skeleton would find nothing
  // left.
  EXPECT_EQ(r->AppInvokeInterceptors(r->GetDataInputStream(), err), 1);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(first->first_arg, 11);
  EXPECT_EQ(second->first_arg, 11) << "each interceptor reads from the start";
  EXPECT_EQ(r->GetDataInputStream()->Position(), 0u);
  std::int32_t v = 0;
  ASSERT_TRUE(r->GetDataInputStream()->ReadLong(v));
  EXPECT_EQ(v, 11);
  r->Reply(err);
  Await(id);
  EXPECT_EQ(first->sends, 1) << "the send point runs before the answer goes out";
}

// An answer that carries only a status (no exception object) must still
// reach the send point as a failure, not look like a normal reply.
TEST_F(ServerRequestInterceptorTest, SendPointIsToldOfAStatusOnlyAnswer) {
  struct Case {
    const char* name;
    std::uint32_t reply_status;  // 0: an ordinary Reply
    std::uint32_t expected;
  };
  // The status given to ReplyWithStatus must arrive in the send point's err unchanged, and a
  // normal reply must arrive there as 0.
  const Case cases[] = {
      {"normal reply", 0, 0},
      {"non-allocating failure", IOPStatus::kNoMemory, IOPStatus::kNoMemory},
      {"refusal", IOPStatus::kRequestDiscarded, IOPStatus::kRequestDiscarded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOPRef<ServerInterceptorList> list(new ServerInterceptorList());
    // Registered directly and not through Add, so the test keeps its own reference and can read
    // the probe until the Release at the end of the pass.
    auto* probe = new ProbeInterceptor(1);
    ErrorInfo rerr;
    ASSERT_TRUE(list->Register(probe, ServerInterceptorList::Group::kApplication, rerr));
    ServerRequestImpl* r = MakeRequest("op", {1}, true, list.get());
    const std::uint32_t id = r->GetRequestId();
    ErrorInfo err;
    r->SetState(ServerRequestImpl::kInDispatch);
    // Has to come before the answer, because the send points belong to a run of the application
    // interceptors; with no such run the probe's sends would stay 0.
    ASSERT_EQ(r->AppInvokeInterceptors(r->GetDataInputStream(), err), 1);
    if (c.reply_status != 0) {
      r->ReplyWithStatus(c.reply_status, err);
    } else {
      r->Reply(err);
    }
    Await(id);
    EXPECT_EQ(probe->sends, 1);
    // An empty id means that no exception object was passed, so the status is all that tells the
    // probe of the failure.
    EXPECT_EQ(probe->last_exception_id, "");
    EXPECT_EQ(probe->last_status, c.expected);
    probe->Release();
  }
}

TEST_F(ServerRequestInterceptorTest, StoppedRequestIsAnsweredWithAStatusNeverNormally) {
  struct Case {
    const char* name;
    std::uint32_t interceptor_status;  // what the stopping interceptor leaves
    bool adapter_moves_status;         // false: the heap ErrorInfo could not be made
    const char* expected_id;
  };
  // A stop without a status is answered with NO_PERMISSION. When the interceptor left a status,
  // that one decides, so kBadArgument gives BAD_PARAM. Both must hold even if the adapter could
  // not store the error on the request.
  const Case cases[] = {
      {"silent stop, status moved", 0, true, CORBA::NO_PERMISSION::kRepositoryId},
      {"silent stop, status lost", 0, false, CORBA::NO_PERMISSION::kRepositoryId},
      {"own status, lost", IOPStatus::kBadArgument, false, CORBA::BAD_PARAM::kRepositoryId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOPRef<ServerInterceptorList> list(new ServerInterceptorList());
    ErrorInfo rerr;
    // The result 0 stops the run here; the probe registered after it must therefore never be
    // called.
    auto* stopper = new ProbeInterceptor(0, c.interceptor_status);
    auto* after = new ProbeInterceptor(1);
    ASSERT_TRUE(list->Register(stopper, ServerInterceptorList::Group::kApplication, rerr));
    ASSERT_TRUE(list->Register(after, ServerInterceptorList::Group::kApplication, rerr));
    ServerRequestImpl* r = MakeRequest("op", {1}, true, list.get());
    const std::uint32_t id = r->GetRequestId();
    ErrorInfo err;
    r->SetState(ServerRequestImpl::kInDispatch);
    EXPECT_NE(r->AppInvokeInterceptors(r->GetDataInputStream(), err), 1);
    ASSERT_TRUE(err.IsSet()) << "a stop always leaves a status";
    EXPECT_EQ(after->receives, 0) << "the interceptors after a stop do not run";
    if (c.adapter_moves_status) {
      // Plays the adapter's part: the status is moved from the local err into an allocated one,
      // which the request then owns.
      auto* heap = new ErrorInfo();
      heap->MoveFrom(err);
      r->SetErrorInfo(heap);
    }
    // From here the caller's err carries nothing. In the "lost" cases the request must itself
    // remember that it was stopped, or Reply would send a normal result for an operation that
    // never ran.
    err.Clear();
    r->Reply(err);
    Record rec = Await(id);
    EXPECT_EQ(rec.kind, ReplyKind::kSystemException);
    EXPECT_EQ(rec.repository_id, c.expected_id);
    stopper->Release();
    after->Release();
  }
}

// The two groups run separately: a target run must not call the application probe, nor make the
// answer believe that application interceptors have run.
TEST_F(ServerRequestInterceptorTest, TargetInterceptorsAreAGroupOfTheirOwn) {
  auto* app = new ProbeInterceptor(1);
  auto* target = new ProbeInterceptor(1);
  Add(app, ServerInterceptorList::Group::kApplication);
  Add(target, ServerInterceptorList::Group::kTarget);
  ServerRequestImpl* r = MakeRequest("_is_a", {3}, true, m_list.get());
  ErrorInfo err;
  EXPECT_EQ(r->TargetInvokeInterceptors(err), 1);
  EXPECT_EQ(target->receives, 1);
  EXPECT_EQ(target->first_arg, -1) << "target interceptors get no arguments";
  EXPECT_EQ(app->receives, 0);
  EXPECT_FALSE(r->AppRunInterceptorResponse()) << "no application interceptor ran";
  r->Reply(err);
  // The application probe had no receive point for this request, so it gets no send point either.
  EXPECT_EQ(app->sends, 0);
}

TEST_F(ServerRequestInterceptorTest, RegistrationRefusesNullAndOverflow) {
  ErrorInfo err;
  EXPECT_FALSE(m_list->Register(nullptr, ServerInterceptorList::Group::kApplication, err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  // Fills the target group exactly to its limit, so the next registration is the first that has to
  // be refused.
  for (std::size_t i = 0; i < ServerInterceptorList::kCapacity; ++i) {
    Add(new ProbeInterceptor(1), ServerInterceptorList::Group::kTarget);
  }
  err.Clear();
  auto* extra = new ProbeInterceptor(1);
  EXPECT_FALSE(m_list->Register(extra, ServerInterceptorList::Group::kTarget, err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kImpLimit);
  // A refused registration keeps no reference, so the caller still owns the only one and has to
  // release it.
  EXPECT_EQ(extra->GetReferenceCount(), 1u);
  extra->Release();
  // The application group is still empty: neither the full target group nor the refused null entry
  // put anything into it.
  EXPECT_TRUE(m_list->IsEmpty(ServerInterceptorList::Group::kApplication));
}

// Registration publishes entries to dispatching threads without a lock.
class CountingInterceptor final : public ServerInterceptor {
 public:
  long ReceiveRequest(ServerRequestImpl&, CDRInputStream* args, ErrorInfo&) override {
    std::int32_t v = 0;
    // Counts only when the long reads as 7, the sole argument, so a run that began at a wrong read
    // position would add no hit. Relaxed order is enough, as no other data is published through
    // the counter.
    if (args != nullptr && args->ReadLong(v) && v == 7) hits.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  long SendResponse(ServerRequestImpl&, void*, const CORBA::Exception*, ErrorInfo&) override {
    return 1;
  }
  // Counts calls over all threads, not distinct threads: three hits may come from one reader
  // calling three times.
  std::atomic<int> hits{0};

 private:
  ~CountingInterceptor() override = default;
};

TEST_F(ServerRequestInterceptorTest, RegistrationWhileDispatchingIsSafe) {
  constexpr int kReaders = 3;
  std::vector<CountingInterceptor*> probes;
  for (std::size_t i = 0; i < ServerInterceptorList::kCapacity; ++i) {
    probes.push_back(new CountingInterceptor());
  }
  std::vector<ServerRequestImpl*> requests;
  for (int t = 0; t < kReaders; ++t) requests.push_back(MakeRequest("op", {7}, true, m_list.get()));
  // The readers dispatch before, during and after the registrations, until
  // they have seen the last entry too.
  test_support::StressRoles roles;
  roles.Add("interceptor passes", kReaders, kReaders * 100, [&](int t, int) {
    ServerRequestImpl* r = requests[static_cast<std::size_t>(t)];
    ErrorInfo err;
    EXPECT_EQ(r->AppInvokeInterceptors(r->GetDataInputStream(), err), 1);
    return 1;
  });
  std::size_t registered = 0;
  roles.Add("interceptors registered", 1, static_cast<long>(probes.size()), [&](int, int) {
    if (registered == probes.size()) {
      std::this_thread::yield();
      return false;
    }
    ErrorInfo err;
    EXPECT_TRUE(m_list->Register(probes[registered++], ServerInterceptorList::Group::kApplication, err));
    return true;
  });
  roles.Run([&] { return probes.back()->hits.load() >= kReaders; });
  for (ServerRequestImpl* r : requests) {
    ErrorInfo err;
    r->Reply(err);
  }
  for (CountingInterceptor* p : probes) p->Release();
}

// ---- concurrency -----------------------------------------------------------

// Two threads act on each request at once, as a dispatcher and the ORB core
// (withdrawal, a refusal, a second answer, or dropping it); every request
// must end exactly once and be freed.
TEST_F(ServerRequestTest, RacingAnswersEndEachRequestExactlyOnce) {
  constexpr int kRequests = 3000;
  constexpr int kThreads = 4;
  // kCount is no scenario but their number, 5, used as the modulus for the random choice.
  enum Scenario { kReplyVsWithdraw, kReplyVsStatus, kReplyVsReply, kLocateVsWithdraw, kDropped, kCount };
  // A fixed seed gives the same scenario to the same request in every run; the timing of the
  // threads still varies.
  std::mt19937 rng(20261222);
  std::vector<ServerRequestImpl*> requests(kRequests);
  std::vector<int> scenario(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    scenario[i] = static_cast<int>(rng() % kCount);
    if (scenario[i] == kLocateVsWithdraw) {
      requests[i] = MakeLocate(NewZEVKey());
    } else {
      requests[i] = MakeRequest("op");
    }
    // With these the count is 3. Either racer may answer first and so drop the acceptance
    // reference, and the other must still be able to call the request.
    requests[i]->AddReference();  // one for each racer
    requests[i]->AddReference();
    // A dropped request: the acceptance reference goes before the race, so
    // the last racer's release destroys it unanswered.
    if (scenario[i] == kDropped) requests[i]->Release();
  }

  std::atomic<int> ready{0};
  auto racer = [&](int self) {
    // A spinning start line: no thread begins before all four have arrived, so that none gets
    // through its requests before the others exist.
    ready.fetch_add(1);
    while (ready.load() < kThreads) {
    }
    for (int k = 0; k < kRequests; ++k) {
      const int i = k;  // the two racers of a request walk in step, so they collide
      // Each request has two neighbouring threads. Request 6 has thread 2 as dispatcher (6 % 4)
      // and thread 3 as core (7 % 4); request 7 has thread 3 as dispatcher and, since 8 % 4 is 0,
      // thread 0 as core.
      const bool dispatcher = i % kThreads == self;
      const bool core = (i + 1) % kThreads == self;
      if (!dispatcher && !core) continue;
      ServerRequestImpl* r = requests[i];
      ErrorInfo err;
      switch (scenario[i]) {
        case kReplyVsWithdraw:
        case kReplyVsStatus:
          if (dispatcher) {
            // The other racer may already have ended the request, so setting a state, writing a
            // result and storing an error must all be tolerated on a completed request.
            r->SetState(ServerRequestImpl::kInDispatch);
            r->GetDataOutputStream()->WriteLong(i);
            // Every third request fails, so the race is run with exception answers as well as
            // normal ones.
            if (i % 3 == 0) {
              auto* heap = new ErrorInfo();
              heap->SetIOPErrorFromStatus(IOPStatus::kObjectNotActive);
              r->SetErrorInfo(heap);
            }
            r->Reply(err);
          } else if (scenario[i] == kReplyVsWithdraw) {
            r->Withdraw();
          } else {
            r->ReplyWithStatus(IOPStatus::kTransient, err);
          }
          break;
        case kReplyVsReply:
          // Both racers take this same path; one answer wins and the other must do nothing.
          r->Reply(err);
          break;
        case kLocateVsWithdraw:
          if (dispatcher) {
            r->SetState(ServerRequestImpl::kInDispatch);
            r->LocateReply(nullptr, err);
          } else {
            r->Withdraw();
          }
          break;
        // Dropped requests get no call at all. Both racers go straight to the Release below, and
        // the later of the two destroys the request, which then has to answer itself.
        default:
          break;
      }
      // Last use of r in this pass: the other racer may have released already, so the request can
      // be gone after this.
      r->Release();  // the racer's own reference
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(racer, t);
  for (auto& t : threads) t.join();

  int sent = 0;
  for (int i = 0; i < kRequests; ++i) {
    // Records are looked up by i + 1, because one thread created the requests in order on a fresh
    // channel that numbers them from 1. After the join each must already be there, so TakeReply is
    // used and not a wait.
    Record rec;
    // A withdrawal that met a dispatcher ends the request only at the
    // dispatcher's answer, which came before the join.
    ASSERT_TRUE(m_channel->TakeReply(static_cast<std::uint32_t>(i + 1), rec)) << "request " << i;
    EXPECT_LE(rec.send_count, 1u);
    // An answer is sent exactly when the request ended as answered; a withdrawn one must have no
    // send at all. A dropped request counts as answered, since it sends its own exception.
    EXPECT_EQ(rec.sent, rec.end == RequestEnd::kAnswered);
    sent += rec.sent ? 1 : 0;
  }
  const InProcessChannel::Counts counts = m_channel->GetCounts();
  // The three kinds of end must add up to 3000, with none missing or counted twice. No request
  // here is oneway, so the first two make up the sum.
  EXPECT_EQ(counts.answered + counts.withdrawn + counts.oneway, std::uint64_t{kRequests});
  EXPECT_EQ(counts.sent, std::uint64_t(sent));
  EXPECT_EQ(counts.duplicate_sends, 0u);
  EXPECT_EQ(counts.duplicate_ends, 0u);
}

// ---- registries ------------------------------------------------------------

class CountingNotifier final : public IOPRoot {
 public:
  // Keeps the kind it was made with, so the test can see that the identification reached the entry
  // function intact.
  explicit CountingNotifier(unsigned long kind) : kind(kind) {}
  unsigned long kind;

 private:
  ~CountingNotifier() override = default;
};

// The entry function that gets registered. It receives the identification as an untyped pointer,
// so the caller must pass a NotifierIdentificationImpl; null is refused with kBadArgument. The new
// object is returned with its first reference, which passes to the InterceptorInfo.
IOPRoot* MakeNotifier(ORBImpl*, void* identification, ErrorInfo& err) {
  auto* id = static_cast<NotifierIdentificationImpl*>(identification);
  if (id == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  return new CountingNotifier(id->GetKind());
}

TEST(InterceptorInfoTest, NotifierEntryMakesTheObjectTheManagerKeeps) {
  // A category of this test's own, so that no other registration interferes.
  constexpr const char* kCategory = "Infrastructure.ServerRequestTest";
  // Stands in for the ORB: only its address travels.
  auto* orb = reinterpret_cast<ORBImpl*>(static_cast<std::uintptr_t>(0x1000));
  ErrorInfo err;
  {
    InterceptorInfo info;
    EXPECT_FALSE(info.Initialize(orb, "Notifiers", kCategory, nullptr, err));
    EXPECT_FALSE(err.IsSet()) << "no entry is not an error";
  }
  ASSERT_TRUE(InterceptorInfo::Register("Notifiers", kCategory, &MakeNotifier, err));
  // Declared outside the block because it has to outlive the InterceptorInfo that made the object.
  IOPRoot* kept = nullptr;
  {
    InterceptorInfo info;
    ASSERT_TRUE(info.Initialize(orb, "Notifiers", kCategory, nullptr, err));
    IOPRoot* manager = nullptr;
    NotifierIdentificationImpl ident(orb, manager, NotifierIdentificationImpl::kAdapterManager);
    info.CallEntry(orb, &ident, err);
    ASSERT_FALSE(err.IsSet());
    // GetObject adds no reference. The object would go with info at the end of the block if the
    // line below did not take one.
    kept = info.GetObject();
    ASSERT_NE(kept, nullptr);
    kept->AddReference();  // what the manager does
    // The kind given as kAdapterManager has the value 1 and must arrive unchanged through
    // CallEntry and MakeNotifier.
    EXPECT_EQ(static_cast<CountingNotifier*>(kept)->kind, 1u);
  }
  EXPECT_EQ(kept->GetReferenceCount(), 1u) << "the info dropped its own reference";
  kept->Release();

  // A null ORB is a caller's mistake and sets an error, unlike the pair of names below for which
  // nothing is registered: that one returns false and leaves err unset.
  EXPECT_FALSE(InterceptorInfo().Initialize(nullptr, "Notifiers", kCategory, nullptr, err));
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  EXPECT_FALSE(InterceptorInfo().Initialize(orb, "Notifiers", "Other", nullptr, err));
  EXPECT_FALSE(err.IsSet());
  // The registry is shared by the whole process, so the entry is taken out again; the result also
  // confirms that it was still there.
  EXPECT_TRUE(InterceptorInfo::Unregister("Notifiers", kCategory));
}

class RecordingObserver final : public ActivationObserver {
 public:
  // The only operation overridden, so the other notifications fall through to the base class. That
  // is how the test can check that the base leaves its arguments alone.
  void ObjectActivated(const char*, OID*, unsigned long servant_id, ErrorInfo&) override {
    last = servant_id;
  }
  unsigned long last = 0;
};

TEST(ActivationObserverTest, DefaultIsInstallableAndCounted) {
  // GetDefault returns a counted reference, so this one has to be released at the end, after the
  // slot has been set back.
  ActivationObserver* before = ActivationObserver::GetDefault();  // restored at the end
  auto* observer = new RecordingObserver();
  ActivationObserver::SetDefault(observer);
  ActivationObserver* got = ActivationObserver::GetDefault();
  ASSERT_EQ(got, observer);
  EXPECT_EQ(observer->KAJ__GetRefCount(), 3u);  // ours, the default slot's, got's
  ErrorInfo err;
  unsigned long state_control = 1;
  got->PrepareObjKey(nullptr, nullptr, &state_control, 0, err);  // the base does nothing
  got->ObjectActivated(nullptr, nullptr, 42, err);
  EXPECT_FALSE(err.IsSet());
  // The base's PrepareObjKey was given this variable by address and must not have changed it.
  EXPECT_EQ(state_control, 1u);
  EXPECT_EQ(observer->last, 42u);
  CORBA::release(got);
  ActivationObserver::SetDefault(nullptr);
  EXPECT_EQ(ActivationObserver::GetDefault(), nullptr);
  // Down from 3: releasing got took one, and clearing the slot made it drop the one it held.
  EXPECT_EQ(observer->KAJ__GetRefCount(), 1u);
  CORBA::release(observer);
  // SetDefault takes a reference of its own, so the one from GetDefault is still the test's to
  // release. If no observer was installed before, both calls receive null, which CORBA::release
  // accepts.
  ActivationObserver::SetDefault(before);
  CORBA::release(before);
}

}  // namespace
