/*
 * Turns the first 12 octets of a message into a GIOPHeader and back. Parse checks field by field
 * and stops at the first fault, while Write lays the same fields out without checking them.
 */
#include "orbcore/giop/GIOPHeader.h"

#include <cstring>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDRWire.h"
#include "orbcore/giop/GIOPLimits.h"

namespace {

constexpr std::uint8_t kMagic[4] = {'G', 'I', 'O', 'P'};
constexpr std::uint8_t kLastType = static_cast<std::uint8_t>(GIOP::MessageType::kFragment);

bool Refuse(std::uint32_t status, ErrorInfo& err) {
  err.SetIOPErrorFromStatus(status);
  return false;
}

}  // namespace

// Nothing in `out` is touched until the magic and version have passed, so a reused header still
// holds its old values after an early refusal.
bool GIOPHeader::Parse(const std::uint8_t* data, std::size_t length, const GIOPLimits& limits,
                       GIOPHeader& out, ErrorInfo& err) {
  if (data == nullptr || length < GIOP::kHeaderSize) return Refuse(IOPStatus::kMarshal, err);
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return Refuse(IOPStatus::kGIOPBadMagic, err);
  const CDR::Version version{data[4], data[5]};
  if (!GIOP::IsSupportedVersion(version)) return Refuse(IOPStatus::kGIOPBadVersion, err);
  out.version = version;
  const std::uint8_t flags = data[6];
  if (version.minor == 0) {
    // A boolean: anything but 0 or 1 means the peer speaks something else.
    if (flags > 1) return Refuse(IOPStatus::kMarshal, err);
    out.more_fragments = false;
  } else {
    out.more_fragments = (flags & GIOP::kFlagMoreFragments) != 0;
  }
  // Bit 0 serves all versions: in 1.0 the octet was just checked to be 0 or 1, and 1 means
  // little-endian.
  out.order = (flags & GIOP::kFlagLittleEndian) != 0 ? CDR::ByteOrder::kLittleEndian
                                                     : CDR::ByteOrder::kBigEndian;
  const std::uint8_t type = data[7];
  if (type > kLastType || (version.minor == 0 && type == kLastType)) {
    return Refuse(IOPStatus::kGIOPBadMessageType, err);
  }
  out.type = static_cast<GIOP::MessageType>(type);
  // For example, a CancelRequest with the fragment bit is refused in every version, and a
  // LocateRequest with it in 1.1.
  if (out.more_fragments && !GIOP::CanFragment(version, out.type)) {
    return Refuse(IOPStatus::kGIOPBadFragment, err);
  }
  // Can be read only after the flags, which give its byte order: octets 00 00 01 00 are 256 in
  // big-endian and 65536 in little-endian.
  out.body_size = CDRWire::Load<std::uint32_t>(data + 8, out.order != CDR::NativeByteOrder());
  if (out.body_size > limits.max_message_size) return Refuse(IOPStatus::kGIOPMessageTooLarge, err);
  return true;
}

// The caller provides room for 12 octets; the size is not checked here.
void GIOPHeader::Write(std::uint8_t* out) const {
  std::memcpy(out, kMagic, sizeof kMagic);
  out[4] = version.major;
  out[5] = version.minor;
  std::uint8_t flags = order == CDR::ByteOrder::kLittleEndian ? GIOP::kFlagLittleEndian : 0;
  if (more_fragments && version.minor > 0) flags |= GIOP::kFlagMoreFragments;
  out[6] = flags;
  out[7] = static_cast<std::uint8_t>(type);
  CDRWire::Store<std::uint32_t>(out + 8, body_size, order != CDR::NativeByteOrder());
}
