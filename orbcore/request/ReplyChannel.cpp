/*
 * Turns a reply kind into fixed text with static storage, so the result never needs freeing and
 * stays valid for the whole run; a value outside the enumeration leaves the switch and gives "?".
 */
#include "orbcore/request/ReplyChannel.h"

const char* ReplyChannel::KindName(ReplyKind kind) noexcept {
  switch (kind) {
    case ReplyKind::kNoException: return "NO_EXCEPTION";
    case ReplyKind::kUserException: return "USER_EXCEPTION";
    case ReplyKind::kSystemException: return "SYSTEM_EXCEPTION";
    case ReplyKind::kLocationForward: return "LOCATION_FORWARD";
    case ReplyKind::kLocateObjectHere: return "OBJECT_HERE";
    case ReplyKind::kLocateUnknownObject: return "UNKNOWN_OBJECT";
    case ReplyKind::kLocateObjectForward: return "OBJECT_FORWARD";
    case ReplyKind::kLocateSystemException: return "LOC_SYSTEM_EXCEPTION";
  }
  return "?";
}
