// CDR encoding and decoding speed, against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/cdr/CDROutputStream.h"

namespace {

// Source, middle and target of the copies, each page-aligned plus a
// different sub-page offset. glibc 2.36's `rep movsb` copy runs some 25x
// slower on AMD Zen when the target lies less than 64 octets past the
// source modulo 4096; fixing the placement keeps the heap layout of the run
// from deciding the figures.
class CopyBuffers {
 public:
  explicit CopyBuffers(std::size_t size) : m_stride((size + 2 * kPage - 1) / kPage * kPage) {
    m_arena = static_cast<std::uint8_t*>(std::aligned_alloc(kPage, 3 * m_stride));
    std::memset(m_arena, 0x5A, 3 * m_stride);
  }
  CopyBuffers(const CopyBuffers&) = delete;
  CopyBuffers& operator=(const CopyBuffers&) = delete;
  ~CopyBuffers() { std::free(m_arena); }

  std::uint8_t* Source() const { return m_arena; }
  std::uint8_t* Middle() const { return m_arena + m_stride + 1024; }
  std::uint8_t* Target() const { return m_arena + 2 * m_stride + 2048; }

 private:
  static constexpr std::size_t kPage = 4096;
  std::size_t m_stride;
  std::uint8_t* m_arena;
};

// A typical small request body (three longs and a 64-character string),
// encoded into a reused buffer after a 12-octet GIOP header and decoded
// again with the string as a view: the per-call cost of the primitives.
void SmallBody(benchmark::State& state) {
  const std::string text(64, 'q');
  CDROutputStream out(CDR::NativeByteOrder(), {}, 12);
  std::int64_t body_size = 0;
  for (auto _ : state) {
    out.Reset();
    out.WriteLong(1);
    out.WriteLong(2);
    out.WriteLong(3);
    out.WriteString(text.data(), static_cast<std::uint32_t>(text.size()));
    CDRInputStream in(out.Data(), out.Size(), out.Order(), {}, 12);
    std::int32_t a = 0, b = 0, c = 0;
    const char* s = nullptr;
    std::uint32_t length = 0;
    const bool ok = in.ReadLong(a) && in.ReadLong(b) && in.ReadLong(c) && in.ReadStringView(s, length);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(a + b + c);
    benchmark::DoNotOptimize(s);
    body_size = static_cast<std::int64_t>(out.Size());
  }
  state.SetBytesProcessed(state.iterations() * body_size);
}
BENCHMARK(SmallBody);

// sequence<octet> of the given size: encoded into a reused buffer (one copy
// in) and decoded into caller storage (one copy out), count checks included.
void OctetSequence(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  const CopyBuffers buffers(size);
  CDROutputStream out;
  for (auto _ : state) {
    out.Reset();
    out.WriteOctetSequence(buffers.Source(), size);
    CDRInputStream in(out.Data(), out.Size(), out.Order());
    std::uint32_t count = 0;
    const bool ok = in.ReadSequenceLength(count, 1) && in.ReadOctetArray(buffers.Target(), count);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(buffers.Target());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(OctetSequence)->Arg(4096)->Arg(65536);

// The baseline for OctetSequence: the same bytes copied twice (into a
// buffer, then out of it) with nothing else.
void Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const CopyBuffers buffers(size);
  for (auto _ : state) {
    std::memcpy(buffers.Middle(), buffers.Source(), size);
    benchmark::DoNotOptimize(buffers.Middle());
    benchmark::ClobberMemory();
    std::memcpy(buffers.Target(), buffers.Middle(), size);
    benchmark::DoNotOptimize(buffers.Target());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(Memcpy)->Arg(4096)->Arg(65536);

}  // namespace
