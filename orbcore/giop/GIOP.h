// Shared definitions of GIOP 1.0 to 1.2 messages: message types, reply and
// locate statuses, addressing dispositions, response flags and the service
// context ids this ORB reads. Constants only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/cdr/CDR.h"

namespace GIOP {

enum class MessageType : std::uint8_t {
  kRequest = 0,
  kReply = 1,
  kCancelRequest = 2,
  kLocateRequest = 3,
  kLocateReply = 4,
  kCloseConnection = 5,
  kMessageError = 6,
  kFragment = 7,  // 1.1 and later
};

// ReplyStatusType_1_2 (1.0/1.1 know the first four).
enum class ReplyStatus : std::uint32_t {
  kNoException = 0,
  kUserException = 1,
  kSystemException = 2,
  kLocationForward = 3,
  kLocationForwardPerm = 4,   // 1.2
  kNeedsAddressingMode = 5,   // 1.2
};

// LocateStatusType_1_2 (1.0/1.1 know the first three).
enum class LocateStatus : std::uint32_t {
  kUnknownObject = 0,
  kObjectHere = 1,
  kObjectForward = 2,
  kObjectForwardPerm = 3,       // 1.2
  kLocSystemException = 4,      // 1.2
  kLocNeedsAddressingMode = 5,  // 1.2
};

// GIOP::AddressingDisposition, the discriminator of a 1.2 TargetAddress.
enum class AddressingDisposition : std::int16_t {
  kKeyAddr = 0,
  kProfileAddr = 1,
  kReferenceAddr = 2,
};

// The 1.2 response_flags octet: bit 0 "a reply is expected", bit 1 "the
// target's reply" (SYNC_WITH_TARGET is both). A 1.0/1.1 response_expected
// TRUE decodes as kSyncWithTarget, FALSE as kNone.
inline constexpr std::uint8_t kResponseNone = 0x00;
inline constexpr std::uint8_t kResponseSyncWithServer = 0x01;
inline constexpr std::uint8_t kResponseSyncWithTarget = 0x03;

// IOP::ServiceId values this ORB looks at; every other context is skipped.
inline constexpr std::uint32_t kServiceCodeSets = 1;

// The message header: magic, version, flags (1.0: byte-order boolean),
// type, body size.
inline constexpr std::size_t kHeaderSize = 12;
// The 1.2 Fragment header (request_id) that follows the message header.
inline constexpr std::size_t kFragmentHeader12Size = 4;
// Flag bits of the 1.1+ flags octet.
inline constexpr std::uint8_t kFlagLittleEndian = 0x01;
inline constexpr std::uint8_t kFlagMoreFragments = 0x02;

inline constexpr bool IsSupportedVersion(CDR::Version v) { return v.major == 1 && v.minor <= 2; }
inline constexpr bool IsVersion12(CDR::Version v) { return v.major == 1 && v.minor >= 2; }

// Can a message of this type be fragmented in this version? 1.1: Request
// and Reply; 1.2: also LocateRequest and LocateReply; 1.0: nothing.
bool CanFragment(CDR::Version v, MessageType type) noexcept;

// Readable names for traces and test messages.
const char* MessageTypeName(MessageType type) noexcept;

}  // namespace GIOP
