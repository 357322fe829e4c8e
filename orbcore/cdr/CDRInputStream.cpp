/*
 * Decodes CDR values from a byte buffer that the stream does not own. Reads check the remaining
 * bytes before they touch the input, align relative to m_position plus m_alignment_offset, and
 * move the position on as they succeed. The first failure is stored in m_status and makes later
 * reads return false, so a caller may chain reads and ask GetError once at the end. Strings and
 * octet sequences can be read as views into the buffer, which must then outlive them. Wide text is
 * decoded differently for GIOP 1.0, 1.1 and 1.2.
 */
#include "orbcore/cdr/CDRInputStream.h"

#include <cstring>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/cdr/CDRWire.h"

namespace {

// Only powers of two are accepted, because Padding uses n - 1 as a bit mask.
bool IsAlignment(std::size_t n) { return n == 1 || n == 2 || n == 4 || n == 8; }

bool IsGIOP10(CDR::Version v) { return v.major == 1 && v.minor == 0; }
bool IsGIOP11(CDR::Version v) { return v.major == 1 && v.minor == 1; }

// A count from the input is only believable when its elements fit in what
// remains (and under the hard ceiling); checked before anything is sized by it.
bool CountFits(std::uint32_t count, std::size_t element_size, std::size_t remaining) {
  // An element size of 0 counts as 1, which avoids a division by zero and still bounds the count
  // by the input.
  if (element_size == 0) element_size = 1;
  // Dividing first keeps the product below from overflowing. With 8-octet elements the ceiling is
  // 67108864 / 8 = 8388608 elements.
  if (count > CDR::kMaxLength / element_size) return false;
  return std::size_t{count} * element_size <= remaining;
}

// A zero unit is two zero octets in either byte order. Checked before
// anything is copied, so that a failed read leaves the caller's storage alone.
bool HasZeroUnit(const std::uint8_t* p, std::uint32_t units) {
  for (std::uint32_t i = 0; i < units; ++i) {
    if (p[2 * i] == 0 && p[2 * i + 1] == 0) return true;
  }
  return false;
}

// Both marks are compared with the first two octets read as big-endian: FE FF then means
// big-endian units, FF FE little-endian ones.
constexpr char16_t kByteOrderMark = 0xFEFF;
constexpr char16_t kSwappedByteOrderMark = 0xFFFE;

}  // namespace

// Null data forces the length to 0, so a read that needs octets fails its bounds check instead of
// dereferencing null.
CDRInputStream::CDRInputStream(const std::uint8_t* data, std::size_t length,
                               CDR::ByteOrder order, CDR::Version version,
                               std::size_t alignment_offset)
    : m_data(data),
      m_length(data != nullptr ? length : 0),
      m_order(order),
      m_version(version),
      m_alignment_offset(alignment_offset) {}

// Leaves err untouched when nothing has failed.
void CDRInputStream::GetError(ErrorInfo& err) const {
  if (m_status != 0) err.SetIOPErrorFromStatus(m_status);
}

bool CDRInputStream::Fail() { return Fail(IOPStatus::kMarshal); }

// Keeps the first status, since later failures are only consequences of it. Returns false so that
// a reader can end with "return Fail()".
bool CDRInputStream::Fail(std::uint32_t status) {
  if (m_status == 0) m_status = status;
  return false;
}

// Octets to skip to the next multiple of n, by unsigned wraparound. At position 5 with offset 0
// and n = 4, -5 & 3 is 3, which leads to 8; with offset 12 and position 2 the sum is 14, so 2 are
// skipped.
inline std::size_t CDRInputStream::Padding(std::size_t n) const {
  return (0 - (m_position + m_alignment_offset)) & (n - 1);
}

bool CDRInputStream::Align(std::size_t n) {
  if (m_status != 0) return false;
  if (!IsAlignment(n)) return Fail(IOPStatus::kBadArgument);
  const std::size_t pad = Padding(n);
  // Padding that runs past the end is cut to what remains and is no error; a following read that
  // needs data fails by itself.
  m_position += pad < Remaining() ? pad : Remaining();
  return true;
}

bool CDRInputStream::Skip(std::size_t n) {
  if (m_status != 0) return false;
  // Comparing with Remaining, rather than adding n to the position first, cannot overflow for a
  // huge n.
  if (n > Remaining()) return Fail();
  m_position += n;
  return true;
}

// The base of the fixed-size reads: aligns to the size of T, then loads with a swap if the
// stream's order differs from the machine's. Padding and value are checked together, so on failure
// neither the position nor v changes.
template <typename T>
inline bool CDRInputStream::ReadPrimitive(T& v) {
  if (m_status != 0) return false;
  const std::size_t pad = Padding(sizeof(T));
  if (Remaining() < pad + sizeof(T)) return Fail();
  v = CDRWire::Load<T>(m_data + m_position + pad, m_order != CDR::NativeByteOrder());
  m_position += pad + sizeof(T);
  return true;
}

bool CDRInputStream::ReadOctet(std::uint8_t& v) { return ReadPrimitive(v); }

bool CDRInputStream::ReadBoolean(bool& v) {
  std::uint8_t octet = 0;
  if (!ReadPrimitive(octet)) return false;
  // CDR allows only 0 and 1 for a boolean; v keeps its old value on anything else.
  if (octet > 1) return Fail();
  v = octet != 0;
  return true;
}

bool CDRInputStream::ReadChar(char& v) {
  std::uint8_t octet = 0;
  if (!ReadPrimitive(octet)) return false;
  v = static_cast<char>(octet);
  return true;
}

bool CDRInputStream::ReadShort(std::int16_t& v) { return ReadPrimitive(v); }
bool CDRInputStream::ReadUShort(std::uint16_t& v) { return ReadPrimitive(v); }
bool CDRInputStream::ReadLong(std::int32_t& v) { return ReadPrimitive(v); }
bool CDRInputStream::ReadULong(std::uint32_t& v) { return ReadPrimitive(v); }
bool CDRInputStream::ReadLongLong(std::int64_t& v) { return ReadPrimitive(v); }
bool CDRInputStream::ReadULongLong(std::uint64_t& v) { return ReadPrimitive(v); }
bool CDRInputStream::ReadFloat(float& v) { return ReadPrimitive(v); }
bool CDRInputStream::ReadDouble(double& v) { return ReadPrimitive(v); }

// A long double takes 16 octets but is aligned to 8, so ReadPrimitive, which aligns to the size of
// the type, does not fit.
bool CDRInputStream::ReadLongDouble(long double& v) {
  if (m_status != 0) return false;
  const std::size_t pad = Padding(8);
  if (Remaining() < pad + 16) return Fail();
  const std::uint8_t* p = m_data + m_position + pad;
  const bool swap = m_order != CDR::NativeByteOrder();
  const std::uint64_t first = CDRWire::Load<std::uint64_t>(p, swap);
  const std::uint64_t second = CDRWire::Load<std::uint64_t>(p + 8, swap);
  // Load corrects the octets within each half, but the order of the halves depends on the stream
  // too: in little-endian input the less significant half comes first.
  const bool big = m_order == CDR::ByteOrder::kBigEndian;
  v = CDRWire::FromBinary128(big ? CDRWire::Binary128{first, second}
                                 : CDRWire::Binary128{second, first});
  m_position += pad + 16;
  return true;
}

// GIOP 1.2 wide characters are octet strings; a leading byte-order mark
// says how the unit is ordered, and without one it is big-endian.
bool CDRInputStream::ReadWCharUnits(std::uint8_t length, char16_t& v) {
  // Two octets are a bare unit, four are a byte-order mark and a unit; a surrogate pair does not
  // fit in one char16_t and is refused with the other lengths.
  if ((length != 2 && length != 4) || Remaining() < length) return Fail();
  const std::uint8_t* p = m_data + m_position;
  bool little = false;
  // For example FF FE 41 00 has the swapped mark, so the unit is read as little-endian 0x0041.
  // Four octets without a mark are refused.
  if (length == 4) {
    const auto mark = static_cast<char16_t>((p[0] << 8) | p[1]);
    if (mark != kByteOrderMark && mark != kSwappedByteOrderMark) return Fail();
    little = mark == kSwappedByteOrderMark;
    p += 2;
  }
  v = little ? static_cast<char16_t>(p[0] | (p[1] << 8)) : static_cast<char16_t>((p[0] << 8) | p[1]);
  m_position += length;
  return true;
}

// GIOP 1.0 is refused. GIOP 1.1 sends an aligned 16-bit unit in the stream's byte order; otherwise
// one length octet comes first and the unit after it is not aligned.
bool CDRInputStream::ReadWChar(char16_t& v) {
  if (m_status != 0) return false;
  if (IsGIOP10(m_version)) return Fail();
  if (IsGIOP11(m_version)) {
    std::uint16_t unit = 0;
    if (!ReadPrimitive(unit)) return false;
    v = unit;
    return true;
  }
  std::uint8_t length = 0;
  if (!ReadPrimitive(length)) return false;
  return ReadWCharUnits(length, v);
}

// The capacity counts units without a terminator, and none is written to v: the caller must use
// length. A null v is accepted with capacity 0, which admits only an empty string.
bool CDRInputStream::ReadWString(char16_t* v, std::uint32_t capacity, std::uint32_t& length) {
  if (m_status != 0) return false;
  if (v == nullptr && capacity != 0) return Fail(IOPStatus::kBadArgument);
  if (IsGIOP10(m_version)) return Fail();
  return IsGIOP11(m_version) ? ReadWString11(v, capacity, length)
                             : ReadWString12(v, capacity, length);
}

// The prefix counts octets, not characters, and there is no terminator. The stream's byte order
// applies to the prefix only; the units follow their mark or are big-endian.
bool CDRInputStream::ReadWString12(char16_t* v, std::uint32_t capacity, std::uint32_t& length) {
  std::uint32_t octets = 0;
  if (!ReadPrimitive(octets)) return false;
  if (octets % 2 != 0 || !CountFits(octets, 1, Remaining())) return Fail();
  const std::uint8_t* p = m_data + m_position;
  std::uint32_t units = octets / 2;
  bool little = false;
  if (units != 0) {
    const auto first = static_cast<char16_t>((p[0] << 8) | p[1]);
    if (first == kByteOrderMark || first == kSwappedByteOrderMark) {
      little = first == kSwappedByteOrderMark;
      // The mark is dropped from the result: 6 octets FE FF 00 41 00 42 are 3 units, of which 2
      // are stored and reported.
      p += 2;
      --units;
    }
  }
  if (units > capacity || HasZeroUnit(p, units)) return Fail();
  for (std::uint32_t i = 0; i < units; ++i) {
    const std::uint8_t* u = p + 2 * i;
    v[i] = little ? static_cast<char16_t>(u[0] | (u[1] << 8))
                  : static_cast<char16_t>((u[0] << 8) | u[1]);
  }
  // Moves by the full octet count, which still includes a mark that was dropped from units.
  m_position += octets;
  length = units;
  return true;
}

// Here the prefix counts units including a terminating zero, and the units follow the stream's
// byte order.
bool CDRInputStream::ReadWString11(char16_t* v, std::uint32_t capacity, std::uint32_t& length) {
  std::uint32_t count = 0;
  if (!ReadPrimitive(count)) return false;
  // The test for 0 must come first, because count - 1 would wrap around.
  if (count == 0 || !CountFits(count, 2, Remaining()) || count - 1 > capacity) return Fail();
  const std::uint8_t* p = m_data + m_position;  // 2-aligned: a ulong precedes
  const std::uint32_t units = count - 1;
  // The last unit must be zero and no earlier one may be. A count of 3 thus means 2 characters and
  // a terminator.
  if (!HasZeroUnit(p + 2 * std::size_t{units}, 1) || HasZeroUnit(p, units)) return Fail();
  const bool swap = m_order != CDR::NativeByteOrder();
  for (std::uint32_t i = 0; i < units; ++i) v[i] = CDRWire::Load<std::uint16_t>(p + 2 * i, swap);
  m_position += std::size_t{count} * 2;
  length = units;
  return true;
}

// Gives a pointer into the input, valid as long as the buffer and zero-terminated there. The count
// on the wire includes the zero: "abc" is sent as 4 and reported as length 3. The position and
// both results change only after all checks have passed.
bool CDRInputStream::ReadStringView(const char*& s, std::uint32_t& length) {
  if (m_status != 0) return false;
  const std::size_t pad = Padding(4);
  if (Remaining() < pad + 4) return Fail();
  const std::uint32_t count =
      CDRWire::Load<std::uint32_t>(m_data + m_position + pad, m_order != CDR::NativeByteOrder());
  const std::size_t rest = Remaining() - pad - 4;
  if (count == 0 || !CountFits(count, 1, rest)) return Fail();
  const char* chars = reinterpret_cast<const char*>(m_data + m_position + pad + 4);
  // The zero must be last and only there: an inner zero would make the C
  // string and the counted string disagree.
  if (chars[count - 1] != '\0' || std::memchr(chars, 0, count - 1) != nullptr) return Fail();
  s = chars;
  length = count - 1;
  m_position += pad + 4 + count;
  return true;
}

bool CDRInputStream::ReadString(IOPString& s) {
  const char* chars = nullptr;
  std::uint32_t length = 0;
  if (!ReadStringView(chars, length)) return false;
  // The string has already been consumed here, but the stored status stops further reads anyway.
  if (!s.Dup(chars, length)) return Fail(IOPStatus::kNoMemory);
  return true;
}

// Unlike a string, a sequence may be empty; data then points just past the count and must not be
// read.
bool CDRInputStream::ReadOctetSequenceView(const std::uint8_t*& data, std::uint32_t& length) {
  if (m_status != 0) return false;
  const std::size_t pad = Padding(4);
  if (Remaining() < pad + 4) return Fail();
  const std::uint32_t count =
      CDRWire::Load<std::uint32_t>(m_data + m_position + pad, m_order != CDR::NativeByteOrder());
  if (!CountFits(count, 1, Remaining() - pad - 4)) return Fail();
  m_position += pad + 4;
  data = m_data + m_position;
  length = count;
  m_position += count;
  return true;
}

// Raw octets with no count in front and no alignment; the caller must know the length from
// elsewhere.
bool CDRInputStream::ReadOctetArray(std::uint8_t* data, std::size_t length) {
  if (m_status != 0) return false;
  if (data == nullptr && length != 0) return Fail(IOPStatus::kBadArgument);
  if (length > Remaining()) return Fail();
  CDRWire::CopyBytes(data, m_data + m_position, length);
  m_position += length;
  return true;
}

// Reads only the count; the caller then reads the elements. element_size should be the least an
// element can take on the wire, as a larger value would refuse valid input. With 4-octet elements
// and 100 octets left, a count of 25 passes and 26 fails.
bool CDRInputStream::ReadSequenceLength(std::uint32_t& count, std::size_t element_size) {
  if (m_status != 0) return false;
  const std::size_t start = m_position;
  std::uint32_t n = 0;
  if (!ReadPrimitive(n)) return false;
  if (!CountFits(n, element_size, Remaining())) {
    m_position = start;
    return Fail();
  }
  count = n;
  return true;
}

// Reads a count and then its elements into the caller's array. If the count is too large for the
// array or the input, nothing is stored and the position goes back to before the count.
template <typename T>
bool CDRInputStream::ReadSequence(T* v, std::uint32_t capacity, std::uint32_t& count) {
  if (m_status != 0) return false;
  if (v == nullptr && capacity != 0) return Fail(IOPStatus::kBadArgument);
  const std::size_t start = m_position;
  std::uint32_t n = 0;
  if (!ReadPrimitive(n)) return false;
  // An empty sequence returns before the element padding is computed, because no element follows
  // to be aligned. For doubles with the count at position 0, the position stays at 4 rather than
  // moving to 8.
  if (n == 0) {
    count = 0;
    return true;
  }
  const std::size_t pad = Padding(sizeof(T));
  // Remaining() < pad is tested before the subtraction, which would otherwise wrap around to a
  // huge size.
  if (n > capacity || Remaining() < pad || !CountFits(n, sizeof(T), Remaining() - pad)) {
    m_position = start;
    return Fail();
  }
  const std::uint8_t* in = m_data + m_position + pad;
  const std::size_t bytes = std::size_t{n} * sizeof(T);
  // In native order the wire layout equals the array's, so one copy does; otherwise each element
  // is swapped as it is loaded.
  if (m_order == CDR::NativeByteOrder()) {
    CDRWire::CopyBytes(reinterpret_cast<std::uint8_t*>(v), in, bytes);
  } else {
    for (std::uint32_t i = 0; i < n; ++i) v[i] = CDRWire::Load<T>(in + i * sizeof(T), true);
  }
  m_position += pad + bytes;
  count = n;
  return true;
}

bool CDRInputStream::ReadULongSequence(std::uint32_t* v, std::uint32_t capacity,
                                       std::uint32_t& count) {
  return ReadSequence(v, capacity, count);
}
bool CDRInputStream::ReadUShortSequence(std::uint16_t* v, std::uint32_t capacity,
                                        std::uint32_t& count) {
  return ReadSequence(v, capacity, count);
}
bool CDRInputStream::ReadULongLongSequence(std::uint64_t* v, std::uint32_t capacity,
                                           std::uint32_t& count) {
  return ReadSequence(v, capacity, count);
}
bool CDRInputStream::ReadDoubleSequence(double* v, std::uint32_t capacity, std::uint32_t& count) {
  return ReadSequence(v, capacity, count);
}

// Reads an octet sequence and opens it as a stream of its own over the same buffer, without a
// copy.
bool CDRInputStream::ReadEncapsulation(CDRInputStream& inner) {
  const std::size_t start = m_position;
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  if (!ReadOctetSequenceView(data, length)) return false;
  // Opened in a local first, since OpenEncapsulation overwrites its target even when it fails; the
  // caller's inner stays as it was.
  CDRInputStream opened;
  if (!OpenEncapsulation(data, length, opened)) {
    m_position = start;
    return Fail();
  }
  // The encapsulation carries a byte order but no GIOP version, so wide text inside it is decoded
  // by the outer stream's version.
  opened.m_version = m_version;
  inner = opened;
  return true;
}

// The first octet gives the byte order, 0 for big-endian and 1 for little-endian. On empty input
// or another value, inner itself is left in the failed state, so reads from it fail too.
bool CDRInputStream::OpenEncapsulation(const std::uint8_t* data, std::size_t length,
                                       CDRInputStream& inner) {
  inner = CDRInputStream(data, length);
  if (data == nullptr || length == 0 || data[0] > 1) return inner.Fail();
  inner.m_order = static_cast<CDR::ByteOrder>(data[0]);
  // Starts after the flag octet without rebasing the data, so the flag still counts towards
  // alignment.
  inner.m_position = 1;
  return true;
}
