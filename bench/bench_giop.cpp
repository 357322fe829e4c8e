// GIOP codec costs on the ping path: parsing the header and decoding a 1.2
// request header into its view (in place), and encoding the empty reply
// into the encoder's reused buffer. The baseline copies the same 48
// octets, the least a receive path does with a message.
#include <benchmark/benchmark.h>

#include <cstring>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/giop/GIOPLimits.h"
#include "orbcore/giop/GIOPMessageDecoder.h"
#include "orbcore/giop/GIOPMessageEncoder.h"

namespace {

const std::uint8_t kKey[] = {0x14, 0x01, 0x0F, 0x00, 'N', 'U', 'P', 0, 0, 0, 0x13, 0, 0, 0, 0, 0};

std::vector<std::uint8_t> PingMessage() {
  GIOPRequest r;
  r.request_id = 5;
  r.version = CDR::Version{1, 2};
  r.object_key = kKey;
  r.object_key_length = sizeof kKey;
  r.operation = "_non_existent";
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  ErrorInfo err;
  if (!encoder.EncodeRequest(r, out, err)) return {};
  return std::vector<std::uint8_t>(out.head, out.head + out.head_length);
}

// Header parse + request header decode: the key, operation and context
// list become views, nothing is copied or allocated.
void BM_DecodePingRequest12(benchmark::State& state) {
  const auto message = PingMessage();
  const GIOPLimits limits;
  for (auto _ : state) {
    GIOPHeader header;
    GIOPRequestView view;
    ErrorInfo err;
    bool ok = GIOPHeader::Parse(message.data(), message.size(), limits, header, err) &&
              GIOPMessageDecoder::DecodeRequest(header, message.data(), message.size(), view, err);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(view.target.object_key.data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DecodePingRequest12);

// The NO_EXCEPTION reply with an empty body, into the reused buffer.
void BM_EncodePingReply12(benchmark::State& state) {
  GIOPMessageEncoder encoder;
  GIOPReply reply;
  reply.version = CDR::Version{1, 2};
  std::uint32_t id = 0;
  for (auto _ : state) {
    reply.request_id = ++id;
    GIOPOutgoing out;
    ErrorInfo err;
    bool ok = encoder.EncodeReply(reply, out, err);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.head);
  }
}
BENCHMARK(BM_EncodePingReply12);

// Baseline: copying the ping message once.
void BM_CopyPingMessage(benchmark::State& state) {
  const auto message = PingMessage();
  std::uint8_t copy[128];
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.data());
    std::memcpy(copy, message.data(), message.size());
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyPingMessage);

}  // namespace
