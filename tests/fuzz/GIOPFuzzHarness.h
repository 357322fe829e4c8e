// What the GIOP fuzz target does with its input, shared with the corpus
// replay test so that every seed and every finding also runs in the
// ordinary suite: the octets are one connection's message stream, read
// as a connection reads them (header, limits, assembler, decoder), and
// every decoded message is answered through the encoder. A broken
// invariant traps. Stateless between calls; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/giop/GIOPFragmentAssembler.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/giop/GIOPLimits.h"
#include "orbcore/giop/GIOPMessageDecoder.h"
#include "orbcore/giop/GIOPMessageEncoder.h"

namespace giop_fuzz {

struct Counts {
  std::size_t messages = 0;   // headers that parsed
  std::size_t decoded = 0;    // whole messages that decoded
  std::size_t refused = 0;    // headers, parts or messages refused
};

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool Within(const void* p, std::size_t n, const std::uint8_t* base, std::size_t length) {
  const auto* q = static_cast<const std::uint8_t*>(p);
  return q >= base && n <= length && q - base <= static_cast<std::ptrdiff_t>(length - n);
}

inline void CheckBody(const GIOPBodyView& v, const std::uint8_t* message, std::size_t length) {
  Check(v.message == message && v.message_length == length && v.body_offset <= length);
  Check(v.body_offset >= GIOP::kHeaderSize || length < GIOP::kHeaderSize);
}

inline void WalkContexts(const GIOPServiceContextsView& contexts, const std::uint8_t* message,
                         std::size_t length) {
  for (std::uint32_t i = 0; i < contexts.count; ++i) {
    std::uint32_t id = 0;
    GIOPBytesView data;
    Check(contexts.At(i, id, data));  // checked once, so it cannot fail now
    Check(Within(data.data, data.length, message, length));
  }
  GIOPBytesView data;
  (void)contexts.Find(GIOP::kServiceCodeSets, data);
}

// Reads what a servant might from the body, in place.
inline void ReadBody(const GIOPBodyView& v) {
  CDRInputStream in = v.BodyStream();
  const char* s = nullptr;
  std::uint32_t n = 0;
  std::uint64_t u = 0;
  (void)in.ReadStringView(s, n);
  (void)in.ReadULongLong(u);
}

// Answers a request as a connection would, and checks the answer decodes.
inline void Answer(GIOPMessageEncoder& encoder, const GIOPHeader& header, std::uint32_t id,
                   const GIOPBodyView& body, bool locate) {
  GIOPOutgoing out;
  ErrorInfo err;
  if (locate) {
    GIOPLocateReply reply;
    reply.request_id = id;
    reply.version = header.version;
    reply.order = header.order;
    reply.status = GIOP::LocateStatus::kLocSystemException;
    reply.repository_id = CORBA::OBJECT_NOT_EXIST::kRepositoryId;
    Check(encoder.EncodeLocateReply(reply, out, err));
  } else {
    GIOPReply reply;
    reply.request_id = id;
    reply.version = header.version;
    reply.order = header.order;
    reply.body = body.Body();
    reply.body_length = body.BodyLength();
    Check(encoder.EncodeReply(reply, out, err));
  }
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[out.Size()]);
  std::memcpy(copy.get(), out.head, out.head_length);
  if (out.tail_length != 0) std::memcpy(copy.get() + out.head_length, out.tail, out.tail_length);
  GIOPLimits roomy;
  roomy.max_message_size = 0xFFFFFFFFu;
  GIOPHeader answer;
  Check(GIOPHeader::Parse(copy.get(), out.Size(), roomy, answer, err));
  GIOPMessageView view;
  Check(GIOPMessageDecoder::Decode(answer, copy.get(), out.Size(), view, err));
  Check((locate ? view.locate_reply.request_id : view.reply.request_id) == id);
}

inline void Exercise(const GIOPHeader& header, const std::uint8_t* message, std::size_t length,
                     GIOPFragmentAssembler& assembler, GIOPMessageEncoder& encoder, Counts& counts) {
  GIOPMessageView view;
  ErrorInfo err;
  if (!GIOPMessageDecoder::Decode(header, message, length, view, err)) {
    Check(err.IsSet());
    ++counts.refused;
    return;
  }
  ++counts.decoded;
  switch (header.type) {
    case GIOP::MessageType::kRequest: {
      const GIOPRequestView& r = view.request;
      CheckBody(r, message, length);
      Check(Within(r.operation, r.operation_length + 1, message, length));
      Check(r.operation[r.operation_length] == '\0' && r.operation_length > 0);
      if (r.target.has_object_key) {
        Check(Within(r.target.object_key.data, r.target.object_key.length, message, length));
      }
      WalkContexts(r.service_contexts, message, length);
      ReadBody(r);
      Answer(encoder, header, r.request_id, r, false);
      break;
    }
    case GIOP::MessageType::kLocateRequest:
      CheckBody(view.locate_request, message, length);
      Answer(encoder, header, view.locate_request.request_id, view.locate_request, true);
      break;
    case GIOP::MessageType::kCancelRequest:
      (void)assembler.Cancel(view.cancel_request.request_id);
      break;
    case GIOP::MessageType::kReply:
      CheckBody(view.reply, message, length);
      WalkContexts(view.reply.service_contexts, message, length);
      ReadBody(view.reply);
      break;
    case GIOP::MessageType::kLocateReply:
      CheckBody(view.locate_reply, message, length);
      ReadBody(view.locate_reply);
      break;
    default:
      break;
  }
}

// The whole input as one connection's stream. Small limits, so that the
// fuzzer reaches them.
inline Counts RunStream(const std::uint8_t* data, std::size_t size) {
  GIOPLimits limits;
  limits.max_message_size = 64 * 1024;
  limits.max_reassembled_size = 256 * 1024;
  limits.max_open_fragmented = 4;
  GIOPFragmentAssembler assembler(limits);
  GIOPMessageEncoder encoder;
  Counts counts;
  std::size_t at = 0;
  while (size - at >= GIOP::kHeaderSize) {
    GIOPHeader header;
    ErrorInfo err;
    if (!GIOPHeader::Parse(data + at, size - at, limits, header, err)) {
      // Framing is lost: a connection sends MessageError and closes.
      GIOPOutgoing out;
      ErrorInfo send_err;
      Check(encoder.EncodeMessageError(CDR::Version{1, 2}, CDR::ByteOrder::kBigEndian, out, send_err));
      ++counts.refused;
      break;
    }
    ++counts.messages;
    const std::size_t n = header.MessageSize();
    if (n > size - at) break;  // a connection would wait for the rest
    // An exact-size copy, as a connection's receive buffer, so that a read
    // past the message is seen by the sanitizer.
    std::unique_ptr<std::uint8_t[]> message(new std::uint8_t[n]);
    std::memcpy(message.get(), data + at, n);
    at += n;
    GIOPAssembledMessage whole;
    const auto result = assembler.Accept(header, message.get(), n, whole, err);
    Check(assembler.HeldBytes() <= limits.max_reassembled_size);
    Check(assembler.OpenCount() <= limits.max_open_fragmented);
    if (result == GIOPFragmentAssembler::Result::kRefused) {
      Check(err.IsSet());
      ++counts.refused;
      continue;
    }
    if (result == GIOPFragmentAssembler::Result::kComplete) {
      Check(whole.length == whole.header.MessageSize() && !whole.header.more_fragments);
      Exercise(whole.header, whole.data, whole.length, assembler, encoder, counts);
    }
  }
  return counts;
}

}  // namespace giop_fuzz
