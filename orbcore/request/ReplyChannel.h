// ReplyChannel: where a request came from and where its one answer goes. A
// ServerRequestImpl holds one reference to its channel and calls it from the
// thread that completes the request: SendReply at most once, then EndRequest
// exactly once. Implementations are shared by many requests at once and must
// be thread-safe (InProcessChannel: one lock around its inbox).
//
// How a GIOP connection implements it (the transport is added later on this
// seam): the connection is the channel. It creates each ServerRequestImpl
// from a Request or LocateRequest message with the message's request id,
// GIOP version and byte order, and keeps it in its table of outstanding ids
// (with a reference of its own, so a CancelRequest can withdraw it).
// - ReplyBodyAlignmentOffset: GIOP 1.2 aligns a reply body on 8 from the
//   message start, so 0; GIOP 1.0/1.1 bodies follow the reply header
//   directly, so the connection returns (12 + its reply header length) % 8
//   for the empty service context list it sends.
// - SendReply writes the GIOP header, the reply or locate-reply header
//   (request id, status: NO_EXCEPTION 0, USER_EXCEPTION 1, SYSTEM_EXCEPTION 2,
//   LOCATION_FORWARD 3; locate: UNKNOWN_OBJECT 0, OBJECT_HERE 1,
//   OBJECT_FORWARD 2, LOC_SYSTEM_EXCEPTION 4 (1.2; a 1.0/1.1 peer gets
//   UNKNOWN_OBJECT)), then the body: the request's encoded bytes as they are
//   for kNoException and kUserException, the IOR marshalled in the request's
//   byte order for forwards, and (string id, ulong minor, ulong completion)
//   for system exceptions, encoded into the connection's reused buffer.
// - EndRequest drops the id from the table and the connection's reference.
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
  // kUserException, kSystemException, kLocateSystemException; static storage.
  const char* repository_id = nullptr;
  std::uint32_t minor = 0;
  CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
  // kLocationForward, kLocateObjectForward: borrowed; a channel that keeps
  // it adds a reference.
  IOR* forward = nullptr;
};

class ReplyChannel : public IOPRoot {
 public:
  // Where the reply body starts modulo 8, for the request's output stream.
  [[nodiscard]] virtual std::size_t ReplyBodyAlignmentOffset(const ReplyAddress& to) const = 0;
  // Sends the request's one answer; a failure to send goes into err.
  virtual void SendReply(const ReplyMessage& reply, ErrorInfo& err) = 0;
  // The request is complete (after SendReply when it was answered).
  virtual void EndRequest(const ReplyAddress& to, RequestEnd end) noexcept = 0;

  const char* GetIOPClassName() const override { return "ReplyChannel"; }

  // Readable name of a kind, for traces and test messages.
  static const char* KindName(ReplyKind kind) noexcept;

 protected:
  ~ReplyChannel() override = default;
};
