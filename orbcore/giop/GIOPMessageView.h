// Views of decoded GIOP messages: every string, key and octet sequence
// points into the message buffer the decoder was given, so decoding
// allocates nothing and the views are valid only while that buffer lives.
// Plain values filled by GIOPMessageDecoder; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/cdr/CDR.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/giop/GIOP.h"
#include "orbcore/giop/GIOPHeader.h"

struct GIOPBytesView {
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
};

// IOP::ServiceContextList as it came. The decoder has checked every entry,
// so walking it again cannot fail.
struct GIOPServiceContextsView {
  std::uint32_t count = 0;
  CDRInputStream first;  // positioned at the first entry's context_id

  // The context_data of the first entry with this id (false: none).
  [[nodiscard]] bool Find(std::uint32_t context_id, GIOPBytesView& data) const;
  // Entry i in list order (false past the end).
  [[nodiscard]] bool At(std::uint32_t i, std::uint32_t& context_id, GIOPBytesView& data) const;
};

// CONV_FRAME::CodeSetContext from a CodeSets (1) service context.
struct GIOPCodeSets {
  bool present = false;
  std::uint32_t char_data = 0;
  std::uint32_t wchar_data = 0;
};

// Whom a Request or LocateRequest addresses. 1.0/1.1 carry a bare object
// key (kKeyAddr); 1.2 a TargetAddress union. For a profile or a reference
// the key is that of the addressed IIOP profile; `has_object_key` is false
// when the addressed profile is of another kind or the index is past the
// IOR's profiles (the connection then answers OBJECT_NOT_EXIST).
struct GIOPTargetView {
  GIOP::AddressingDisposition disposition = GIOP::AddressingDisposition::kKeyAddr;
  bool has_object_key = false;
  GIOPBytesView object_key;
  // kProfileAddr: the profile; kReferenceAddr: the selected one (when the
  // index is in range).
  std::uint32_t profile_tag = 0;
  GIOPBytesView profile_data;
  // kReferenceAddr: IORAddressingInfo.
  std::uint32_t selected_profile_index = 0;
  const char* ior_type_id = nullptr;
  std::uint32_t ior_profile_count = 0;
};

// What every decoded message shares: where it lies, how its body is read.
struct GIOPBodyView {
  const std::uint8_t* message = nullptr;  // the whole message, header first
  std::size_t message_length = 0;
  std::size_t body_offset = 0;            // from the message start; == length when empty
  CDR::Version version{};
  CDR::ByteOrder order = CDR::ByteOrder::kBigEndian;

  [[nodiscard]] const std::uint8_t* Body() const { return message + body_offset; }
  [[nodiscard]] std::size_t BodyLength() const { return message_length - body_offset; }
  // Where the body starts modulo 8 (alignment counts from the message start).
  [[nodiscard]] std::size_t BodyAlignmentOffset() const { return body_offset % 8; }
  // A stream over the body, in place, aligned as in the message.
  [[nodiscard]] CDRInputStream BodyStream() const {
    return CDRInputStream(Body(), BodyLength(), order, version, BodyAlignmentOffset());
  }
};

struct GIOPRequestView : GIOPBodyView {
  std::uint32_t request_id = 0;
  // Set as soon as request_id and the response flags have been read: when
  // the rest of the header is malformed, a connection may answer this id
  // with a system exception instead of MessageError.
  bool id_known = false;
  std::uint8_t response_flags = GIOP::kResponseSyncWithTarget;
  bool response_expected = true;  // false: oneway
  GIOPTargetView target;
  const char* operation = nullptr;  // zero-terminated in the buffer
  std::uint32_t operation_length = 0;
  GIOPServiceContextsView service_contexts;
  GIOPCodeSets code_sets;
  GIOPBytesView requesting_principal;  // 1.0/1.1
};

struct GIOPLocateRequestView : GIOPBodyView {
  std::uint32_t request_id = 0;
  bool id_known = false;
  GIOPTargetView target;
};

struct GIOPCancelRequestView {
  std::uint32_t request_id = 0;
};

struct GIOPReplyView : GIOPBodyView {
  std::uint32_t request_id = 0;
  GIOP::ReplyStatus status = GIOP::ReplyStatus::kNoException;
  GIOPServiceContextsView service_contexts;
  GIOPCodeSets code_sets;
};

struct GIOPLocateReplyView : GIOPBodyView {
  std::uint32_t request_id = 0;
  GIOP::LocateStatus status = GIOP::LocateStatus::kUnknownObject;
};

// Any message: `header.type` says which member holds it. CloseConnection
// and MessageError have no body to view.
struct GIOPMessageView {
  GIOPHeader header;
  GIOPRequestView request;
  GIOPLocateRequestView locate_request;
  GIOPCancelRequestView cancel_request;
  GIOPReplyView reply;
  GIOPLocateReplyView locate_reply;
};
