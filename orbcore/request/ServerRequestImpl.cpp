/*
 * Carries one incoming request from the copy of its message to its single answer. Create puts the
 * object, operation name, arguments and room for a small reply into one block, from a RequestPool
 * or the heap. During dispatch the object collects errors, a forward target, the adapter and
 * interceptor results. The answering calls, Withdraw and the destructor compete for the
 * m_completed flag, and only the winner ends the request. For an answer, Complete composes a
 * ReplyMessage, runs the send point where due, sends, tells the channel and lets go of the
 * adapter, in that order.
 */
#include "orbcore/request/ServerRequestImpl.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/StatusExceptionTable.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/base/ThreadExitNotifier.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ZEVObjKey.h"
#include "orbcore/request/ObjectAdapter.h"
#include "orbcore/request/RequestPool.h"
#include "orbcore/request/RequestTrace.h"
#include "orbcore/request/ServerInterceptor.h"
#include "orbcore/request/ServerInterceptorList.h"

std::atomic<long> ServerRequestImpl::s_live_count{0};

namespace {

// Statuses that mean "no such object here": a locate request answers them
// with UNKNOWN_OBJECT rather than an exception.
bool IsNoSuchObject(std::uint32_t status) noexcept {
  return status == IOPStatus::kObjectNotActive || status == IOPStatus::kAdapterNotFound ||
         status == IOPStatus::kStaleIncarnation || status == IOPStatus::kObjectNotExist;
}

// The body fields are cleared so that no results go out with an exception. The id is kept as a
// pointer and has to stay valid until the reply is sent.
void SetSystemException(ReplyMessage& reply, ReplyKind kind, const char* id, std::uint32_t minor,
                        CORBA::CompletionStatus completed) noexcept {
  reply.kind = kind;
  reply.repository_id = id;
  reply.minor = minor;
  reply.completed = completed;
  reply.body = nullptr;
  reply.body_length = 0;
  reply.referenced = nullptr;
  reply.referenced_length = 0;
}

void SetStatusException(ReplyMessage& reply, ReplyKind kind, std::uint32_t status,
                        CORBA::CompletionStatus completed) noexcept {
  SetSystemException(reply, kind, FindStatusMapping(status).repository_id, status, completed);
}

}  // namespace

namespace {

// Room a heap block keeps behind the message for the reply's first octets.
constexpr std::size_t kReplyRoom = 128;
// A reply stream starts on the block's rest only when that is worth it.
constexpr std::size_t kMinReplyBuffer = 32;

constexpr std::size_t RoundUp16(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

}  // namespace

// Lays out a block as header, object rounded up to 16, then room. `room` is the least the caller
// needs: a pool block raises it to all that is left of its 1024 octets, a heap block gives just
// that much. The header records the final room for PlaceMessage and the pool for operator delete,
// where a null pool means the heap. On a null return the constructor is not run.
void* ServerRequestImpl::operator new(std::size_t size, RequestPool* pool,
                                      std::size_t room) noexcept {
  const std::size_t before = sizeof(BlockHeader) + RoundUp16(size);
  void* block = nullptr;
  if (pool != nullptr && room <= RequestPool::kBlockSize - before) {
    block = pool->Take();
    if (block != nullptr) room = RequestPool::kBlockSize - before;
  }
  if (block == nullptr) {
    pool = nullptr;
    // Keeps before + room from wrapping round to a small allocation.
    if (room > SIZE_MAX / 2) return nullptr;
    block = ::operator new(before + room, std::nothrow);
    if (block == nullptr) return nullptr;
  }
  auto* header = new (block) BlockHeader{pool, room};
  return header + 1;
}

// Runs after the destructor, so it reads only the header in front of the object. Give can free the
// pool along with its last block, hence nothing touches the pool after it.
void ServerRequestImpl::operator delete(void* object) noexcept {
  if (object == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(object) - 1;
  RequestPool* pool = header->pool;
  if (pool != nullptr) {
    pool->Give(header);
  } else {
    ::operator delete(header);
  }
}

void ServerRequestImpl::operator delete(void* object, RequestPool*, std::size_t) noexcept {
  operator delete(object);
}

std::size_t ServerRequestImpl::RoomOffset() noexcept { return RoundUp16(sizeof(ServerRequestImpl)); }

// Returns null with a status in err on failure. A null operation is accepted only for a locate
// request, which gets a fixed name instead.
ServerRequestImpl* ServerRequestImpl::Create(ReplyChannel* channel, const Header& header,
                                             ErrorInfo& err) {
  IOPRef<ObjKey> key(header.key);  // adopted on every path
  if (channel == nullptr || (!header.is_locate && header.operation == nullptr)) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  ReplyAddress to;
  to.request_id = header.request_id;
  to.version = header.version;
  to.order = header.order;
  to.is_locate = header.is_locate;
  to.response_expected = header.is_locate || header.response_expected;
  // The message buffer is the transport's and is reused for its next
  // message: the operation name and the arguments are copied behind the
  // object, in the same block.
  const char* operation = header.is_locate ? kLocateOperation : header.operation;
  const std::size_t op_length = std::strlen(operation);
  const std::size_t body_length = header.body != nullptr ? header.body_length : 0;
  const std::size_t message = op_length + 1 + body_length;
  // Asks for room for the message and 128 octets of reply: an operation "ping" with 10 octets of
  // arguments makes 4 + 1 + 10 = 15, so the room is 143.
  auto* request = new (header.pool, message + kReplyRoom) ServerRequestImpl(
      channel, to, header.interceptors, channel->ReplyBodyAlignmentOffset(to));
  if (request == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  request->m_key = std::move(key);
  request->m_char_code_set = header.char_code_set;
  request->m_wchar_code_set = header.wchar_code_set;
  request->PlaceMessage(header, operation, op_length, body_length);
  return request;
}

ServerRequestImpl::ServerRequestImpl(ReplyChannel* channel, const ReplyAddress& to,
                                     ServerInterceptorList* interceptors, std::size_t reply_offset)
    : m_channel(IOPRef<ReplyChannel>::Share(channel)),
      m_address(to),
      m_interceptors(IOPRef<ServerInterceptorList>::Share(interceptors)),
      m_output(to.order, to.version, reply_offset) {
  s_live_count.fetch_add(1, std::memory_order_relaxed);
}

// Depends on the object standing right behind its BlockHeader, as operator new placed it.
// m_operation and m_input point into this block, so what they refer to lasts no longer than the
// request.
void ServerRequestImpl::PlaceMessage(const Header& header, const char* operation,
                                     std::size_t op_length, std::size_t body_length) {
  auto* room = reinterpret_cast<std::uint8_t*>(this) + RoomOffset();
  const std::size_t room_size = (reinterpret_cast<BlockHeader*>(this) - 1)->room;
  std::memcpy(room, operation, op_length + 1);
  m_operation = reinterpret_cast<const char*>(room);
  std::uint8_t* body = room + op_length + 1;
  if (body_length > 0) std::memcpy(body, header.body, body_length);
  m_input = CDRInputStream(body, body_length, header.order, header.version,
                           header.body_alignment_offset);
  // Whatever the block has left takes a small reply without an allocation.
  const std::size_t used = (op_length + 1 + body_length + 7) & ~std::size_t{7};
  // Rounded up to 8, a 15-octet message uses 16; of a heap block's 143 octets 127 remain, more
  // than the minimum of 32, so the reply starts there.
  if (used < room_size && room_size - used >= kMinReplyBuffer) {
    m_output.UseBuffer(room + used, room_size - used);
  }
}

ServerRequestImpl::~ServerRequestImpl() {
  // Winning the flag here means that nobody answered. Interceptors stay out of this path: a
  // reference taken now could no longer keep the object alive.
  if (BeginCompletion()) {
    // Released without an answer: the ORB core answers it itself, so that
    // no caller waits forever.
    Outcome outcome;
    outcome.status = IOPStatus::kUnanswered;
    outcome.completed = m_entered_dispatch.load(std::memory_order_acquire)
                            ? CORBA::COMPLETED_MAYBE
                            : CORBA::COMPLETED_NO;
    ErrorInfo ignored;
    Complete(outcome, ignored, false);
  }
  ReleaseTargetAdapter();
  // Before the live count drops, so that a request counted gone holds nothing.
  if (m_kept_drop != nullptr) m_kept_drop(m_kept);
  m_forward.reset();
  m_key.reset();
  m_interceptors.reset();
  s_live_count.fetch_sub(1, std::memory_order_acq_rel);
}

ZEVObjKey* ServerRequestImpl::GetObjKey() const noexcept { return ZEVObjKey::DynamicCast(m_key.get()); }

void ServerRequestImpl::SetState(unsigned long state) noexcept {
  if (state == kInDispatch) {
    // Stays set when the state moves on, so the destructor can still tell a request that may have
    // run from one that did not.
    m_entered_dispatch.store(true, std::memory_order_release);
    // Every dispatch passes here on the thread that runs it, whether a loop
    // of run()/perform_work or the queuing thread of an urgent request: the
    // POA Current keeps a record for that thread, which must hear of its end.
    ThreadExitNotifier::NoteThreadUse();
  }
  m_state.store(state, std::memory_order_release);
}

// One caller gets true, however many threads race, and that caller must carry the request to its
// end.
bool ServerRequestImpl::BeginCompletion() noexcept {
  bool expected = false;
  return m_completed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void ServerRequestImpl::Reply(ErrorInfo& err) { CompleteAndRelease(Outcome{}, err); }

void ServerRequestImpl::LocateReply(IOR* forward, ErrorInfo& err) {
  Outcome outcome;
  outcome.locate_call = true;
  outcome.forward = forward;
  CompleteAndRelease(outcome, err);
}

void ServerRequestImpl::ReplyWithStatus(std::uint32_t status, ErrorInfo& err) {
  ReplyWithStatus(status, FindStatusMapping(status).completed, err);
}

void ServerRequestImpl::ReplyWithStatus(std::uint32_t status, CORBA::CompletionStatus completed,
                                        ErrorInfo& err) {
  Outcome outcome;
  // A zero status would read as success; the caller meant a failure.
  outcome.status = status != 0 ? status : IOPStatus::kInternal;
  outcome.completed = completed;
  CompleteAndRelease(outcome, err);
}

// A request still queued is ended right here without Complete, so neither a send point nor a trace
// line follows. For one in dispatch only the state changes: the dispatcher's later answer finds it
// in Complete and sends nothing.
void ServerRequestImpl::Withdraw() noexcept {
  unsigned long state = GetState();
  while (state != kAccepted && state != kWithdrawnWhileQueued) {
    // Being dispatched: the dispatcher's answer completes it.
    if (state == kWithdrawnWhileDispatching) return;
    // A failed exchange reloads state and the loop tests it afresh, so a change made meanwhile by
    // another thread is taken into account.
    if (m_state.compare_exchange_weak(state, kWithdrawnWhileDispatching,
                                      std::memory_order_acq_rel)) {
      return;
    }
  }
  if (!BeginCompletion()) return;
  m_state.store(kWithdrawnWhileQueued, std::memory_order_release);
  m_channel->EndRequest(m_address, RequestEnd::kWithdrawn);
  ReleaseTargetAdapter();
  Release();  // the acceptance reference
}

void ServerRequestImpl::CompleteAndRelease(const Outcome& outcome, ErrorInfo& err) {
  // The first answer releases the acceptance reference, so a caller that may come second needs a
  // reference of its own even to get this far.
  if (!BeginCompletion()) {
    if (IsTraceOn()) IOPTrace::Line(0, "ServerRequestImpl: second answer ignored, id ", GetRequestId());
    return;
  }
  Complete(outcome, err, true);
  Release();  // the acceptance reference; the request may be gone now
}

// Requires that the caller has won BeginCompletion. EndRequest is called for every outcome, also
// when the send failed or no reply was due. Withdrawal is tested first, so a withdrawn oneway
// request ends as withdrawn.
void ServerRequestImpl::Complete(const Outcome& outcome, ErrorInfo& err, bool run_interceptors) {
  const unsigned long state = GetState();
  RequestEnd end = RequestEnd::kAnswered;
  ReplyMessage reply;
  std::uint32_t send_status = 0;
  if (state == kWithdrawnWhileQueued || state == kWithdrawnWhileDispatching) {
    end = RequestEnd::kWithdrawn;
  } else if (!m_address.response_expected) {
    end = RequestEnd::kOneway;
  } else {
    reply.to = &m_address;
    if (m_address.is_locate) {
      ComposeLocate(outcome, reply);
    } else {
      ComposeOrdinary(outcome, reply);
    }
    // The reply is already composed and may point into m_output, so the send point can observe the
    // answer but must not write to that stream.
    if (run_interceptors && AppRunInterceptorResponse()) RunSendPoint(outcome);
    ErrorInfo send_err;
    m_channel->SendReply(reply, send_err);
    if (send_err.IsSet()) {
      send_status = send_err.GetStatus();
      err.MoveFrom(send_err);
    }
  }
  // Before the adapter is let go of: the line names it. One relaxed load
  // when the level is below.
  if (IOPTrace::IsAt(TraceLevel::kRequests)) {
    RequestTrace::Print(*this, end, end == RequestEnd::kAnswered ? &reply : nullptr, send_status);
  }
  m_channel->EndRequest(m_address, end);
  ReleaseTargetAdapter();
}

// The send point learns of a failed answer from the exception, or, for an
// answer that carries only a status (ReplyWithStatus, a stopping
// interceptor, a plain heap status), from err: never as if it succeeded.
// A plain status does not allocate, so the non-allocating path stays so.
void ServerRequestImpl::RunSendPoint(const Outcome& outcome) {
  std::uint32_t status = 0;
  CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
  const CORBA::Exception* exception = nullptr;
  ErrorInfo told;
  if (EffectiveStatus(outcome, status, completed, exception) && exception == nullptr) {
    told.SetIOPErrorFromStatus(status, completed);
  }
  m_response_run = true;
  m_interceptors->RunSendResponse(*this, nullptr, exception, told);
}

// Finds the failure to report, in order of precedence: the status given with this answer, the
// error stored by SetErrorInfo, then the status of an interceptor that stopped the request.
// Returns false when there is none, leaving status and completed as the caller set them. Only the
// stored error can supply an exception.
bool ServerRequestImpl::EffectiveStatus(const Outcome& outcome, std::uint32_t& status,
                                        CORBA::CompletionStatus& completed,
                                        const CORBA::Exception*& exception) const noexcept {
  exception = nullptr;
  if (outcome.status != 0) {
    status = outcome.status;
    completed = outcome.completed;
    return true;
  }
  if (m_error && m_error->IsSet()) {
    status = m_error->GetStatus();
    completed = m_error->GetCompleted();
    exception = m_error->GetException();
    return true;
  }
  // Makes a stopped request fail even when it is answered by plain Reply: with a stop status of
  // 97130 and no stored error, an ordinary request gets a system exception with minor 97130.
  if (m_stopped_status != 0) {
    status = m_stopped_status;
    completed = FindStatusMapping(status).completed;
    return true;
  }
  return false;
}

// A nonstandard system exception becomes UNKNOWN but keeps its completion status. One that is
// neither a system nor a user exception becomes UNKNOWN with COMPLETED_MAYBE, as it does not tell
// how far the operation got.
void ServerRequestImpl::ComposeFromException(const CORBA::Exception& e, ReplyMessage& reply) {
  if (const CORBA::SystemException* se = CORBA::SystemException::_narrow(&e)) {
    // Only the standard exceptions mean something to a peer.
    if (IOPCORBAMap::IsStandardSystemException(se->get_id())) {
      SetSystemException(reply, ReplyKind::kSystemException, se->get_id(), se->minor(),
                         se->completed());
    } else {
      SetSystemException(reply, ReplyKind::kSystemException, CORBA::UNKNOWN::kRepositoryId,
                         IOPStatus::kUnknown, se->completed());
    }
    return;
  }
  const auto* ue = dynamic_cast<const CORBA::UserException*>(&e);
  if (ue == nullptr) {
    SetSystemException(reply, ReplyKind::kSystemException, CORBA::UNKNOWN::kRepositoryId,
                       IOPStatus::kUnknown, CORBA::COMPLETED_MAYBE);
    return;
  }
  // A user exception replaces whatever results were written.
  m_output.Reset();
  m_output.WriteString(ue->get_id());
  ue->KAJ__marshal(m_output);
  if (ComposeBodyFailure(reply, CORBA::COMPLETED_MAYBE)) return;
  reply.kind = ReplyKind::kUserException;
  reply.repository_id = ue->get_id();
  reply.body = m_output.Data();
  reply.body_length = m_output.Size();
}

// The writes to m_output are not checked one by one, so this has to run before its data goes into
// a reply. The caller supplies the completion: YES when an operation's results could not be
// written, MAYBE for a user exception.
bool ServerRequestImpl::ComposeBodyFailure(ReplyMessage& reply, CORBA::CompletionStatus completed) {
  if (m_output.IsOk()) return false;
  ErrorInfo failed;
  m_output.GetError(failed);
  SetStatusException(reply, ReplyKind::kSystemException, failed.GetStatus(), completed);
  return true;
}

void ServerRequestImpl::ComposeOrdinary(const Outcome& outcome, ReplyMessage& reply) {
  std::uint32_t status = 0;
  CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
  const CORBA::Exception* exception = nullptr;
  if (EffectiveStatus(outcome, status, completed, exception)) {
    if (exception != nullptr) {
      ComposeFromException(*exception, reply);
    } else {
      SetStatusException(reply, ReplyKind::kSystemException, status, completed);
    }
    return;
  }
  IOR* forward = outcome.forward != nullptr ? outcome.forward : m_forward.get();
  // A target from SetForwardIOR counts only once the state is kForwarded; one passed with the
  // answer counts at once and takes precedence. Forwarded without a target becomes
  // kObjectNotExist, since a location forward needs a reference to carry.
  if (GetState() == kForwarded || outcome.forward != nullptr) {
    if (forward == nullptr) {
      SetStatusException(reply, ReplyKind::kSystemException, IOPStatus::kObjectNotExist,
                         CORBA::COMPLETED_NO);
      return;
    }
    reply.kind = ReplyKind::kLocationForward;
    reply.forward = forward;
    return;
  }
  if (outcome.locate_call) {
    // An operation that happens to be named "_locate" went the locate way:
    // no servant ran it.
    SetStatusException(reply, ReplyKind::kSystemException, IOPStatus::kBadOperation,
                       CORBA::COMPLETED_NO);
    return;
  }
  if (ComposeBodyFailure(reply, CORBA::COMPLETED_YES)) return;
  reply.kind = ReplyKind::kNoException;
  reply.body = m_output.Data();
  reply.body_length = m_output.Size();
  reply.referenced = m_output.ReferencedData();
  reply.referenced_length = m_output.ReferencedSize();
}

void ServerRequestImpl::ComposeLocate(const Outcome& outcome, ReplyMessage& reply) {
  std::uint32_t status = 0;
  CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
  const CORBA::Exception* exception = nullptr;
  if (EffectiveStatus(outcome, status, completed, exception)) {
    // Comes before the exception is looked at, so a missing object answers unknown even when the
    // error also carries an exception.
    if (IsNoSuchObject(status)) {
      reply.kind = ReplyKind::kLocateUnknownObject;
      return;
    }
    const CORBA::SystemException* se = CORBA::SystemException::_narrow(exception);
    if (se != nullptr && IOPCORBAMap::IsStandardSystemException(se->get_id())) {
      SetSystemException(reply, ReplyKind::kLocateSystemException, se->get_id(), se->minor(),
                         se->completed());
    } else if (exception != nullptr) {
      SetSystemException(reply, ReplyKind::kLocateSystemException, CORBA::UNKNOWN::kRepositoryId,
                         IOPStatus::kUnknown, completed);
    } else {
      SetStatusException(reply, ReplyKind::kLocateSystemException, status, completed);
    }
    return;
  }
  IOR* forward = outcome.forward != nullptr ? outcome.forward : m_forward.get();
  if (GetState() == kForwarded || outcome.forward != nullptr) {
    reply.kind = forward != nullptr ? ReplyKind::kLocateObjectForward
                                    : ReplyKind::kLocateUnknownObject;
    reply.forward = forward;
    return;
  }
  // No adapter is asked: with no error and no forward, a key in this ORB's form is enough to
  // answer that the object is here.
  reply.kind = GetObjKey() != nullptr ? ReplyKind::kLocateObjectHere
                                      : ReplyKind::kLocateUnknownObject;
}

void ServerRequestImpl::SetErrorInfo(ErrorInfo* heap) {
  if (heap == nullptr) return;
  std::unique_ptr<ErrorInfo> adopted(heap);
  // The reply being sent may hold an id from the stored error's exception, so that error must not
  // be replaced once completion has begun.
  if (IsCompleted()) return;  // too late to matter; freed here
  m_error = std::move(adopted);
}

// Holds one object only. On false the object remains the caller's. The drop function marks the
// slot as taken, so a null object occupies it too, and drop is then called with null.
bool ServerRequestImpl::KeepUntilFreed(void* object, void (*drop)(void*) noexcept) noexcept {
  if (m_kept_drop != nullptr || drop == nullptr) return false;
  m_kept = object;
  m_kept_drop = drop;
  return true;
}

void ServerRequestImpl::SetForwardIOR(IOR* adopted) noexcept {
  m_forward.reset(adopted);
}

void ServerRequestImpl::SetTargetAdapter(ObjectAdapter* adopted) noexcept {
  // The exchange hands each old adapter to one caller, so its reference is dropped once even if
  // two threads release together.
  ObjectAdapter* old = m_target_adapter.exchange(adopted, std::memory_order_acq_rel);
  if (old != nullptr) old->Release();
}

void ServerRequestImpl::ReleaseTargetAdapter() noexcept { SetTargetAdapter(nullptr); }

long ServerRequestImpl::AppInvokeInterceptors(CDRInputStream* args, ErrorInfo& err) {
  if (!m_interceptors ||
      m_interceptors->IsEmpty(ServerInterceptorList::Group::kApplication)) {
    return ServerInterceptor::kGoOn;
  }
  // Set before the run, so that a request stopped by an interceptor still passes the send point
  // when it is answered.
  m_app_interceptors_ran = true;
  const long result = m_interceptors->RunReceiveRequest(
      ServerInterceptorList::Group::kApplication, *this, args, err);
  if (result != ServerInterceptor::kGoOn) m_stopped_status = err.GetStatus();
  return result;
}

// Leaves m_app_interceptors_ran alone, so a request that went only through this group gets no send
// point from Complete.
long ServerRequestImpl::TargetInvokeInterceptors(ErrorInfo& err) {
  if (!m_interceptors) return ServerInterceptor::kGoOn;
  const long result =
      m_interceptors->RunReceiveRequest(ServerInterceptorList::Group::kTarget, *this, nullptr, err);
  if (result != ServerInterceptor::kGoOn) m_stopped_status = err.GetStatus();
  return result;
}

// Runs the send point ahead of the answer; setting m_response_run keeps Complete from running it
// again. The exception is adopted and freed on return, even without interceptors, so the caller
// must not use it afterwards.
long ServerRequestImpl::AppResponseInterceptors(void* result, ErrorInfo& err,
                                                CORBA::Exception* exception) {
  std::unique_ptr<CORBA::Exception> adopted(exception);
  if (!m_interceptors) return ServerInterceptor::kGoOn;
  m_response_run = true;
  return m_interceptors->RunSendResponse(*this, result, adopted.get(), err);
}

bool ServerRequestImpl::AppRunInterceptorResponse() const noexcept {
  return m_app_interceptors_ran && !m_response_run && m_interceptors &&
         !m_interceptors->IsEmpty(ServerInterceptorList::Group::kApplication);
}

void ServerRequestImpl::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "ServerRequestImpl:");
  IOPTrace::Line(indent + 1, "name = ", TraceText(m_operation), ", id ", m_address.request_id,
                 m_address.is_locate ? ", locate" : "",
                 m_address.response_expected ? "" : ", oneway");
  IOPTrace::Line(indent + 1, "state = ", GetState(), IsCompleted() ? ", completed" : "");
  // Shows the stored error's status only; one passed with the answer or left by a stopping
  // interceptor does not appear here.
  IOPTrace::Line(indent + 1, "misc = status ", m_error ? m_error->GetStatus() : 0u,
                 ", forward ", m_forward ? "yes" : "no");
  IOPRoot::TraceState(indent + 1);
}
