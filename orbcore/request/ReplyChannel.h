// ReplyChannel: where a request came from and where its one answer goes. A
// ServerRequestImpl holds one reference to its channel and calls it from the
// thread that completes the request: SendReply at most once, then EndRequest
// exactly once. Implementations serve many requests at once and must be
// thread-safe (InProcessChannel: one lock around its inbox).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/cdr/CDR.h"
#include "orbcore/corba/CORBATypes.h"

class ErrorInfo;
class IOR;

// The per-request facts a channel needs to address and encode the answer.
struct ReplyAddress {
  std::uint32_t request_id = 0;
  CDR::Version version{};
  CDR::ByteOrder order = CDR::NativeByteOrder();
  bool response_expected = true;  // false: oneway, never answered on the wire
  bool is_locate = false;         // a LocateRequest message, not an operation
};

// What a request answers. The first four answer an ordinary request, the
// last four a locate request.
enum class ReplyKind : std::uint8_t {
  kNoException,
  kUserException,
  kSystemException,
  kLocationForward,
  kLocateObjectHere,
  kLocateUnknownObject,
  kLocateObjectForward,
  kLocateSystemException,
};

// How a request ended; every request ends exactly once.
enum class RequestEnd : std::uint8_t {
  kAnswered,   // SendReply was called (whether or not the channel could send)
  kWithdrawn,  // withdrawn by the ORB core or the adapter: nothing sent
  kOneway,     // completed without an answer because none is expected
};

// One answer, valid only for the duration of SendReply.
struct ReplyMessage {
  const ReplyAddress* to = nullptr;
  ReplyKind kind = ReplyKind::kNoException;
  // kNoException: the results; kUserException: the repository id as a CDR
  // string followed by the members. Encoded in to->order, aligned from
  // ReplyBodyAlignmentOffset(*to). Null with length 0 when empty.
  const std::uint8_t* body = nullptr;
  std::size_t body_length = 0;
  // Octets that follow the body without having been copied into it (the
  // stream's referred-to octets, CDROutputStream::ReferencedData), valid
  // for the call; null with length 0 when none. Part of the body for every
  // purpose but the copying.
  const std::uint8_t* referenced = nullptr;
  std::size_t referenced_length = 0;
  // kUserException, kSystemException, kLocateSystemException; static storage.
  const char* repository_id = nullptr;
  std::uint32_t minor = 0;
  CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
  // kLocationForward, kLocateObjectForward: borrowed; a channel that keeps
  // it adds a reference.
  IOR* forward = nullptr;
};

// A GIOP connection (the transport to come) is the channel: it creates each
// ServerRequestImpl from a Request or LocateRequest message with its request
// id, GIOP version and byte order, and keeps it in its table of outstanding
// ids with a reference of its own, so that a CancelRequest can withdraw it.
class ReplyChannel : public IOPRoot {
 public:
  // Where the reply body starts modulo 8, for the request's output stream.
  // GIOP 1.2 aligns a reply body on 8 from the message start: 0. A 1.0/1.1
  // body follows the reply header directly: (12 + that header's length) % 8
  // for the empty service context list the connection sends.
  [[nodiscard]] virtual std::size_t ReplyBodyAlignmentOffset(const ReplyAddress& to) const = 0;
  // Sends the request's one answer; a failure to send goes into err.
  // A GIOP connection writes the GIOP header, the reply or locate-reply
  // header (request id, status: NO_EXCEPTION 0, USER_EXCEPTION 1,
  // SYSTEM_EXCEPTION 2, LOCATION_FORWARD 3; locate: UNKNOWN_OBJECT 0,
  // OBJECT_HERE 1, OBJECT_FORWARD 2, LOC_SYSTEM_EXCEPTION 4 (1.2; a 1.0/1.1
  // peer gets UNKNOWN_OBJECT)), then the body into its reused buffer: the
  // encoded octets as they are for kNoException and kUserException, the IOR
  // in the request's byte order for forwards, and (string id, ulong minor,
  // ulong completion) for system exceptions.
  virtual void SendReply(const ReplyMessage& reply, ErrorInfo& err) = 0;
  // The request is complete (after SendReply when it was answered).
  // A GIOP connection drops the id from its table, and its reference.
  virtual void EndRequest(const ReplyAddress& to, RequestEnd end) noexcept = 0;

  const char* GetIOPClassName() const override { return "ReplyChannel"; }

  // Readable name of a kind, for traces and test messages.
  static const char* KindName(ReplyKind kind) noexcept;

 protected:
  ~ReplyChannel() override = default;
};
