// ServerRequestImpl: one request the ORB core accepted (an operation or a
// locate request), from acceptance to its one answer on its ReplyChannel.
// The state and the completion flag are atomic; the rest belongs to the
// thread that dispatches and then answers the request. Every request ends
// exactly once: answered, withdrawn, or answered by the ORB core itself.
// One block holds the object, its operation name and arguments and the
// first octets of its reply; a channel's RequestPool recycles the blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/request/ReplyChannel.h"

class IOR;
class ObjKey;
class ObjectAdapter;
class RequestPool;
class ServerInterceptorList;
class ZEVObjKey;

class ServerRequestImpl final : public IOPRoot {
 public:
  // Request states. A new request is kAccepted, and stays so while queued.
  // The adapter sets kInDispatch when it hands the request to its processor,
  // kWithdrawnWhileQueued when RemoveRequest takes it out of the queue (the
  // ORB core then calls Withdraw) and kWithdrawnWhileDispatching when
  // RemoveRequest meets it in dispatch (its answer then sends nothing); the
  // POA sets kForwarded with a forward IOR (none: OBJECT_NOT_EXIST).
  static constexpr unsigned long kWithdrawnWhileQueued = 0;
  static constexpr unsigned long kWithdrawnWhileDispatching = 1;
  static constexpr unsigned long kForwarded = 2;
  static constexpr unsigned long kInDispatch = 3;
  static constexpr unsigned long kAccepted = 4;

  // The operation name a locate request reports, by which the adapter layer
  // routes it to LocateRequest. The locate kind itself is IsLocate().
  static constexpr const char* kLocateOperation = "_locate";

  // What the transport read from the message.
  struct Header {
    std::uint32_t request_id = 0;
    CDR::Version version{};
    CDR::ByteOrder order = CDR::NativeByteOrder();
    bool response_expected = true;  // false: oneway (ignored for locate requests)
    bool is_locate = false;         // a LocateRequest message
    const char* operation = nullptr;  // copied; ignored for locate requests
    // The message's object key, one reference adopted (released even when
    // Create fails). Null when the message carried no key that decodes.
    // Requests may share one key object: nobody changes a request's key.
    ObjKey* key = nullptr;
    // The argument octets (copied), aligned from `body_alignment_offset`.
    const std::uint8_t* body = nullptr;
    std::size_t body_length = 0;
    std::size_t body_alignment_offset = 0;
    // The ORB's interceptors (a reference is added), or null for none.
    ServerInterceptorList* interceptors = nullptr;
    // The transmission code sets the connection negotiated (0: none yet).
    std::uint32_t char_code_set = 0;
    std::uint32_t wchar_code_set = 0;
    // Where the request's memory comes from when it fits a block (null:
    // the heap, one allocation for the request and its copies).
    RequestPool* pool = nullptr;
  };

  // A new request on `channel` (a reference is added to the channel). Null
  // channel, or an ordinary request without an operation name: 98618; out
  // of memory: 98364. On failure there is no request, and the caller
  // answers the message itself.
  //
  // Ownership. The request comes with one reference, the acceptance
  // reference, which belongs to the ORB core. It is given up only by
  // completing the request: an answer (Reply, LocateReply, ReplyWithStatus)
  // or a withdrawal (Withdraw, or an answer to a request in state 0 or 1,
  // which sends nothing). The adapter layer queues, dispatches and answers
  // requests but never releases one. After answering, a request may already
  // be gone: a caller that still needs it, or that answers or withdraws it
  // while another thread may too, holds a reference of its own
  // (IOPRef::Share). A queued request must be completed, never released
  // plainly: the queue holds no reference, so that release would free a
  // request still queued. A request in no queue released without being
  // completed answers itself on the way out: TRANSIENT, minor 97100,
  // completion NO if it never entered dispatch and MAYBE if it did. A
  // compare-exchange picks the one completion among racing answers.
  [[nodiscard]] static ServerRequestImpl* Create(ReplyChannel* channel, const Header& header,
                                                 ErrorInfo& err);

  // The key when it is one of this ORB's, else null. No reference added.
  [[nodiscard]] ZEVObjKey* GetObjKey() const noexcept;
  // Any key the message carried (another ORB's included), or null.
  [[nodiscard]] ObjKey* GetRawObjKey() const noexcept { return m_key.get(); }
  // kLocateOperation for a locate request.
  [[nodiscard]] const char* GetOperation() const noexcept { return m_operation; }

  [[nodiscard]] unsigned long GetState() const noexcept {
    return m_state.load(std::memory_order_acquire);
  }
  // kInDispatch also arms the calling thread's exit notification
  // (ThreadExitNotifier), as the dispatch may fill its POA Current record.
  void SetState(unsigned long state) noexcept;

  [[nodiscard]] bool IsLocate() const noexcept { return m_address.is_locate; }
  [[nodiscard]] bool IsResponseExpected() const noexcept { return m_address.response_expected; }
  [[nodiscard]] std::uint32_t GetRequestId() const noexcept { return m_address.request_id; }
  [[nodiscard]] const ReplyAddress& GetReplyAddress() const noexcept { return m_address; }
  // The transmission code sets (TCS-C, TCS-W) its connection's client chose
  // in a CodeSets context, by OSF registry id; 0 while none was chosen (the
  // client then means ISO 8859-1 for char, and may send no wchar data).
  [[nodiscard]] std::uint32_t GetCharCodeSet() const noexcept { return m_char_code_set; }
  [[nodiscard]] std::uint32_t GetWCharCodeSet() const noexcept { return m_wchar_code_set; }
  [[nodiscard]] bool IsCompleted() const noexcept {
    return m_completed.load(std::memory_order_acquire);
  }

  // Answers an ordinary request from its own status (SetErrorInfo), its
  // forward (kForwarded) or its reply body; err receives only a failure of the
  // reply itself. A locate request answered this way gets its locate reply.
  // Completes the request: see the ownership rule above. A second answer is
  // ignored.
  void Reply(ErrorInfo& err);
  // Answers a locate request: OBJECT_HERE without a status, UNKNOWN_OBJECT
  // for 99546 (and the other "no such object" statuses) or a key that is not
  // this ORB's, OBJECT_FORWARD with `forward` (borrowed) or the request's own
  // forward, LOC_SYSTEM_EXCEPTION for other statuses. An ordinary request
  // answered this way gets an ordinary reply (BAD_OPERATION when nothing
  // else applies: no operation ran). Completes the request.
  void LocateReply(IOR* forward, ErrorInfo& err);
  // Fails the request without allocating: the system exception of `status`
  // (or UNKNOWN_OBJECT / LOC_SYSTEM_EXCEPTION for a locate request), never a
  // normal reply. For when no heap ErrorInfo can be made, and for the ORB
  // core's own refusals. A withdrawn request still sends nothing.
  void ReplyWithStatus(std::uint32_t status, ErrorInfo& err);
  void ReplyWithStatus(std::uint32_t status, CORBA::CompletionStatus completed, ErrorInfo& err);
  // The ORB core withdraws the request. Call it only once the request is in
  // no adapter queue (after the adapter's RemoveRequest, or when it was
  // never queued). In kWithdrawnWhileQueued or kAccepted it completes at once with nothing
  // sent; while it is being dispatched it becomes 1, and the coming answer
  // completes it with nothing sent.
  void Withdraw() noexcept;

  // Takes over a heap ErrorInfo as the request's own status (a null one
  // changes nothing; one given after completion is freed).
  void SetErrorInfo(ErrorInfo* heap);
  [[nodiscard]] const ErrorInfo* GetErrorInfo() const noexcept { return m_error.get(); }

  // Borrowed; null when none was set.
  [[nodiscard]] IOR* GetForwardIOR() const noexcept { return m_forward.get(); }
  // Takes over the reference given (null clears); drops the earlier one.
  void SetForwardIOR(IOR* adopted) noexcept;

  // The argument stream the skeleton reads (its position is the request's).
  [[nodiscard]] CDRInputStream* GetDataInputStream() noexcept { return &m_input; }
  // The reply body stream the skeleton writes the results into: the
  // request's byte order, aligned as the channel's reply body will be.
  [[nodiscard]] CDROutputStream* GetDataOutputStream() noexcept { return &m_output; }

  // Keeps `object` until the request is freed, then calls drop(object):
  // for results the reply refers to rather than copies
  // (CDROutputStream::WriteOctetSequenceReferenced). False (nothing kept)
  // when something is kept already; the caller then copies its results.
  [[nodiscard]] bool KeepUntilFreed(void* object, void (*drop)(void*) noexcept) noexcept;

  // The link of the channel's table of outstanding requests (the channel's,
  // under its own lock).
  [[nodiscard]] ServerRequestImpl*& ChannelLink() noexcept { return m_channel_next; }

  // The adapter that routing found (adopts the reference routing added; an
  // earlier one is released). Held until the request completes, so no
  // adapter is freed under a queued request.
  void SetTargetAdapter(ObjectAdapter* adopted) noexcept;
  [[nodiscard]] ObjectAdapter* GetTargetAdapter() const noexcept {
    return m_target_adapter.load(std::memory_order_acquire);
  }

  // The application interceptors' receive point; each sees its own copy of
  // `args`, so the skeleton's read position does not move.
  // ServerInterceptor::kGoOn: go on; other results leave a status in err,
  // and the request remembers it so that it can never be answered as if it
  // had run.
  long AppInvokeInterceptors(CDRInputStream* args, ErrorInfo& err);
  // The target interceptors' receive point (operations beginning with '_').
  long TargetInvokeInterceptors(ErrorInfo& err);
  // The application interceptors' send point, run now; takes over
  // `exception` (may be null). The answer runs this point itself before it
  // goes out, so callers need it only for an outcome of their own.
  long AppResponseInterceptors(void* result, ErrorInfo& err, CORBA::Exception* exception);
  // True while the send point is still owed: the application interceptors
  // ran for this request and their send point has not.
  [[nodiscard]] bool AppRunInterceptorResponse() const noexcept;

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ServerRequestImpl"; }

  // Requests alive in the process (for leak checks in tests).
  [[nodiscard]] static long GetLiveCountForTest() noexcept {
    return s_live_count.load(std::memory_order_acquire);
  }

 private:
  // The answer that a completing call asks for.
  struct Outcome {
    std::uint32_t status = 0;  // 0: from the request's own state
    CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
    bool locate_call = false;  // LocateReply rather than Reply
    IOR* forward = nullptr;    // LocateReply's argument
  };

  // What each block starts with, before the object: where it goes back to
  // and how many octets follow the object.
  struct alignas(16) BlockHeader {
    RequestPool* pool;
    std::size_t room;
  };

  // A block with at least `room` octets behind the object: the pool's when
  // it fits one, else the heap's.
  static void* operator new(std::size_t size, RequestPool* pool, std::size_t room) noexcept;
  static void operator delete(void* object, RequestPool* pool, std::size_t room) noexcept;
  static void operator delete(void* object) noexcept;

  ServerRequestImpl(ReplyChannel* channel, const ReplyAddress& to,
                    ServerInterceptorList* interceptors, std::size_t reply_offset);
  ~ServerRequestImpl() override;

  [[nodiscard]] static std::size_t RoomOffset() noexcept;
  // The octets behind the object: the operation name, the arguments, then
  // the reply stream's first buffer.
  void PlaceMessage(const Header& header, const char* operation, std::size_t op_length,
                    std::size_t body_length);
  // True for the one caller that may complete the request.
  [[nodiscard]] bool BeginCompletion() noexcept;
  // Completion by an answering call: sends, ends, drops the acceptance
  // reference (the request may be gone on return).
  void CompleteAndRelease(const Outcome& outcome, ErrorInfo& err);
  // Sends the answer (unless withdrawn or oneway) and ends the request.
  void Complete(const Outcome& outcome, ErrorInfo& err, bool run_interceptors);
  void RunSendPoint(const Outcome& outcome);
  void ComposeOrdinary(const Outcome& outcome, ReplyMessage& reply);
  void ComposeLocate(const Outcome& outcome, ReplyMessage& reply);
  // The status the answer carries: the outcome's, the request's own, or the
  // one an interceptor left. False when there is none.
  [[nodiscard]] bool EffectiveStatus(const Outcome& outcome, std::uint32_t& status,
                                     CORBA::CompletionStatus& completed,
                                     const CORBA::Exception*& exception) const noexcept;
  void ComposeFromException(const CORBA::Exception& e, ReplyMessage& reply);
  // A reply body that failed to encode goes out as the system exception of
  // its status; false when the body is sound.
  [[nodiscard]] bool ComposeBodyFailure(ReplyMessage& reply, CORBA::CompletionStatus completed);
  void ReleaseTargetAdapter() noexcept;

  static std::atomic<long> s_live_count;

  // Constant after construction.
  IOPRef<ReplyChannel> m_channel;
  ReplyAddress m_address;
  IOPRef<ObjKey> m_key;
  IOPRef<ServerInterceptorList> m_interceptors;
  const char* m_operation = "";  // in the block, then the body
  std::uint32_t m_char_code_set = 0;
  std::uint32_t m_wchar_code_set = 0;

  // The dispatching thread's, then the answering thread's.
  CDRInputStream m_input;
  CDROutputStream m_output;
  std::unique_ptr<ErrorInfo> m_error;
  IOPRef<IOR> m_forward;
  std::uint32_t m_stopped_status = 0;  // left by a stopping interceptor
  bool m_app_interceptors_ran = false;
  bool m_response_run = false;
  void* m_kept = nullptr;
  void (*m_kept_drop)(void*) noexcept = nullptr;
  ServerRequestImpl* m_channel_next = nullptr;

  // Synchronise themselves.
  std::atomic<unsigned long> m_state{kAccepted};
  std::atomic<bool> m_completed{false};
  std::atomic<bool> m_entered_dispatch{false};
  // One reference. An atomic raw pointer, not an IOPRef: the completing
  // thread drops it while another thread may still read it.
  std::atomic<ObjectAdapter*> m_target_adapter{nullptr};
};
