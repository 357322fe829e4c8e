// GIOPMessageDecoder: decodes one whole, unfragmented GIOP message (header
// first, exactly header.MessageSize() octets, as GIOPHeader::Parse or
// GIOPFragmentAssembler hand it over) into a view that points into the
// buffer. Nothing is allocated and nothing is copied. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/giop/GIOPMessageView.h"

class ErrorInfo;

class GIOPMessageDecoder {
 public:
  // Every Decode* below fails with 97000 for a truncated or malformed
  // header (a length past the message end, a bad boolean, an unknown
  // addressing disposition, a malformed service context or code set
  // context, a malformed IIOP profile in a TargetAddress, an empty
  // operation name), and with 98618 when the buffer does not match the
  // header (null, another length, another type, the fragment bit still
  // set). Octets after a header with no body (a CancelRequest) are
  // ignored, as they are harmless.

  // Request 1.0/1.1/1.2. Unknown service contexts are skipped; a CodeSets
  // context fills code_sets.
  [[nodiscard]] static bool DecodeRequest(const GIOPHeader& header, const std::uint8_t* message,
                                          std::size_t length, GIOPRequestView& out,
                                          ErrorInfo& err);
  [[nodiscard]] static bool DecodeLocateRequest(const GIOPHeader& header,
                                                const std::uint8_t* message, std::size_t length,
                                                GIOPLocateRequestView& out, ErrorInfo& err);
  [[nodiscard]] static bool DecodeCancelRequest(const GIOPHeader& header,
                                                const std::uint8_t* message, std::size_t length,
                                                GIOPCancelRequestView& out, ErrorInfo& err);
  // The client side: a reply status past what the version knows is 97000.
  [[nodiscard]] static bool DecodeReply(const GIOPHeader& header, const std::uint8_t* message,
                                        std::size_t length, GIOPReplyView& out, ErrorInfo& err);
  [[nodiscard]] static bool DecodeLocateReply(const GIOPHeader& header,
                                              const std::uint8_t* message, std::size_t length,
                                              GIOPLocateReplyView& out, ErrorInfo& err);
  // Dispatches on header.type. CloseConnection and MessageError must have
  // an empty body (97000 otherwise); a Fragment is 98618 (it belongs to the
  // assembler, never here).
  [[nodiscard]] static bool Decode(const GIOPHeader& header, const std::uint8_t* message,
                                   std::size_t length, GIOPMessageView& out, ErrorInfo& err);

  // The object key inside an IIOP profile body (an encapsulation: version,
  // host, port, object_key, ...), in place. False when malformed.
  [[nodiscard]] static bool IIOPProfileObjectKey(const std::uint8_t* profile_data,
                                                 std::size_t length, GIOPBytesView& key);
  // A CodeSetContext encapsulation (byte order, char_data, wchar_data).
  [[nodiscard]] static bool ParseCodeSetContext(const GIOPBytesView& data, GIOPCodeSets& out);
};
