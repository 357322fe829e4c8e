/*
 * Appends CDR values to one contiguous octet buffer, padding each to its alignment and swapping
 * octets when the stream's order differs from the host's. A write first calls Settle to copy in a
 * pending referenced sequence, then works out the padding from m_size, reserves room through
 * Reserve and Grow, stores the octets and advances m_size. That order matters, because settling
 * moves m_size and growing may move m_data. The first failure is kept in m_status, after which
 * Reserve refuses further work until Reset. Encapsulations work by shifting the alignment origin
 * in m_encapsulation_base between Begin and End.
 */
#include "orbcore/cdr/CDROutputStream.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDRWire.h"

namespace {

// The first allocation: big enough for a typical request or reply body, so
// most streams allocate once.
constexpr std::size_t kInitialCapacity = 256;
// Strings carry their terminator in the count, so a length equal to this value is refused: length
// + 1 would wrap to 0.
constexpr std::uint32_t kMaxULong = 0xFFFFFFFFu;

// Padding masks with n - 1, which works only for powers of two. 8 is the largest accepted because
// m_encapsulation_base keeps the origin modulo 8.
bool IsAlignment(std::size_t n) { return n == 1 || n == 2 || n == 4 || n == 8; }

}  // namespace

CDROutputStream::CDROutputStream(CDR::ByteOrder order, CDR::Version version,
                                 std::size_t alignment_offset)
    : m_order(order), m_version(version), m_alignment_offset(alignment_offset) {}

// The source ends up empty, without a buffer, reference or failure, but keeps its order, version
// and alignment offset, so it can be written again. Encapsulation marks are positions rather than
// pointers, so marks taken from the source stay valid on the new stream.
CDROutputStream::CDROutputStream(CDROutputStream&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_order(other.m_order),
      m_version(other.m_version),
      m_alignment_offset(other.m_alignment_offset),
      m_encapsulation_base(std::exchange(other.m_encapsulation_base, 0)),
      m_status(std::exchange(other.m_status, 0)),
      m_borrowed(std::exchange(other.m_borrowed, false)),
      m_referenced(std::exchange(other.m_referenced, nullptr)),
      m_referenced_size(std::exchange(other.m_referenced_size, 0)) {}

CDROutputStream& CDROutputStream::operator=(CDROutputStream&& other) noexcept {
  // Without this test a self-move would release the buffer and then take over the emptied fields.
  if (this != &other) {
    Release();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
    m_order = other.m_order;
    m_version = other.m_version;
    m_alignment_offset = other.m_alignment_offset;
    m_encapsulation_base = std::exchange(other.m_encapsulation_base, 0);
    m_status = std::exchange(other.m_status, 0);
    m_borrowed = std::exchange(other.m_borrowed, false);
    m_referenced = std::exchange(other.m_referenced, nullptr);
    m_referenced_size = std::exchange(other.m_referenced_size, 0);
  }
  return *this;
}

CDROutputStream::~CDROutputStream() { Release(); }

// A borrowed buffer is merely forgotten, an owned one is freed. Status, reference and
// encapsulation origin are left alone, so a caller that goes on using the stream must set them
// itself, as the move assignment does.
void CDROutputStream::Release() {
  if (!m_borrowed) std::free(m_data);
  m_borrowed = false;
  m_data = nullptr;
  m_size = 0;
  m_capacity = 0;
}

// The buffer, its borrowed flag and the GIOP version survive. A pending reference is dropped
// without being copied, and encapsulations still open are abandoned, so their marks must not be
// used afterwards.
void CDROutputStream::Reset(CDR::ByteOrder order, std::size_t alignment_offset) {
  m_order = order;
  m_alignment_offset = alignment_offset;
  m_size = 0;
  m_encapsulation_base = 0;
  m_status = 0;
  m_referenced = nullptr;
  m_referenced_size = 0;
}

void CDROutputStream::UseBuffer(std::uint8_t* buffer, std::size_t capacity) {
  // m_data stays set across Reset, so a stream that has already allocated or borrowed a buffer
  // keeps that one and ignores this call.
  if (m_data != nullptr || m_size != 0 || buffer == nullptr) return;
  m_data = buffer;
  m_capacity = capacity;
  m_borrowed = true;
}

void CDROutputStream::GetError(ErrorInfo& err) const {
  if (m_status != 0) err.SetIOPErrorFromStatus(m_status);
}

bool CDROutputStream::Fail(std::uint32_t status) {
  // Later failures are often consequences of the first, so the first status is the one kept.
  if (m_status == 0) m_status = status;
  return false;
}

// Kept in this file so that the primitive writers inline the fast path.
inline bool CDROutputStream::Reserve(std::size_t extra) {
  if (m_status != 0) return false;
  // Comparing with the free space, instead of adding extra to m_size, avoids overflow on a huge
  // extra.
  if (extra <= m_capacity - m_size) return true;
  return Grow(extra);
}

// Doubles the capacity so that repeated small writes rarely reallocate. With capacity 256 and
// m_size 250, an extra of 20 needs 270 and gets 512, while an extra of 600 needs 850 and gets
// exactly 850. The limit is tested before the addition, so needed cannot wrap and the final cap
// cannot fall below it.
bool CDROutputStream::Grow(std::size_t extra) {
  if (extra > CDR::kMaxLength - m_size) return Fail(IOPStatus::kMarshal);
  const std::size_t needed = m_size + extra;
  std::size_t capacity = m_capacity < kInitialCapacity ? kInitialCapacity : m_capacity * 2;
  if (capacity < needed) capacity = needed;
  if (capacity > CDR::kMaxLength) capacity = CDR::kMaxLength;
  // A borrowed buffer is not the allocator's to resize: its octets move.
  void* grown = m_borrowed ? std::malloc(capacity) : std::realloc(m_data, capacity);
  if (grown == nullptr) return Fail(IOPStatus::kNoMemory);  // the old buffer stays ours
  // realloc has already carried the octets over for an owned buffer; only a fresh malloc needs the
  // copy. From here on the buffer belongs to the stream and Release will free it.
  if (m_borrowed && m_size != 0) std::memcpy(grown, m_data, m_size);
  m_borrowed = false;
  m_data = static_cast<std::uint8_t*>(grown);
  m_capacity = capacity;
  return true;
}

// Returns the octets missing to the next multiple of n, counted from the current origin. With
// m_size 5, offset 12 and no encapsulation, the distance is 17, so n = 4 gives 3. Inside an
// encapsulation whose byte-order octet is at position 4 (offset 0), m_size 5 is distance 1, so a
// ulong gets 3 and lands at position 8.
inline std::size_t CDROutputStream::Padding(std::size_t n) const {
  // Unsigned wrap-around keeps this right modulo 8 whatever the origin.
  const std::size_t from_origin = m_size + m_alignment_offset - m_encapsulation_base;
  return (0 - from_origin) & (n - 1);
}

// The caller must have reserved pad octets already; nothing is checked here.
inline void CDROutputStream::PutPadding(std::size_t pad) {
  // Zeros, so that equal values encode to equal octets (keys compare bytewise).
  for (std::size_t i = 0; i < pad; ++i) m_data[m_size + i] = 0;
  m_size += pad;
}

bool CDROutputStream::CopyInReferenced() {
  const std::uint8_t* octets = m_referenced;
  const std::size_t length = m_referenced_size;
  // Cleared before Reserve, so a failed copy leaves no reference pending and later writes go
  // straight to the sticky status.
  m_referenced = nullptr;
  m_referenced_size = 0;
  if (!Reserve(length)) return false;
  CDRWire::CopyBytes(m_data + m_size, octets, length);
  m_size += length;
  return true;
}

bool CDROutputStream::Align(std::size_t n) {
  if (!IsAlignment(n)) return Fail(IOPStatus::kBadArgument);
  if (!Settle()) return false;
  const std::size_t pad = Padding(n);
  if (!Reserve(pad)) return false;
  PutPadding(pad);
  return true;
}

template <typename T>
inline bool CDROutputStream::WritePrimitive(T v) {
  if (!Settle()) return false;
  const std::size_t pad = Padding(sizeof(T));
  // Padding and value are reserved together, so a failure leaves neither behind. A ulong at m_size
  // 5 with origin 0 reserves 7, is stored at 8 and leaves m_size at 12.
  if (!Reserve(pad + sizeof(T))) return false;
  PutPadding(pad);
  CDRWire::Store(m_data + m_size, v, m_order != CDR::NativeByteOrder());
  m_size += sizeof(T);
  return true;
}

bool CDROutputStream::WriteOctet(std::uint8_t v) { return WritePrimitive(v); }
bool CDROutputStream::WriteBoolean(bool v) { return WritePrimitive<std::uint8_t>(v ? 1 : 0); }
bool CDROutputStream::WriteChar(char v) { return WritePrimitive(static_cast<std::uint8_t>(v)); }
bool CDROutputStream::WriteShort(std::int16_t v) { return WritePrimitive(v); }
bool CDROutputStream::WriteUShort(std::uint16_t v) { return WritePrimitive(v); }
bool CDROutputStream::WriteLong(std::int32_t v) { return WritePrimitive(v); }
bool CDROutputStream::WriteULong(std::uint32_t v) { return WritePrimitive(v); }
bool CDROutputStream::WriteLongLong(std::int64_t v) { return WritePrimitive(v); }
bool CDROutputStream::WriteULongLong(std::uint64_t v) { return WritePrimitive(v); }
bool CDROutputStream::WriteFloat(float v) { return WritePrimitive(v); }
bool CDROutputStream::WriteDouble(double v) { return WritePrimitive(v); }

// 16 octets aligned 8, the high half first in big-endian order: the byte
// order applies to the 16-octet value as a whole.
bool CDROutputStream::WriteLongDouble(long double v) {
  if (!Settle()) return false;
  const CDRWire::Binary128 bits = CDRWire::ToBinary128(v);
  const std::size_t pad = Padding(8);
  if (!Reserve(pad + 16)) return false;
  PutPadding(pad);
  const bool big = m_order == CDR::ByteOrder::kBigEndian;
  const bool swap = m_order != CDR::NativeByteOrder();
  // Swapping each half and also choosing which goes first reverses all 16 octets for the opposite
  // order; doing just one of the two would scramble the value.
  CDRWire::Store(m_data + m_size, big ? bits.high : bits.low, swap);
  CDRWire::Store(m_data + m_size + 8, big ? bits.low : bits.high, swap);
  m_size += 16;
  return true;
}

bool CDROutputStream::WriteWChar(char16_t v) {
  if (!Settle()) return false;
  if (m_version.major == 1 && m_version.minor == 0) return Fail(IOPStatus::kMarshal);
  if (m_version.major == 1 && m_version.minor == 1) return WritePrimitive<std::uint16_t>(v);
  // Versions other than 1.0 and 1.1 take this form: three unaligned octets, independent of
  // m_order. U+0041 becomes 2, 0, 0x41.
  if (!Reserve(3)) return false;
  m_data[m_size] = 2;
  m_data[m_size + 1] = static_cast<std::uint8_t>(v >> 8);
  m_data[m_size + 2] = static_cast<std::uint8_t>(v);
  m_size += 3;
  return true;
}

bool CDROutputStream::WriteWString(const char16_t* s, std::uint32_t length) {
  if (!Settle()) return false;
  if (s == nullptr && length != 0) return Fail(IOPStatus::kBadArgument);
  if (m_version.major == 1 && m_version.minor == 0) return Fail(IOPStatus::kMarshal);
  // Here the count is in units and includes the zero: two characters give count 3 and 6 octets.
  // The later form counts octets without a terminator, so the same text gives count 4 and 4
  // octets. The units need no padding in either, since the count ends on a multiple of 4.
  if (m_version.major == 1 && m_version.minor == 1) {
    if (length == kMaxULong) return Fail(IOPStatus::kMarshal);
    if (!WriteULong(length + 1) || !Reserve(std::size_t{length} * 2 + 2)) return false;
    const bool swap = m_order != CDR::NativeByteOrder();
    for (std::uint32_t i = 0; i < length; ++i) {
      CDRWire::Store<std::uint16_t>(m_data + m_size + 2 * i, s[i], swap);
    }
    m_size += std::size_t{length} * 2;
    // Zero has the same octets in both orders, so no swap is needed.
    CDRWire::Store<std::uint16_t>(m_data + m_size, 0, false);
    m_size += 2;
    return true;
  }
  // Keeps length * 2 within 32 bits; the largest accepted length, 0x7FFFFFFF, gives 0xFFFFFFFE.
  if (length > kMaxULong / 2) return Fail(IOPStatus::kMarshal);
  if (!WriteULong(length * 2) || !Reserve(std::size_t{length} * 2)) return false;
  for (std::uint32_t i = 0; i < length; ++i) {
    m_data[m_size + 2 * i] = static_cast<std::uint8_t>(s[i] >> 8);
    m_data[m_size + 2 * i + 1] = static_cast<std::uint8_t>(s[i]);
  }
  m_size += std::size_t{length} * 2;
  return true;
}

bool CDROutputStream::WriteString(const char* s) {
  if (s == nullptr) return WriteString("", 0);
  const std::size_t length = std::strlen(s);
  // size_t may be wider than 32 bits, and the cast below would silently shorten such a length.
  if (length >= kMaxULong) return Fail(IOPStatus::kMarshal);
  return WriteString(s, static_cast<std::uint32_t>(length));
}

bool CDROutputStream::WriteString(const char* s, std::uint32_t length) {
  if (s == nullptr && length != 0) return Fail(IOPStatus::kBadArgument);
  if (length == kMaxULong) return Fail(IOPStatus::kMarshal);
  // A zero inside would be cut off by every C-string reader (ours rejects it).
  if (length != 0 && std::memchr(s, 0, length) != nullptr) return Fail(IOPStatus::kBadArgument);
  if (!Settle()) return false;
  // One reservation for count, characters and zero: the count needs at most
  // 3 octets of padding.
  if (!Reserve(3 + 4 + std::size_t{length} + 1)) return false;
  // The result can be ignored: the stream is settled and the space reserved, so this cannot fail.
  // "hi" is written as count 3, then h, i and 0.
  WritePrimitive<std::uint32_t>(length + 1);
  if (length != 0) std::memcpy(m_data + m_size, s, length);
  m_data[m_size + length] = 0;
  m_size += std::size_t{length} + 1;
  return true;
}

bool CDROutputStream::WriteOctetSequence(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr && length != 0) return Fail(IOPStatus::kBadArgument);
  if (!Settle()) return false;
  if (!Reserve(3 + 4 + std::size_t{length})) return false;
  WritePrimitive<std::uint32_t>(length);
  CDRWire::CopyBytes(m_data + m_size, data, length);
  m_size += length;
  return true;
}

bool CDROutputStream::WriteOctetSequenceReferenced(const std::uint8_t* data,
                                                   std::uint32_t length) {
  if (data == nullptr && length != 0) return Fail(IOPStatus::kBadArgument);
  if (!WriteULong(length)) return false;  // settles an earlier reference too
  // Set only after the count is written, because WriteULong would otherwise settle this new
  // reference ahead of its own count. An empty sequence leaves nothing pending.
  m_referenced = length != 0 ? data : nullptr;
  m_referenced_size = length;
  return true;
}

bool CDROutputStream::WriteOctetArray(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr && length != 0) return Fail(IOPStatus::kBadArgument);
  if (!Settle()) return false;
  if (!Reserve(length)) return false;
  CDRWire::CopyBytes(m_data + m_size, data, length);
  m_size += length;
  return true;
}

template <typename T>
bool CDROutputStream::WriteSequence(const T* v, std::uint32_t count) {
  if (v == nullptr && count != 0) return Fail(IOPStatus::kBadArgument);
  if (!Settle()) return false;
  if (!WriteULong(count)) return false;
  if (count == 0) return true;  // no element, so no element padding
  // Elements of 8 octets can need padding after the count: with the count at 0 to 3, the first
  // element starts at 8. Smaller elements are already aligned there.
  const std::size_t pad = Padding(sizeof(T));
  const std::size_t bytes = std::size_t{count} * sizeof(T);
  if (!Reserve(pad + bytes)) return false;
  PutPadding(pad);
  if (m_order == CDR::NativeByteOrder()) {
    CDRWire::CopyBytes(m_data + m_size, reinterpret_cast<const std::uint8_t*>(v), bytes);
  } else {
    std::uint8_t* out = m_data + m_size;
    for (std::uint32_t i = 0; i < count; ++i) CDRWire::Store(out + i * sizeof(T), v[i], true);
  }
  m_size += bytes;
  return true;
}

bool CDROutputStream::WriteUShortSequence(const std::uint16_t* v, std::uint32_t count) {
  return WriteSequence(v, count);
}
bool CDROutputStream::WriteULongSequence(const std::uint32_t* v, std::uint32_t count) {
  return WriteSequence(v, count);
}
bool CDROutputStream::WriteULongLongSequence(const std::uint64_t* v, std::uint32_t count) {
  return WriteSequence(v, count);
}
bool CDROutputStream::WriteDoubleSequence(const double* v, std::uint32_t count) {
  return WriteSequence(v, count);
}

std::size_t CDROutputStream::BeginEncapsulation() {
  (void)Settle();  // a failure shows in the stream's status
  // The mark must be the position of the length itself, after its padding. At m_size 6 with offset
  // 0 the mark is 8 and the byte-order octet goes to 12, making the new origin 4.
  const std::size_t pad = Padding(4);
  const std::size_t mark = m_size + pad;
  // The placeholder keeps the outer origin until EndEncapsulation needs it.
  if (!WriteULong(static_cast<std::uint32_t>(m_encapsulation_base)) ||
      !WriteOctet(static_cast<std::uint8_t>(m_order))) {
    return mark;
  }
  // Changed only after the placeholder is written, since the length is still aligned to the outer
  // origin.
  m_encapsulation_base = (mark + 4 + m_alignment_offset) & 7;
  return mark;
}

bool CDROutputStream::EndEncapsulation(std::size_t mark) {
  // Settling first brings a trailing referenced sequence into m_size, so the patched length covers
  // it.
  if (!Settle() || m_status != 0) return false;
  if (mark > m_size || m_size - mark < 5 ||
      ((mark + 4 + m_alignment_offset) & 7) != m_encapsulation_base) {
    return Fail(IOPStatus::kBadArgument);  // not the innermost open encapsulation
  }
  const bool swap = m_order != CDR::NativeByteOrder();
  // The outer origin must be read back before PatchULong overwrites it with the length. With mark
  // 8 and m_size 20 the length is 8, counting the byte-order octet.
  m_encapsulation_base = CDRWire::Load<std::uint32_t>(m_data + mark, swap);
  // Below kMaxLength, so the length fits a ulong.
  return PatchULong(mark, static_cast<std::uint32_t>(m_size - mark - 4));
}

// Overwrites four octets already in the buffer and leaves m_size and any pending reference as they
// are. The position must be where the value itself starts, after padding: a ulong written at
// m_size 5 is patched at 8.
bool CDROutputStream::PatchULong(std::size_t position, std::uint32_t v) {
  if (m_status != 0) return false;
  if (position > m_size || m_size - position < 4) return Fail(IOPStatus::kBadArgument);
  CDRWire::Store(m_data + position, v, m_order != CDR::NativeByteOrder());
  return true;
}
