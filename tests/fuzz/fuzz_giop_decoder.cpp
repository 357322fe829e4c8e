// libFuzzer target: arbitrary octets as one GIOP connection's stream
// (headers, every message type, fragments through the assembler, answers
// through the encoder). Built by the `fuzz` preset; .ci/run runs it over
// tests/fuzz/corpus/giop for a fixed time.
#include <cstddef>
#include <cstdint>

#include "GIOPFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)giop_fuzz::RunStream(data, size);
  return 0;
}
