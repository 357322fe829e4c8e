// GIOPHeader: the 12-octet header that opens every GIOP message (magic
// "GIOP", version, flags or the 1.0 byte-order octet, type, body size),
// parsed and checked against the connection's limits before the body is
// read, and written for outgoing messages. A value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/cdr/CDR.h"
#include "orbcore/giop/GIOP.h"

class ErrorInfo;
struct GIOPLimits;

struct GIOPHeader {
  CDR::Version version{};
  CDR::ByteOrder order = CDR::ByteOrder::kBigEndian;
  bool more_fragments = false;  // 1.1+: flags bit 1
  GIOP::MessageType type = GIOP::MessageType::kRequest;
  std::uint32_t body_size = 0;  // octets after the header

  // Parses the first 12 of `length` octets. Statuses, in the order checked:
  // fewer than 12 octets 97000; magic other than "GIOP" 97140; version
  // other than 1.0, 1.1, 1.2 97150; a 1.0 byte-order octet other than 0 or
  // 1 97000; a type past Fragment, or Fragment in 1.0, 97160; the
  // fragment bit on a type this version cannot fragment 97180; a body size
  // over limits.max_message_size 97170. Reserved flag bits are ignored.
  // On failure `out` keeps what was read before the fault (version, order)
  // so that the MessageError can answer in kind. After any refusal here
  // the stream's framing is not to be trusted: a connection answers with
  // MessageError and closes. (Refusals later, by the assembler or the
  // decoder, leave the framing intact: MessageError, or a system exception
  // reply for a request whose id is known, and the connection goes on.)
  [[nodiscard]] static bool Parse(const std::uint8_t* data, std::size_t length,
                                  const GIOPLimits& limits, GIOPHeader& out, ErrorInfo& err);
  // Writes the 12 octets (flags in 1.1+, the byte-order octet in 1.0;
  // more_fragments is not written for 1.0).
  void Write(std::uint8_t* out) const;

  // Header plus body.
  [[nodiscard]] std::size_t MessageSize() const { return GIOP::kHeaderSize + body_size; }
};
