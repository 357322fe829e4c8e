#include "orbcore/cdr/CDRWire.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace CDRWire {
namespace {

constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kLow63 = kTopBit - 1;
constexpr std::uint64_t kHighFraction = (std::uint64_t{1} << 48) - 1;
constexpr std::uint32_t kMaxExponent = 0x7FFF;
constexpr Binary128 kQuietNaN{std::uint64_t{0x7FFF8} << 44, 0};

Binary128 Compose(std::uint64_t sign, std::uint64_t exponent, std::uint64_t high_fraction,
                  std::uint64_t low_fraction) {
  return {(sign << 63) | (exponent << 48) | (high_fraction & kHighFraction), low_fraction};
}

// The x87 80-bit layout: a 64-bit significand with an explicit integer bit,
// then sign and a 15-bit exponent with the same bias as binary128, so the
// conversion is a shift of the fraction plus the x87-only encodings.
[[maybe_unused]] Binary128 FromExtended(std::uint64_t m, std::uint16_t sign_exp) {
  const std::uint64_t sign = sign_exp >> 15;
  std::uint64_t exponent = sign_exp & kMaxExponent;
  const bool integer_bit = (m & kTopBit) != 0;
  if (exponent == kMaxExponent) {
    if (!integer_bit) return kQuietNaN;  // pseudo-infinity or pseudo-NaN: invalid operands
  } else if (exponent == 0) {
    if (integer_bit) exponent = 1;  // pseudo-denormal: same value as the smallest normal binade
  } else if (!integer_bit) {
    return kQuietNaN;  // unnormal: no value
  }
  const std::uint64_t fraction = m & kLow63;
  return Compose(sign, exponent, fraction >> 15, fraction << 49);
}

[[maybe_unused]] void ToExtended(Binary128 v, std::uint64_t& m, std::uint16_t& sign_exp) {
  const std::uint64_t sign = v.high >> 63;
  std::uint64_t exponent = (v.high >> 48) & kMaxExponent;
  const std::uint64_t high_fraction = v.high & kHighFraction;
  std::uint64_t fraction = (high_fraction << 15) | (v.low >> 49);  // the top 63 bits
  if (exponent == kMaxExponent) {
    if (high_fraction == 0 && v.low == 0) {
      m = kTopBit;  // infinity
    } else {
      m = kTopBit | (fraction != 0 ? fraction : std::uint64_t{1} << 62);  // still a NaN
    }
  } else {
    const std::uint64_t rest = v.low & ((std::uint64_t{1} << 49) - 1);
    const std::uint64_t half = std::uint64_t{1} << 48;
    if (rest > half || (rest == half && (fraction & 1) != 0)) ++fraction;
    if (fraction > kLow63) {  // the rounding carried into the next binade
      fraction = 0;
      ++exponent;
    }
    m = fraction | (exponent != 0 ? kTopBit : 0);
  }
  sign_exp = static_cast<std::uint16_t>((sign << 15) | exponent);
}

// Every binary64 value is a normal binary128 value, so this is exact.
[[maybe_unused]] Binary128 FromDouble(double v) {
  const std::uint64_t sign = std::signbit(v) ? 1 : 0;
  if (std::isnan(v)) return {kQuietNaN.high | (sign << 63), 0};
  if (std::isinf(v)) return Compose(sign, kMaxExponent, 0, 0);
  if (v == 0) return Compose(sign, 0, 0, 0);
  int e = 0;
  const double mantissa = std::frexp(std::fabs(v), &e);  // [0.5, 1)
  const auto significand = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  const std::uint64_t fraction = (significand & ((std::uint64_t{1} << 52) - 1)) << 11;  // top-aligned 63 bits
  return Compose(sign, static_cast<std::uint64_t>(e - 1 + 16383), fraction >> 15, fraction << 49);
}

[[maybe_unused]] double ToDouble(Binary128 v) {
  const bool negative = (v.high >> 63) != 0;
  const std::int64_t exponent = static_cast<std::int64_t>((v.high >> 48) & kMaxExponent);
  const std::uint64_t high_fraction = v.high & kHighFraction;
  double result;
  if (exponent == kMaxExponent) {
    result = (high_fraction == 0 && v.low == 0) ? std::numeric_limits<double>::infinity()
                                                : std::numeric_limits<double>::quiet_NaN();
  } else {
    // 64 significant bits with the lost bits folded into a sticky bit, so
    // the conversion to double rounds once and correctly.
    std::uint64_t significand = (exponent != 0 ? kTopBit : 0) | (high_fraction << 15) | (v.low >> 49);
    if ((v.low & ((std::uint64_t{1} << 49) - 1)) != 0) significand |= 1;
    const std::int64_t scale = (exponent != 0 ? exponent : 1) - 16383 - 63;
    result = std::ldexp(static_cast<double>(significand), static_cast<int>(scale));
  }
  return negative ? -result : result;
}

}  // namespace

void CopyNearAlias(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::memcpy(dst + i, src + i, 64);  // fixed size: inlined vector moves
    // Keeps the compiler from turning the loop back into a memcpy call.
    __asm__ __volatile__("" ::: "memory");
  }
  std::memcpy(dst + i, src + i, n - i);
}

Binary128 ToBinary128(long double v) {
#if LDBL_MANT_DIG == 64
  std::uint64_t m;
  std::uint16_t sign_exp;
  std::memcpy(&m, &v, sizeof m);  // x87 extended exists only on little-endian hosts
  std::memcpy(&sign_exp, reinterpret_cast<const unsigned char*>(&v) + sizeof m, sizeof sign_exp);
  return FromExtended(m, sign_exp);
#elif LDBL_MANT_DIG == 113
  std::uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return {halves[0], halves[1]};
#else
  return {halves[1], halves[0]};
#endif
#elif LDBL_MANT_DIG == 53
  return FromDouble(static_cast<double>(v));
#else
#error "long double format not supported by the CDR encoder"
#endif
}

long double FromBinary128(Binary128 v) {
#if LDBL_MANT_DIG == 64
  std::uint64_t m;
  std::uint16_t sign_exp;
  ToExtended(v, m, sign_exp);
  long double result = 0;  // zeroes the padding octets too
  std::memcpy(&result, &m, sizeof m);
  std::memcpy(reinterpret_cast<unsigned char*>(&result) + sizeof m, &sign_exp, sizeof sign_exp);
  return result;
#elif LDBL_MANT_DIG == 113
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  const std::uint64_t halves[2] = {v.high, v.low};
#else
  const std::uint64_t halves[2] = {v.low, v.high};
#endif
  long double result;
  std::memcpy(&result, halves, sizeof result);
  return result;
#elif LDBL_MANT_DIG == 53
  return ToDouble(v);
#else
#error "long double format not supported by the CDR encoder"
#endif
}

}  // namespace CDRWire
