/*
 * Decodes whole GIOP messages into views that point into the caller's buffer. Each Decode method
 * goes through Start, which empties the view, checks the buffer against the header and sets a
 * stream past the header. The helpers then read the fields in wire order, which differs between
 * 1.2 and the earlier versions. Where a body can follow, SetBody records where it begins. The
 * views hold pointers into the message, so the buffer must outlive them, and a fragmented message
 * has to be reassembled first.
 */
#include "orbcore/giop/GIOPMessageDecoder.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/ref/IOR.h"

namespace {

// The smallest encoded service context or tagged profile: a ulong and an
// empty sequence's count. A count is believed only when that many fit.
constexpr std::size_t kMinTaggedSize = 8;

// Returns false in each case, so a decoder can record the status and leave in one statement.
bool Fail(ErrorInfo& err, std::uint32_t status = IOPStatus::kMarshal) {
  err.SetIOPErrorFromStatus(status);
  return false;
}

// The buffer must be exactly the message the header announced, whole.
bool MatchesHeader(const GIOPHeader& header, GIOP::MessageType type, const std::uint8_t* message,
                   std::size_t length) {
  // A first part still marked more_fragments is turned away here. The assembler clears that flag
  // in the header of a completed message, which then passes.
  return message != nullptr && header.type == type && !header.more_fragments &&
         length == header.MessageSize() && GIOP::IsSupportedVersion(header.version);
}

// A stream over the whole message, past its header: GIOP aligns from the
// first octet of the header.
CDRInputStream OpenMessage(const GIOPHeader& header, const std::uint8_t* message,
                           std::size_t length) {
  // Starting at offset 0 with the header included keeps alignment right: the first body octet is
  // at 12, which is a multiple of 4 but not of 8.
  CDRInputStream in(message, length, header.order, header.version, 0);
  (void)in.Skip(GIOP::kHeaderSize);
  return in;
}

// Every decode starts alike: an empty view, the buffer checked against the
// header, a stream past the header.
template <typename View>
bool Start(const GIOPHeader& header, GIOP::MessageType type, const std::uint8_t* message,
           std::size_t length, View& out, CDRInputStream& in, ErrorInfo& err) {
  // Cleared before any check, so a failed decode leaves no pointers from an earlier message.
  // Fields read before a later fault do remain, which lets a caller use request_id when id_known
  // is set.
  out = View{};
  if (!MatchesHeader(header, type, message, length)) return Fail(err, IOPStatus::kBadArgument);
  in = OpenMessage(header, message, length);
  return true;
}

// Keeps the whole message and an offset rather than a pointer to the body, because body values are
// aligned from the start of the message. An offset equal to the length means an empty body.
void SetBody(const GIOPHeader& header, const std::uint8_t* message, std::size_t length,
             std::size_t body_offset, GIOPBodyView& out) {
  out.message = message;
  out.message_length = length;
  out.body_offset = body_offset < length ? body_offset : length;
  out.version = header.version;
  out.order = header.order;
}

// 1.2 request and reply bodies start on 8; padding cut off by the end of
// the message (an empty body) is no fault.
std::size_t AlignedBodyOffset(std::size_t position, std::size_t length) {
  // Rounds up to a multiple of 8: 61 becomes 64, and 64 stays 64. If the message ends at 61, the
  // result is 61 and the body is empty.
  const std::size_t aligned = (position + 7) & ~std::size_t{7};
  return aligned < length ? aligned : length;
}

// Walks the whole list even though only one kind of context is used. That checks every entry and
// leaves `in` just past the list, where the next field or the body begins.
bool ReadServiceContexts(CDRInputStream& in, GIOPServiceContextsView& view, GIOPCodeSets& code_sets) {
  std::uint32_t count = 0;
  // Refuses a count that the remaining octets cannot hold: 5 contexts need at least 40 octets.
  if (!in.ReadSequenceLength(count, kMinTaggedSize)) return false;
  view.count = count;
  // Taken before the loop, while the stream still stands at the first context, so that the list
  // can be walked again later.
  view.first = in;
  code_sets = GIOPCodeSets{};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t id = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (!in.ReadULong(id) || !in.ReadOctetSequenceView(data, length)) return false;
    // The first CodeSets context counts; the others, like every context
    // this ORB does not know, are skipped.
    if (id == GIOP::kServiceCodeSets && !code_sets.present &&
        !GIOPMessageDecoder::ParseCodeSetContext(GIOPBytesView{data, length}, code_sets)) {
      // A malformed first CodeSets context fails the whole message. Once one has been parsed,
      // `present` is set and later ones are not looked into.
      return false;
    }
  }
  return true;
}

// The tag and data are recorded for every profile. False is returned only for an IIOP profile
// whose key cannot be read; another tag returns true with has_object_key unchanged, so a caller
// must test that flag before using the key.
bool KeyFromProfile(std::uint32_t tag, const GIOPBytesView& data, GIOPTargetView& target) {
  target.profile_tag = tag;
  target.profile_data = data;
  if (tag != IOR::kTagInternetIOP) return true;  // no key, not malformed
  target.has_object_key =
      GIOPMessageDecoder::IIOPProfileObjectKey(data.data, data.length, target.object_key);
  return target.has_object_key;
}

bool ReadTaggedProfile(CDRInputStream& in, std::uint32_t& tag, GIOPBytesView& data) {
  return in.ReadULong(tag) && in.ReadOctetSequenceView(data.data, data.length);
}

// Reads the selected index, then the type id and the profiles of the reference. With index 1 and
// three profiles, the second supplies the key; with index 5, none does and has_object_key stays
// false.
bool ReadReferenceAddr(CDRInputStream& in, GIOPTargetView& target) {
  std::uint32_t count = 0;
  if (!in.ReadULong(target.selected_profile_index)) return false;
  std::uint32_t type_id_length = 0;
  if (!in.ReadStringView(target.ior_type_id, type_id_length) ||
      !in.ReadSequenceLength(count, kMinTaggedSize)) {
    return false;
  }
  target.ior_profile_count = count;
  bool found = false;
  std::uint32_t selected_tag = 0;
  GIOPBytesView selected;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t tag = 0;
    GIOPBytesView data;
    // The loop goes on after the selected profile is found, because in a Request the operation
    // name follows the last profile.
    if (!ReadTaggedProfile(in, tag, data)) return false;
    if (i == target.selected_profile_index) {
      found = true;
      // Only remembered here and parsed after the loop, so the contents of profiles that were not
      // selected are never examined.
      selected_tag = tag;
      selected = data;
    }
  }
  // An index past the profiles addresses nothing: no key, but the message
  // itself is sound.
  return !found || KeyFromProfile(selected_tag, selected, target);
}

bool ReadTarget12(CDRInputStream& in, GIOPTargetView& target) {
  target = GIOPTargetView{};
  std::int16_t disposition = 0;
  // In a 1.2 Request the id is at 12, the flags at 16, the reserved octets at 17 to 19 and this
  // short at 20. For a key address, the key's length is then aligned to 24.
  if (!in.ReadShort(disposition)) return false;
  switch (disposition) {
    case static_cast<std::int16_t>(GIOP::AddressingDisposition::kKeyAddr):
      target.disposition = GIOP::AddressingDisposition::kKeyAddr;
      target.has_object_key =
          in.ReadOctetSequenceView(target.object_key.data, target.object_key.length);
      return target.has_object_key;
    case static_cast<std::int16_t>(GIOP::AddressingDisposition::kProfileAddr): {
      target.disposition = GIOP::AddressingDisposition::kProfileAddr;
      std::uint32_t tag = 0;
      GIOPBytesView data;
      return ReadTaggedProfile(in, tag, data) && KeyFromProfile(tag, data, target);
    }
    case static_cast<std::int16_t>(GIOP::AddressingDisposition::kReferenceAddr):
      target.disposition = GIOP::AddressingDisposition::kReferenceAddr;
      return ReadReferenceAddr(in, target);
    default:
      // The layout of what follows depends on the disposition, so after an unknown one nothing
      // more can be read.
      return false;
  }
}

// Before 1.2 the target is a bare object key with no discriminator, so the disposition keeps its
// default.
bool ReadKeyTarget(CDRInputStream& in, GIOPTargetView& target) {
  target = GIOPTargetView{};
  target.has_object_key = in.ReadOctetSequenceView(target.object_key.data, target.object_key.length);
  return target.has_object_key;
}

// An operation is an identifier: the empty string names none (and a
// request without one could not be made into a server request).
bool ReadOperation(CDRInputStream& in, GIOPRequestView& out) {
  return in.ReadStringView(out.operation, out.operation_length) && out.operation_length != 0;
}

// Serves 1.0 and 1.1, where the service contexts come before the request id. A fault in the
// contexts therefore leaves id_known false, and the request cannot be answered by id.
bool ReadRequest10(CDRInputStream& in, GIOPRequestView& out) {
  bool response_expected = false;
  if (!ReadServiceContexts(in, out.service_contexts, out.code_sets) ||
      !in.ReadULong(out.request_id) || !in.ReadBoolean(response_expected)) {
    return false;
  }
  out.response_expected = response_expected;
  out.response_flags = response_expected ? GIOP::kResponseSyncWithTarget : GIOP::kResponseNone;
  out.id_known = true;
  // In 1.1 these three octets are a field of their own. In 1.0 the same space is the alignment
  // padding before the key's length, which the stream steps over by itself.
  if (out.version.minor >= 1 && !in.Skip(3)) return false;  // reserved
  // The principal has to be read even if nobody needs it, since the body begins right after it.
  return ReadKeyTarget(in, out.target) && ReadOperation(in, out) &&
         in.ReadOctetSequenceView(out.requesting_principal.data, out.requesting_principal.length);
}

// The id comes first in 1.2, so id_known is already set when a later field, such as the target or
// a context, turns out to be malformed.
bool ReadRequest12(CDRInputStream& in, GIOPRequestView& out) {
  if (!in.ReadULong(out.request_id) || !in.ReadOctet(out.response_flags)) return false;
  // Bit 0 alone decides: 0x01 and 0x03 expect a reply, 0x00 does not.
  out.response_expected = (out.response_flags & GIOP::kResponseSyncWithServer) != 0;
  out.id_known = true;
  return in.Skip(3) && ReadTarget12(in, out.target) && ReadOperation(in, out) &&
         ReadServiceContexts(in, out.service_contexts, out.code_sets);
}

bool ReadReplyStatus(CDRInputStream& in, CDR::Version version, GIOP::ReplyStatus& status) {
  std::uint32_t v = 0;
  if (!in.ReadULong(v)) return false;
  const std::uint32_t last = GIOP::IsVersion12(version)
                                 ? static_cast<std::uint32_t>(GIOP::ReplyStatus::kNeedsAddressingMode)
                                 : static_cast<std::uint32_t>(GIOP::ReplyStatus::kLocationForward);
  // Checked before the cast so that `status` only ever holds a named value. Status 4 passes in 1.2
  // and is refused in 1.0 and 1.1.
  if (v > last) return false;
  status = static_cast<GIOP::ReplyStatus>(v);
  return true;
}

}  // namespace

// Steps through an IIOP profile body, an encapsulation with its own byte order, as far as the
// object key. `key` is written only on success and points into profile_data.
bool GIOPMessageDecoder::IIOPProfileObjectKey(const std::uint8_t* profile_data, std::size_t length,
                                              GIOPBytesView& key) {
  CDRInputStream in;
  if (!CDRInputStream::OpenEncapsulation(profile_data, length, in)) return false;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  const char* host = nullptr;
  std::uint32_t host_length = 0;
  std::uint16_t port = 0;
  const std::uint8_t* data = nullptr;
  std::uint32_t data_length = 0;
  // The host and port are read only to get past them. The minor version is not checked, and
  // whatever follows the key is left unread.
  if (!in.ReadOctet(major) || !in.ReadOctet(minor) || major != 1 ||
      !in.ReadStringView(host, host_length) || !in.ReadUShort(port) ||
      !in.ReadOctetSequenceView(data, data_length)) {
    return false;
  }
  key = GIOPBytesView{data, data_length};
  return true;
}

bool GIOPMessageDecoder::ParseCodeSetContext(const GIOPBytesView& data, GIOPCodeSets& out) {
  CDRInputStream in;
  // Filled separately so that `out` is unchanged when the context is cut short. `present` becomes
  // true only once both parts have been read.
  GIOPCodeSets parsed;
  if (!CDRInputStream::OpenEncapsulation(data.data, data.length, in) ||
      !in.ReadULong(parsed.char_data) || !in.ReadULong(parsed.wchar_data)) {
    return false;
  }
  parsed.present = true;
  out = parsed;
  return true;
}

bool GIOPMessageDecoder::DecodeRequest(const GIOPHeader& header, const std::uint8_t* message,
                                       std::size_t length, GIOPRequestView& out, ErrorInfo& err) {
  CDRInputStream in;
  if (!Start(header, GIOP::MessageType::kRequest, message, length, out, in, err)) return false;
  // Set after Start, which has just emptied `out`, and before the fields are read, because
  // ReadRequest10 looks at out.version to decide about the reserved octets.
  out.version = header.version;
  out.order = header.order;
  const bool is12 = GIOP::IsVersion12(header.version);
  if (!(is12 ? ReadRequest12(in, out) : ReadRequest10(in, out))) return Fail(err);
  // Only a 1.2 body is moved up to a multiple of 8; in 1.0 and 1.1 it begins right after the
  // principal.
  const std::size_t body = is12 ? AlignedBodyOffset(in.Position(), length) : in.Position();
  SetBody(header, message, length, body, out);
  return true;
}

bool GIOPMessageDecoder::DecodeLocateRequest(const GIOPHeader& header,
                                             const std::uint8_t* message, std::size_t length,
                                             GIOPLocateRequestView& out, ErrorInfo& err) {
  CDRInputStream in;
  if (!Start(header, GIOP::MessageType::kLocateRequest, message, length, out, in, err)) return false;
  if (!in.ReadULong(out.request_id)) return Fail(err);
  // Set before the target is read, so a malformed target still leaves the caller an id to answer
  // with.
  out.id_known = true;
  const bool target_ok = GIOP::IsVersion12(header.version) ? ReadTarget12(in, out.target)
                                                           : ReadKeyTarget(in, out.target);
  if (!target_ok) return Fail(err);
  SetBody(header, message, length, in.Position(), out);
  return true;
}

bool GIOPMessageDecoder::DecodeCancelRequest(const GIOPHeader& header,
                                             const std::uint8_t* message, std::size_t length,
                                             GIOPCancelRequestView& out, ErrorInfo& err) {
  CDRInputStream in;
  if (!Start(header, GIOP::MessageType::kCancelRequest, message, length, out, in, err)) return false;
  // The id is the whole content of a CancelRequest, so no body is recorded.
  if (!in.ReadULong(out.request_id)) return Fail(err);
  return true;
}

bool GIOPMessageDecoder::DecodeReply(const GIOPHeader& header, const std::uint8_t* message,
                                     std::size_t length, GIOPReplyView& out, ErrorInfo& err) {
  CDRInputStream in;
  if (!Start(header, GIOP::MessageType::kReply, message, length, out, in, err)) return false;
  const bool is12 = GIOP::IsVersion12(header.version);
  bool ok = false;
  // The request id and status come before the contexts in 1.2 and after them in 1.0 and 1.1, so
  // the order of these calls is the wire format itself.
  if (is12) {
    ok = in.ReadULong(out.request_id) && ReadReplyStatus(in, header.version, out.status) &&
         ReadServiceContexts(in, out.service_contexts, out.code_sets);
  } else {
    ok = ReadServiceContexts(in, out.service_contexts, out.code_sets) &&
         in.ReadULong(out.request_id) && ReadReplyStatus(in, header.version, out.status);
  }
  if (!ok) return Fail(err);
  SetBody(header, message, length, is12 ? AlignedBodyOffset(in.Position(), length) : in.Position(),
          out);
  return true;
}

bool GIOPMessageDecoder::DecodeLocateReply(const GIOPHeader& header,
                                           const std::uint8_t* message, std::size_t length,
                                           GIOPLocateReplyView& out, ErrorInfo& err) {
  CDRInputStream in;
  if (!Start(header, GIOP::MessageType::kLocateReply, message, length, out, in, err)) return false;
  std::uint32_t status = 0;
  if (!in.ReadULong(out.request_id) || !in.ReadULong(status)) return Fail(err);
  // The highest status each version knows: 5 in 1.2, 2 before it.
  const auto last = GIOP::IsVersion12(header.version) ? GIOP::LocateStatus::kLocNeedsAddressingMode
                                                      : GIOP::LocateStatus::kObjectForward;
  if (status > static_cast<std::uint32_t>(last)) return Fail(err);
  out.status = static_cast<GIOP::LocateStatus>(status);
  // Not rounded up to 8 as for a 1.2 Reply: header, id and status end at 12 + 4 + 4 = 20, and the
  // body offset stays 20.
  SetBody(header, message, length, in.Position(), out);
  return true;
}

// Fills only the member that matches header.type. The others keep what an earlier call left in
// them, so a caller reusing `out` has to choose the member by out.header.type.
bool GIOPMessageDecoder::Decode(const GIOPHeader& header, const std::uint8_t* message,
                                std::size_t length, GIOPMessageView& out, ErrorInfo& err) {
  out.header = header;
  switch (header.type) {
    case GIOP::MessageType::kRequest:
      return DecodeRequest(header, message, length, out.request, err);
    case GIOP::MessageType::kReply:
      return DecodeReply(header, message, length, out.reply, err);
    case GIOP::MessageType::kCancelRequest:
      return DecodeCancelRequest(header, message, length, out.cancel_request, err);
    case GIOP::MessageType::kLocateRequest:
      return DecodeLocateRequest(header, message, length, out.locate_request, err);
    case GIOP::MessageType::kLocateReply:
      return DecodeLocateReply(header, message, length, out.locate_reply, err);
    case GIOP::MessageType::kCloseConnection:
    case GIOP::MessageType::kMessageError:
      // These two types consist of the header alone and do not go through Start, so the buffer is
      // checked here.
      if (message == nullptr || length != header.MessageSize()) {
        return Fail(err, IOPStatus::kBadArgument);
      }
      // A wrong length is the caller's error and gives kBadArgument; a body where none belongs is
      // the peer's and gives kMarshal.
      return header.body_size == 0 || Fail(err);
    case GIOP::MessageType::kFragment:
      // A Fragment has no meaning by itself; it belongs in GIOPFragmentAssembler::Accept, so
      // passing one here is reported as a bad argument.
      break;
  }
  return Fail(err, IOPStatus::kBadArgument);
}
