// Shared definitions of the CDR encoding (GIOP 1.0 to 1.2): byte order, GIOP
// version, and the limits that keep a decoder from sizing an allocation by
// an unchecked count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CDR {

enum class ByteOrder : std::uint8_t { kBigEndian = 0, kLittleEndian = 1 };

constexpr ByteOrder NativeByteOrder() {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return ByteOrder::kBigEndian;
#else
  return ByteOrder::kLittleEndian;
#endif
}

struct Version {
  std::uint8_t major = 1;
  std::uint8_t minor = 2;
};

// A decoded length or count may never promise more bytes than remain in the
// input; this is the hard ceiling on top of that (64 MiB).
inline constexpr std::size_t kMaxLength = std::size_t{64} << 20;

}  // namespace CDR
