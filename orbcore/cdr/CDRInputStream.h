// Decodes CDR from a buffer it does not own (a view). Every read is bounds
// checked, and no count from the input sizes an allocation before it is
// checked against the bytes that remain. Failures are sticky (see IsOk
// below). One thread at a time; copies of the view are cheap and independent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/cdr/CDR.h"

class ErrorInfo;
class IOPString;

class CDRInputStream {
 public:
  CDRInputStream() = default;
  CDRInputStream(const std::uint8_t* data, std::size_t length,
                 CDR::ByteOrder order = CDR::NativeByteOrder(), CDR::Version version = {},
                 std::size_t alignment_offset = 0);

  bool ReadOctet(std::uint8_t& v);
  bool ReadBoolean(bool& v);  // 0 or 1; any other octet fails the stream
  bool ReadChar(char& v);
  bool ReadShort(std::int16_t& v);
  bool ReadUShort(std::uint16_t& v);
  bool ReadLong(std::int32_t& v);
  bool ReadULong(std::uint32_t& v);
  bool ReadLongLong(std::int64_t& v);
  bool ReadULongLong(std::uint64_t& v);
  bool ReadFloat(float& v);
  bool ReadDouble(double& v);
  bool ReadLongDouble(long double& v);
  // GIOP 1.2: octet length 2 (big-endian unit) or 4 (byte-order mark, then
  // the unit); GIOP 1.1: a 2-octet unit in the stream's order; GIOP 1.0
  // fails.
  bool ReadWChar(char16_t& v);
  // A wstring into caller storage of `capacity` code units; `length`
  // receives the units, without terminator or byte-order mark. GIOP 1.2: an
  // even octet count, optionally a leading mark; GIOP 1.1: a count including
  // the zero unit, which must be last. A zero unit anywhere else fails.
  bool ReadWString(char16_t* v, std::uint32_t capacity, std::uint32_t& length);

  // A string without copying: `s` points into the buffer at the characters,
  // `length` excludes the zero. Fails on a zero length, a missing
  // terminator, a zero inside the characters or a count past the end.
  bool ReadStringView(const char*& s, std::uint32_t& length);
  // A string into an owned IOPString (one allocation; when that fails the
  // IOPString is left null and the status is 98364).
  bool ReadString(IOPString& s);
  // sequence<octet> without copying.
  bool ReadOctetSequenceView(const std::uint8_t*& data, std::uint32_t& length);
  // Copies exactly `length` raw octets.
  bool ReadOctetArray(std::uint8_t* data, std::size_t length);
  // Sequences of primitives into caller storage of `capacity` elements;
  // `count` receives the element count (fails when it exceeds capacity).
  bool ReadULongSequence(std::uint32_t* v, std::uint32_t capacity, std::uint32_t& count);
  bool ReadUShortSequence(std::uint16_t* v, std::uint32_t capacity, std::uint32_t& count);
  bool ReadULongLongSequence(std::uint64_t* v, std::uint32_t capacity, std::uint32_t& count);
  bool ReadDoubleSequence(double* v, std::uint32_t capacity, std::uint32_t& count);
  // The element count of a sequence that follows, checked against what
  // remains for elements of `element_size` octets (for callers that size a
  // buffer before reading the elements).
  bool ReadSequenceLength(std::uint32_t& count, std::size_t element_size);

  // Opens an encapsulation (ulong length, byte-order octet, contents) as a
  // stream of its own, whose alignment origin is the byte-order octet.
  // `inner` views this stream's buffer from the byte-order octet (its
  // Position() is 1, after the octet), inherits this stream's GIOP version,
  // and this stream moves past the encapsulation. The octet must be 0 or 1.
  bool ReadEncapsulation(CDRInputStream& inner);
  // Treats the whole view as an encapsulation's contents (the first octet
  // gives the byte order): for an object key or profile body. `inner` gets
  // GIOP version 1.2 unless SetVersion changes it. False (and `inner`
  // failed) on an empty view or a byte-order octet other than 0 or 1.
  static bool OpenEncapsulation(const std::uint8_t* data, std::size_t length,
                                CDRInputStream& inner);

  // Padding cut off by the end of the input is not an error by itself (an
  // empty GIOP 1.2 body has none): the position stops at the end, and the
  // next read fails.
  bool Align(std::size_t n);
  bool Skip(std::size_t n);

  std::size_t Position() const { return m_position; }
  std::size_t Remaining() const { return m_length - m_position; }
  const std::uint8_t* Data() const { return m_data; }
  const std::uint8_t* Cursor() const { return m_data + m_position; }
  std::size_t Length() const { return m_length; }
  CDR::ByteOrder Order() const { return m_order; }
  CDR::Version GetVersion() const { return m_version; }
  void SetVersion(CDR::Version v) { m_version = v; }
  // Truncated, oversized or malformed input fails the stream for good:
  // status 97000 (MARSHAL); 98364 when ReadString cannot allocate, 98618 for
  // a misuse such as a bad alignment. A failed read, and every read after
  // it, returns false and leaves its outputs untouched.
  [[nodiscard]] bool IsOk() const { return m_status == 0; }
  void GetError(ErrorInfo& err) const;

 private:
  bool Fail();
  bool Fail(std::uint32_t status);
  std::size_t Padding(std::size_t n) const;
  bool ReadWCharUnits(std::uint8_t length, char16_t& v);
  bool ReadWString12(char16_t* v, std::uint32_t capacity, std::uint32_t& length);
  bool ReadWString11(char16_t* v, std::uint32_t capacity, std::uint32_t& length);
  template <typename T>
  bool ReadPrimitive(T& v);
  template <typename T>
  bool ReadSequence(T* v, std::uint32_t capacity, std::uint32_t& count);

  const std::uint8_t* m_data = nullptr;
  std::size_t m_length = 0;
  std::size_t m_position = 0;
  CDR::ByteOrder m_order = CDR::NativeByteOrder();
  CDR::Version m_version{};
  std::size_t m_alignment_offset = 0;
  std::uint32_t m_status = 0;
};
