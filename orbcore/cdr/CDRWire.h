// Byte-level helpers shared by CDROutputStream and CDRInputStream: byte
// swapping of primitives, the bulk copy of sequences, and the conversion
// between the host's long double and the IEEE binary128 that CDR puts on
// the wire. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace CDRWire {

inline std::uint8_t Swap(std::uint8_t v) { return v; }
inline std::uint16_t Swap(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t Swap(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t Swap(std::uint64_t v) { return __builtin_bswap64(v); }

// The unsigned integer of a primitive's size, which carries its bits.
template <typename T>
using Bits = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// Copies one primitive from `src` (unaligned, possibly swapped) into v.
template <typename T>
inline T Load(const std::uint8_t* src, bool swap) {
  Bits<T> bits;
  std::memcpy(&bits, src, sizeof(T));
  if (swap) bits = Swap(bits);
  T v;
  std::memcpy(&v, &bits, sizeof(T));
  return v;
}

template <typename T>
inline void Store(std::uint8_t* dst, T v, bool swap) {
  Bits<T> bits;
  std::memcpy(&bits, &v, sizeof(T));
  if (swap) bits = Swap(bits);
  std::memcpy(dst, &bits, sizeof(T));
}

// glibc (2.36, still current on our hosts) copies large blocks with `rep
// movsb`, which AMD Zen runs some 25x slower when the target lies 0 to 63
// octets past the source modulo the 4 KiB page: a layout the heap hands out
// often enough to matter for octet sequences. Such copies go through a
// plain vector loop instead; every other copy is memcpy.
void CopyNearAlias(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

inline void CopyBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  constexpr std::size_t kMovsbFrom = 2048;  // below this glibc does not use rep movsb
  const auto distance = reinterpret_cast<std::uintptr_t>(dst) - reinterpret_cast<std::uintptr_t>(src);
  if (n >= kMovsbFrom && (distance & 4095) < 64) {
    CopyNearAlias(dst, src, n);
  } else if (n != 0) {
    std::memcpy(dst, src, n);
  }
}

// A binary128 value as its two 64-bit halves (sign, 15-bit exponent and the
// top 48 fraction bits in `high`; the low 64 fraction bits in `low`).
struct Binary128 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

// Exact for hosts whose long double is x87 80-bit extended, binary128 or
// binary64. Decoding rounds to nearest, ties to even (exact on binary128
// hosts; on binary64 hosts a subnormal result may round twice).
Binary128 ToBinary128(long double v);
long double FromBinary128(Binary128 v);

}  // namespace CDRWire
