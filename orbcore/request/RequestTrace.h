// RequestTrace: the one line a request leaves at trace level 10
// (TraceLevel::kRequests) when it ends: its id, operation, object key (this
// ORB's by adapter id and object id, another's by its octets, all as
// escaped text), the adapter it reached and its outcome, the reply's kind
// with the system exception and its minor code's name, or how it ended
// unanswered. Kept out of line so that the request path holds only the
// level check; no state, no lock of its own (the trace lock per line).
#pragma once

#include <cstdint>

class ServerRequestImpl;
struct ReplyMessage;
enum class RequestEnd : std::uint8_t;

class RequestTrace {
 public:
  // The line of `request`, which ended as `end`; `reply` is its answer
  // when it was answered (null otherwise), `send_status` the status of a
  // failed send (0: sent).
  static void Print(const ServerRequestImpl& request, RequestEnd end, const ReplyMessage* reply,
                    std::uint32_t send_status);
};
