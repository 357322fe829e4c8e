// Builders of GIOP messages for the codec and reassembly tests: encoder
// output copied into owned octets, and raw messages written field by field
// for the malformed cases the encoder would never produce.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/giop/GIOPLimits.h"
#include "orbcore/giop/GIOPMessageEncoder.h"

namespace giop_test {

using Octets = std::vector<std::uint8_t>;

inline Octets Flatten(const GIOPOutgoing& out) {
  Octets bytes(out.head, out.head + out.head_length);
  if (out.tail_length != 0) bytes.insert(bytes.end(), out.tail, out.tail + out.tail_length);
  return bytes;
}

// A request on a bare object key, without arguments.
inline GIOPRequest KeyedRequest(CDR::Version version, CDR::ByteOrder order, std::uint32_t id,
                                const std::uint8_t* key, std::uint32_t key_length,
                                const char* operation) {
  GIOPRequest r;
  r.request_id = id;
  r.version = version;
  r.order = order;
  r.object_key = key;
  r.object_key_length = key_length;
  r.operation = operation;
  return r;
}

inline Octets Request(const GIOPRequest& request) {
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  ErrorInfo err;
  EXPECT_TRUE(encoder.EncodeRequest(request, out, err)) << err.GetStatus();
  return Flatten(out);
}

// A message of any type whose body `write` puts down after the header;
// the size is patched to what was written unless `size` overrides it.
inline Octets Raw(CDR::Version version, CDR::ByteOrder order, std::uint8_t type,
                  const std::function<void(CDROutputStream&)>& write, std::uint8_t extra_flags = 0,
                  long size = -1) {
  CDROutputStream out(order, version, 0);
  const std::uint8_t head[8] = {'G', 'I', 'O', 'P', version.major, version.minor,
                                static_cast<std::uint8_t>(
                                    (order == CDR::ByteOrder::kLittleEndian ? 1 : 0) | extra_flags),
                                type};
  out.WriteOctetArray(head, sizeof head);
  out.WriteULong(0);
  if (write) write(out);
  const auto body = static_cast<std::uint32_t>(size >= 0 ? size : long(out.Size()) - 12);
  EXPECT_TRUE(out.PatchULong(8, body));
  return Octets(out.Data(), out.Data() + out.Size());
}

inline GIOPHeader Header(const Octets& message, const GIOPLimits& limits = GIOPLimits{}) {
  GIOPHeader header;
  ErrorInfo err;
  EXPECT_TRUE(GIOPHeader::Parse(message.data(), message.size(), limits, header, err))
      << err.GetStatus();
  return header;
}

inline std::uint32_t StatusOf(const ErrorInfo& err) { return err.IsSet() ? err.GetStatus() : 0; }

constexpr CDR::Version kV10{1, 0};
constexpr CDR::Version kV11{1, 1};
constexpr CDR::Version kV12{1, 2};
constexpr CDR::ByteOrder kBig = CDR::ByteOrder::kBigEndian;
constexpr CDR::ByteOrder kLittle = CDR::ByteOrder::kLittleEndian;

}  // namespace giop_test
