// GIOPMessageEncoder: writes outgoing GIOP messages (replies, locate
// replies, CloseConnection, MessageError; requests, locate and cancel
// requests and fragments for the client side and tests) into a buffer it
// owns and reuses, so that after warm-up a reply costs no allocation. A
// message is handed out as at most two pieces for one sendmsg: the head in
// the reused buffer (header, reply header and a small body) and, for a
// large body, the caller's own octets as the tail. One per connection
// writer; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/cdr/CDR.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/giop/GIOP.h"
#include "orbcore/giop/GIOPMessageView.h"

class ErrorInfo;
class IOR;

// One encoded message, valid until the encoder's next call. tail is null
// (length 0) when the whole message is in head.
struct GIOPOutgoing {
  const std::uint8_t* head = nullptr;
  std::size_t head_length = 0;
  const std::uint8_t* tail = nullptr;
  std::size_t tail_length = 0;

  [[nodiscard]] std::size_t Size() const { return head_length + tail_length; }
};

// A Reply to send.
struct GIOPReply {
  std::uint32_t request_id = 0;
  CDR::Version version{};
  CDR::ByteOrder order = CDR::NativeByteOrder();
  GIOP::ReplyStatus status = GIOP::ReplyStatus::kNoException;
  // kNoException: the results; kUserException: repository id string and
  // members. Encoded in `order`, aligned from ReplyBodyAlignmentOffset().
  const std::uint8_t* body = nullptr;
  std::size_t body_length = 0;
  // Octets that follow the body, the caller's (a result referred to rather
  // than copied): they travel as the tail, and the body is then copied
  // into the head whatever its size.
  const std::uint8_t* referenced = nullptr;
  std::size_t referenced_length = 0;
  // kSystemException.
  const char* repository_id = nullptr;
  std::uint32_t minor = 0;
  CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
  // kLocationForward / kLocationForwardPerm: borrowed for the call.
  const IOR* forward = nullptr;
};

// A LocateReply to send. A 1.0/1.1 peer knows no kLocSystemException: it
// gets kUnknownObject.
struct GIOPLocateReply {
  std::uint32_t request_id = 0;
  CDR::Version version{};
  CDR::ByteOrder order = CDR::NativeByteOrder();
  GIOP::LocateStatus status = GIOP::LocateStatus::kUnknownObject;
  const IOR* forward = nullptr;  // kObjectForward / kObjectForwardPerm
  const char* repository_id = nullptr;  // kLocSystemException
  std::uint32_t minor = 0;
  CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
};

// A Request or LocateRequest to send (client side; tests and seeds).
struct GIOPRequest {
  std::uint32_t request_id = 0;
  CDR::Version version{};
  CDR::ByteOrder order = CDR::NativeByteOrder();
  // 1.2 as written; 1.0/1.1 write response_expected = (flags & 1).
  std::uint8_t response_flags = GIOP::kResponseSyncWithTarget;
  // kKeyAddr writes object_key; kProfileAddr the profile `target_profile`
  // of `target`; kReferenceAddr that index and the whole `target` IOR.
  // 1.0/1.1 always write object_key.
  GIOP::AddressingDisposition disposition = GIOP::AddressingDisposition::kKeyAddr;
  const std::uint8_t* object_key = nullptr;
  std::uint32_t object_key_length = 0;
  const IOR* target = nullptr;
  std::uint32_t target_profile = 0;
  const char* operation = nullptr;  // Request only
  const GIOPCodeSets* code_sets = nullptr;  // a CodeSets context when set
  // Request only: the arguments, encoded from RequestBodyAlignmentOffset().
  const std::uint8_t* body = nullptr;
  std::size_t body_length = 0;
};

class GIOPMessageEncoder {
 public:
  // Bodies up to this many octets are copied into the head; larger ones
  // travel as the tail, uncopied.
  static constexpr std::size_t kDefaultInlineBodyLimit = 1024;

  explicit GIOPMessageEncoder(std::size_t inline_body_limit = kDefaultInlineBodyLimit);
  GIOPMessageEncoder(const GIOPMessageEncoder&) = delete;
  GIOPMessageEncoder& operator=(const GIOPMessageEncoder&) = delete;

  // Where a reply body starts modulo 8. This encoder sends no reply service
  // contexts, so the 1.0/1.1 header is 12 + 12 octets and the body falls on
  // 8; a 1.2 body is always aligned on 8. Hence 0 for every version.
  [[nodiscard]] static std::size_t ReplyBodyAlignmentOffset(CDR::Version version);
  // Where this request's body starts modulo 8 (0 for 1.2).
  [[nodiscard]] static std::size_t RequestBodyAlignmentOffset(const GIOPRequest& request);

  // Statuses: 98618 for an unsupported version, a status the version does
  // not know, a system exception without a repository id, a forward
  // without an IOR, a missing operation or target; 97000 / 98364 from the
  // stream; 97170 when the message would not fit a ulong size.
  [[nodiscard]] bool EncodeReply(const GIOPReply& reply, GIOPOutgoing& out, ErrorInfo& err);
  [[nodiscard]] bool EncodeLocateReply(const GIOPLocateReply& reply, GIOPOutgoing& out,
                                       ErrorInfo& err);
  [[nodiscard]] bool EncodeCloseConnection(CDR::Version version, CDR::ByteOrder order,
                                           GIOPOutgoing& out, ErrorInfo& err);
  [[nodiscard]] bool EncodeMessageError(CDR::Version version, CDR::ByteOrder order,
                                        GIOPOutgoing& out, ErrorInfo& err);
  [[nodiscard]] bool EncodeRequest(const GIOPRequest& request, GIOPOutgoing& out,
                                   ErrorInfo& err);
  [[nodiscard]] bool EncodeLocateRequest(const GIOPRequest& request, GIOPOutgoing& out,
                                         ErrorInfo& err);
  [[nodiscard]] bool EncodeCancelRequest(CDR::Version version, CDR::ByteOrder order,
                                         std::uint32_t request_id, GIOPOutgoing& out,
                                         ErrorInfo& err);
  // A Fragment message (1.1: no request id; 1.2: request_id first) carrying
  // `data` as it is. 1.0: 98618.
  [[nodiscard]] bool EncodeFragment(CDR::Version version, CDR::ByteOrder order,
                                    std::uint32_t request_id, bool more_fragments,
                                    const std::uint8_t* data, std::size_t length,
                                    GIOPOutgoing& out, ErrorInfo& err);

  // Bytes the reused buffer holds (for tests of the no-allocation path).
  [[nodiscard]] std::size_t BufferCapacity() const { return m_out.Capacity(); }

 private:
  // The 12-octet header with a zero size; Finish patches the size after
  // copying a small body (a large one becomes the tail).
  void Begin(CDR::Version version, CDR::ByteOrder order, GIOP::MessageType type,
             bool more_fragments);
  static constexpr std::size_t kReplyPrefixSize = 24;
  void BeginReply(const GIOPReply& reply);
  bool Finish(const std::uint8_t* body, std::size_t body_length, GIOPOutgoing& out,
              ErrorInfo& err, const std::uint8_t* referenced = nullptr,
              std::size_t referenced_length = 0);
  bool WriteTarget(const GIOPRequest& request);
  // An empty list, or one CodeSets context.
  void WriteServiceContexts(const GIOPCodeSets* code_sets);
  bool WriteSystemException(const char* repository_id, std::uint32_t minor,
                            CORBA::CompletionStatus completed);

  CDROutputStream m_out;
  std::size_t m_inline_body_limit;
};
