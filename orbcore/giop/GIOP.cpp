/*
 * Two lookups keyed by message type: whether a type may be split into fragments in a given
 * version, and the name to print for it.
 */
#include "orbcore/giop/GIOP.h"

namespace GIOP {

bool CanFragment(CDR::Version v, MessageType type) noexcept {
  if (v.major != 1 || v.minor == 0) return false;
  switch (type) {
    case MessageType::kRequest:
    case MessageType::kReply:
    // A Fragment that is not the last one carries the more-fragments bit itself, so it has to pass
    // here too.
    case MessageType::kFragment:
      return true;
    case MessageType::kLocateRequest:
    case MessageType::kLocateReply:
      return v.minor >= 2;
    default:
      return false;
  }
}

const char* MessageTypeName(MessageType type) noexcept {
  switch (type) {
    case MessageType::kRequest: return "Request";
    case MessageType::kReply: return "Reply";
    case MessageType::kCancelRequest: return "CancelRequest";
    case MessageType::kLocateRequest: return "LocateRequest";
    case MessageType::kLocateReply: return "LocateReply";
    case MessageType::kCloseConnection: return "CloseConnection";
    case MessageType::kMessageError: return "MessageError";
    case MessageType::kFragment: return "Fragment";
  }
  // Reached only by a value cast in from outside the enumerators.
  return "?";
}

}  // namespace GIOP
