/*
 * Builds each outgoing GIOP message in one stream, m_out, which every encode call rewinds and
 * reuses. An Encode method checks its arguments, has Begin or BeginReply write the header with a
 * zero size, adds the fields of its message type, and ends in Finish. Finish places the body,
 * patches the size and points the result at the pieces. Most stream writes go unchecked on the
 * way, because Finish tests the stream once before anything is handed out. A failed call leaves a
 * partial message in m_out, which the next call discards.
 */
#include "orbcore/giop/GIOPMessageEncoder.h"

#include <limits>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDRWire.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/ref/IOR.h"

namespace {

constexpr std::uint8_t kMagic[4] = {'G', 'I', 'O', 'P'};
// Magic 4, version 2, flags 1 and type 1 put the size field at octet 8.
constexpr std::size_t kSizePosition = 8;

// Always returns false, so a caller can set the error and leave in one statement.
bool Fail(ErrorInfo& err, std::uint32_t status = IOPStatus::kBadArgument) {
  err.SetIOPErrorFromStatus(status);
  return false;
}

bool KnownReplyStatus(CDR::Version version, GIOP::ReplyStatus status) {
  // The statuses are numbered upwards from 0, so one upper bound per version is enough. The
  // unsigned cast also rejects values that name no enumerator.
  const auto last = GIOP::IsVersion12(version) ? GIOP::ReplyStatus::kNeedsAddressingMode
                                               : GIOP::ReplyStatus::kLocationForward;
  return static_cast<std::uint32_t>(status) <= static_cast<std::uint32_t>(last);
}

// What a 1.0/1.1 peer can be told of a 1.2-only locate status.
GIOP::LocateStatus LocateStatusFor(CDR::Version version, GIOP::LocateStatus status) {
  if (GIOP::IsVersion12(version)) return status;
  // A downgraded status also changes the body: EncodeLocateReply picks the body from the result of
  // this mapping, so an old peer gets kUnknownObject with nothing after it.
  switch (status) {
    case GIOP::LocateStatus::kObjectForwardPerm: return GIOP::LocateStatus::kObjectForward;
    case GIOP::LocateStatus::kLocSystemException:
    case GIOP::LocateStatus::kLocNeedsAddressingMode: return GIOP::LocateStatus::kUnknownObject;
    default: return status;
  }
}

bool IsForward(GIOP::LocateStatus s) {
  return s == GIOP::LocateStatus::kObjectForward || s == GIOP::LocateStatus::kObjectForwardPerm;
}

}  // namespace

GIOPMessageEncoder::GIOPMessageEncoder(std::size_t inline_body_limit)
    : m_out(CDR::NativeByteOrder(), CDR::Version{}, 0), m_inline_body_limit(inline_body_limit) {}

std::size_t GIOPMessageEncoder::ReplyBodyAlignmentOffset(CDR::Version) {
  // 1.0/1.1: header 12 + (empty context list 4, request_id 4, status 4).
  // 1.2: aligned on 8 by rule.
  return 0;
}

// The 1.0/1.1 header length depends on the key, the operation and the contexts. With no code sets,
// a 4-octet key and the operation "get", the fields end at 16 (contexts), 20 (id), 24 (flag and
// padding), 32 (key), 40 (operation) and 44 (principal), so the result is 44 % 8 = 4.
std::size_t GIOPMessageEncoder::RequestBodyAlignmentOffset(const GIOPRequest& request) {
  if (GIOP::IsVersion12(request.version)) return 0;
  // Not on a hot path: measure the header by writing it.
  GIOPMessageEncoder probe(0);
  // A shallow copy is enough, since the pointers are only read during this call. Without a body,
  // head_length is exactly the header length.
  GIOPRequest header_only = request;
  header_only.body = nullptr;
  header_only.body_length = 0;
  GIOPOutgoing out;
  ErrorInfo err;
  // A request that cannot be encoded gives 0 and its error is dropped here; EncodeRequest reports
  // it when given the same request.
  if (!probe.EncodeRequest(header_only, out, err)) return 0;
  return out.head_length % 8;
}

void GIOPMessageEncoder::Begin(CDR::Version version, CDR::ByteOrder order,
                               GIOP::MessageType type, bool more_fragments) {
  m_out.Reset(order, 0);
  m_out.SetVersion(version);
  m_out.WriteOctetArray(kMagic, sizeof kMagic);
  m_out.WriteOctet(version.major);
  m_out.WriteOctet(version.minor);
  std::uint8_t flags = order == CDR::ByteOrder::kLittleEndian ? GIOP::kFlagLittleEndian : 0;
  // The fragment bit does not exist in 1.0, where this octet is a plain byte order boolean, so it
  // is dropped for that version.
  if (more_fragments && version.minor > 0) flags |= GIOP::kFlagMoreFragments;
  m_out.WriteOctet(flags);
  m_out.WriteOctet(static_cast<std::uint8_t>(type));
  m_out.WriteULong(0);  // the size, patched by Finish
}

void GIOPMessageEncoder::BeginReply(const GIOPReply& reply) {
  // The message and reply headers are 24 octets in every version when no
  // service context goes out, so the hot path writes them in one copy; the
  // body then starts on 8, where ReplyBodyAlignmentOffset promised.
  std::uint8_t prefix[kReplyPrefixSize] = {'G', 'I', 'O', 'P', reply.version.major,
                                           reply.version.minor};
  // These fields go into a raw array and not through the stream, so the byte order has to be
  // applied by hand.
  const bool swap = reply.order != CDR::NativeByteOrder();
  prefix[6] = reply.order == CDR::ByteOrder::kLittleEndian ? GIOP::kFlagLittleEndian : 0;
  prefix[7] = static_cast<std::uint8_t>(GIOP::MessageType::kReply);
  // Octets left untouched stay zero and are meaningful: 8 to 11 are the size until Finish patches
  // it, and the empty context list is the count at 12 in 1.0/1.1 or at 20 in 1.2.
  const bool is12 = GIOP::IsVersion12(reply.version);
  // 1.0/1.1: contexts, request_id, status; 1.2: request_id, status, contexts.
  CDRWire::Store<std::uint32_t>(prefix + (is12 ? 12 : 16), reply.request_id, swap);
  CDRWire::Store<std::uint32_t>(prefix + (is12 ? 16 : 20), static_cast<std::uint32_t>(reply.status),
                                swap);
  m_out.Reset(reply.order, 0);
  m_out.SetVersion(reply.version);
  m_out.WriteOctetArray(prefix, sizeof prefix);
}

bool GIOPMessageEncoder::Finish(const std::uint8_t* body, std::size_t body_length,
                                GIOPOutgoing& out, ErrorInfo& err,
                                const std::uint8_t* referenced, std::size_t referenced_length) {
  if (body_length != 0 && body == nullptr) return Fail(err);
  if (referenced_length != 0 && referenced == nullptr) return Fail(err);
  // One tail only: octets referred to take it, and the body goes in the head.
  const bool inline_body = body_length <= m_inline_body_limit || referenced_length != 0;
  // With the default limit a 1024-octet body is copied here, while one of 1025 octets becomes the
  // tail, unless referenced octets already claim it.
  if (inline_body && body_length != 0) m_out.WriteOctetArray(body, body_length);
  // Catches a failure of any earlier write in this message, including those whose results were
  // ignored.
  if (!m_out.IsOk()) {
    m_out.GetError(err);
    return false;
  }
  // The real body is in the head by now, so the two variables can be reused to describe the tail.
  if (referenced_length != 0) {
    body = referenced;
    body_length = referenced_length;
  }
  const std::size_t tail = inline_body && referenced_length == 0 ? 0 : body_length;
  // The size field leaves out the 12-octet header but counts the tail. A reply with a 100-octet
  // body gives 124 - 12 + 0 = 112; one with 5000 octets gives 24 - 12 + 5000 = 5012.
  const std::size_t size = m_out.Size() - GIOP::kHeaderSize + tail;
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(err, IOPStatus::kGIOPMessageTooLarge);
  }
  if (!m_out.PatchULong(kSizePosition, static_cast<std::uint32_t>(size))) {
    m_out.GetError(err);
    return false;
  }
  out.head = m_out.Data();
  out.head_length = m_out.Size();
  // The tail is the caller's memory, not a copy, so it must stay valid and unchanged until the
  // message has been sent.
  out.tail = tail != 0 ? body : nullptr;
  out.tail_length = tail;
  return true;
}

void GIOPMessageEncoder::WriteServiceContexts(const GIOPCodeSets* code_sets) {
  if (code_sets == nullptr || !code_sets->present) {
    m_out.WriteULong(0);
    return;
  }
  m_out.WriteULong(1);
  m_out.WriteULong(GIOP::kServiceCodeSets);
  // The context data is an encapsulation with its own length and byte order octet, which lets a
  // peer that does not know the context skip it. The mark ties the closing call to this opening
  // one.
  const std::size_t mark = m_out.BeginEncapsulation();
  m_out.WriteULong(code_sets->char_data);
  m_out.WriteULong(code_sets->wchar_data);
  m_out.EndEncapsulation(mark);
}

bool GIOPMessageEncoder::WriteSystemException(const char* repository_id, std::uint32_t minor,
                                              CORBA::CompletionStatus completed) {
  // Tested before the first write. The caller must turn false into an error itself, because the
  // stream stays good and Finish would not notice.
  if (repository_id == nullptr || *repository_id == '\0') return false;
  m_out.WriteString(repository_id);
  m_out.WriteULong(minor);
  m_out.WriteULong(static_cast<std::uint32_t>(completed));
  return true;
}

bool GIOPMessageEncoder::WriteTarget(const GIOPRequest& request) {
  // Versions before 1.2 have no addressing disposition on the wire, so whatever the request asks
  // for, they get the plain key.
  const bool bare_key = !GIOP::IsVersion12(request.version) ||
                        request.disposition == GIOP::AddressingDisposition::kKeyAddr;
  if (GIOP::IsVersion12(request.version)) {
    m_out.WriteShort(static_cast<std::int16_t>(bare_key ? GIOP::AddressingDisposition::kKeyAddr
                                                        : request.disposition));
  }
  if (bare_key) {
    // A null key is accepted only with length 0, which writes an empty sequence.
    if (request.object_key == nullptr && request.object_key_length != 0) return false;
    return m_out.WriteOctetSequence(request.object_key, request.object_key_length);
  }
  const IOR* ior = request.target;
  if (ior == nullptr) return false;
  if (request.disposition == GIOP::AddressingDisposition::kProfileAddr) {
    // Guards the three indexed profile lookups below.
    if (request.target_profile >= ior->GetProfileCount()) return false;
    m_out.WriteULong(ior->GetProfileTag(request.target_profile));
    return m_out.WriteOctetSequence(
        ior->GetProfileData(request.target_profile),
        static_cast<std::uint32_t>(ior->GetProfileLength(request.target_profile)));
  }
  // An unknown disposition has already been written as the discriminator, but returning false
  // makes the caller abandon the message.
  if (request.disposition != GIOP::AddressingDisposition::kReferenceAddr) return false;
  // The index comes first and tells the server which profile of the IOR that follows was selected.
  m_out.WriteULong(request.target_profile);
  return ior->Write(m_out);
}

bool GIOPMessageEncoder::EncodeReply(const GIOPReply& reply, GIOPOutgoing& out, ErrorInfo& err) {
  if (!GIOP::IsSupportedVersion(reply.version) || !KnownReplyStatus(reply.version, reply.status)) {
    return Fail(err);
  }
  BeginReply(reply);
  // KnownReplyStatus has limited the values, so no default is needed. Only the first two cases use
  // the caller's body; the others write their own straight into the head and finish with none.
  switch (reply.status) {
    case GIOP::ReplyStatus::kNoException:
    case GIOP::ReplyStatus::kUserException:
      return Finish(reply.body, reply.body_length, out, err, reply.referenced,
                    reply.referenced_length);
    case GIOP::ReplyStatus::kSystemException:
      if (!WriteSystemException(reply.repository_id, reply.minor, reply.completed)) {
        return Fail(err);
      }
      break;
    case GIOP::ReplyStatus::kLocationForward:
    case GIOP::ReplyStatus::kLocationForwardPerm:
      if (reply.forward == nullptr) return Fail(err);
      (void)reply.forward->Write(m_out);  // a stream failure shows in Finish
      break;
    case GIOP::ReplyStatus::kNeedsAddressingMode:
      // Asks the client to send the request again, addressed by object key.
      m_out.WriteShort(static_cast<std::int16_t>(GIOP::AddressingDisposition::kKeyAddr));
      break;
  }
  return Finish(nullptr, 0, out, err);
}

bool GIOPMessageEncoder::EncodeLocateReply(const GIOPLocateReply& reply, GIOPOutgoing& out,
                                           ErrorInfo& err) {
  // The bound is the same for every version, unlike in EncodeReply, because statuses an old peer
  // does not know are translated and not refused.
  if (!GIOP::IsSupportedVersion(reply.version) ||
      static_cast<std::uint32_t>(reply.status) >
          static_cast<std::uint32_t>(GIOP::LocateStatus::kLocNeedsAddressingMode)) {
    return Fail(err);
  }
  const GIOP::LocateStatus status = LocateStatusFor(reply.version, reply.status);
  // Tested on the translated status, before the header is begun, so the forward can be
  // dereferenced below.
  if (IsForward(status) && reply.forward == nullptr) return Fail(err);
  Begin(reply.version, reply.order, GIOP::MessageType::kLocateReply, false);
  m_out.WriteULong(reply.request_id);
  m_out.WriteULong(static_cast<std::uint32_t>(status));
  // Locate reply bodies follow the header directly, in every version.
  if (IsForward(status)) {
    (void)reply.forward->Write(m_out);  // a stream failure shows in Finish
  } else if (status == GIOP::LocateStatus::kLocSystemException) {
    if (!WriteSystemException(reply.repository_id, reply.minor, reply.completed)) {
      return Fail(err);
    }
  } else if (status == GIOP::LocateStatus::kLocNeedsAddressingMode) {
    m_out.WriteShort(static_cast<std::int16_t>(GIOP::AddressingDisposition::kKeyAddr));
  }
  return Finish(nullptr, 0, out, err);
}

bool GIOPMessageEncoder::EncodeCloseConnection(CDR::Version version, CDR::ByteOrder order,
                                               GIOPOutgoing& out, ErrorInfo& err) {
  if (!GIOP::IsSupportedVersion(version)) return Fail(err);
  Begin(version, order, GIOP::MessageType::kCloseConnection, false);
  // The message is the header alone, so the patched size is 0.
  return Finish(nullptr, 0, out, err);
}

bool GIOPMessageEncoder::EncodeMessageError(CDR::Version version, CDR::ByteOrder order,
                                            GIOPOutgoing& out, ErrorInfo& err) {
  if (!GIOP::IsSupportedVersion(version)) return Fail(err);
  Begin(version, order, GIOP::MessageType::kMessageError, false);
  return Finish(nullptr, 0, out, err);
}

bool GIOPMessageEncoder::EncodeRequest(const GIOPRequest& request, GIOPOutgoing& out,
                                       ErrorInfo& err) {
  if (!GIOP::IsSupportedVersion(request.version) || request.operation == nullptr ||
      *request.operation == '\0') {
    return Fail(err);
  }
  Begin(request.version, request.order, GIOP::MessageType::kRequest, false);
  // A bad target is remembered and reported after both branches; the fields written meanwhile are
  // thrown away with the message.
  bool target_ok = false;
  if (GIOP::IsVersion12(request.version)) {
    m_out.WriteULong(request.request_id);
    m_out.WriteOctet(request.response_flags);
    static constexpr std::uint8_t kReserved[3] = {0, 0, 0};
    m_out.WriteOctetArray(kReserved, sizeof kReserved);
    target_ok = WriteTarget(request);
    m_out.WriteString(request.operation);
    WriteServiceContexts(request.code_sets);
    // Padding belongs only in front of a body. RequestBodyAlignmentOffset relies on this step when
    // it answers 0 for 1.2.
    if (request.body_length != 0) m_out.Align(8);
  } else {
    WriteServiceContexts(request.code_sets);
    m_out.WriteULong(request.request_id);
    // Only the lowest flag bit survives: flags of 3 become true, flags of 0 become false.
    m_out.WriteBoolean((request.response_flags & GIOP::kResponseSyncWithServer) != 0);
    // The three reserved octets came with 1.1; a 1.0 header goes straight on to the key.
    if (request.version.minor >= 1) {
      static constexpr std::uint8_t kReserved[3] = {0, 0, 0};
      m_out.WriteOctetArray(kReserved, sizeof kReserved);
    }
    target_ok = WriteTarget(request);
    m_out.WriteString(request.operation);
    m_out.WriteOctetSequence(nullptr, 0);  // requesting_principal
  }
  if (!target_ok) return Fail(err);
  // A 1.0/1.1 body follows without padding, so its own alignment must already match
  // RequestBodyAlignmentOffset.
  return Finish(request.body, request.body_length, out, err);
}

// Uses only the id and target fields of the request; operation, code sets and body are ignored.
bool GIOPMessageEncoder::EncodeLocateRequest(const GIOPRequest& request, GIOPOutgoing& out,
                                             ErrorInfo& err) {
  if (!GIOP::IsSupportedVersion(request.version)) return Fail(err);
  Begin(request.version, request.order, GIOP::MessageType::kLocateRequest, false);
  m_out.WriteULong(request.request_id);
  if (!WriteTarget(request)) return Fail(err);
  return Finish(nullptr, 0, out, err);
}

bool GIOPMessageEncoder::EncodeCancelRequest(CDR::Version version, CDR::ByteOrder order,
                                             std::uint32_t request_id, GIOPOutgoing& out,
                                             ErrorInfo& err) {
  if (!GIOP::IsSupportedVersion(version)) return Fail(err);
  Begin(version, order, GIOP::MessageType::kCancelRequest, false);
  m_out.WriteULong(request_id);
  return Finish(nullptr, 0, out, err);
}

bool GIOPMessageEncoder::EncodeFragment(CDR::Version version, CDR::ByteOrder order,
                                        std::uint32_t request_id, bool more_fragments,
                                        const std::uint8_t* data, std::size_t length,
                                        GIOPOutgoing& out, ErrorInfo& err) {
  // Fragments were introduced in 1.1, so 1.0 is refused.
  if (!GIOP::IsSupportedVersion(version) || version.minor == 0) return Fail(err);
  Begin(version, order, GIOP::MessageType::kFragment, more_fragments);
  // In 1.1 the id is ignored and the data follows the header at once. For 100 octets of data the
  // size is 100 in 1.1 and 104 in 1.2.
  if (GIOP::IsVersion12(version)) m_out.WriteULong(request_id);
  return Finish(data, length, out, err);
}
