// Decodes CDR from a buffer it does not own (a view). Every read is bounds
// checked: truncated, oversized or malformed input makes the stream fail
// (sticky, status 97000 MARSHAL); reads after a failure return false and
// leave their outputs untouched. No count from the input sizes an
// allocation before it is checked against the bytes that remain. One thread
// at a time; copies of the view are cheap and independent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/CDR.h"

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
  bool ReadWChar(char16_t& v);

  // A string without copying: `s` points into the buffer at the characters,
  // `length` excludes the zero. Fails on a zero length, a missing
  // terminator or a count past the end.
  bool ReadStringView(const char*& s, std::uint32_t& length);
  // A string into an owned IOPString (one allocation).
  bool ReadString(IOPString& s);
  // sequence<octet> without copying.
  bool ReadOctetSequenceView(const std::uint8_t*& data, std::uint32_t& length);
  // Copies exactly `length` raw octets.
  bool ReadOctetArray(std::uint8_t* data, std::size_t length);
  // Sequences of primitives into caller storage of `capacity` elements;
  // `count` receives the element count (fails when it exceeds capacity).
  bool ReadULongSequence(std::uint32_t* v, std::uint32_t capacity, std::uint32_t& count);
  // The element count of a sequence that follows, checked against what
  // remains for elements of `element_size` octets (for callers that size a
  // buffer before reading the elements).
  bool ReadSequenceLength(std::uint32_t& count, std::size_t element_size);

  // Opens an encapsulation (ulong length, byte-order octet, contents) as a
  // stream of its own, whose alignment origin is the byte-order octet.
  bool ReadEncapsulation(CDRInputStream& inner);
  // Treats the whole remaining view as an encapsulation's contents (the
  // first octet gives the byte order): for an object key or profile body.
  static bool OpenEncapsulation(const std::uint8_t* data, std::size_t length,
                                CDRInputStream& inner);

  bool Align(std::size_t n);
  bool Skip(std::size_t n);

  std::size_t Position() const { return m_position; }
  std::size_t Remaining() const { return m_length - m_position; }
  const std::uint8_t* Data() const { return m_data; }
  const std::uint8_t* Cursor() const { return m_data + m_position; }
  std::size_t Length() const { return m_length; }
  CDR::ByteOrder Order() const { return m_order; }
  CDR::Version GetVersion() const { return m_version; }
  [[nodiscard]] bool IsOk() const { return m_status == 0; }
  void GetError(ErrorInfo& err) const;

 private:
  bool Fail();
  template <typename T>
  bool ReadPrimitive(T& v);

  const std::uint8_t* m_data = nullptr;
  std::size_t m_length = 0;
  std::size_t m_position = 0;
  CDR::ByteOrder m_order = CDR::NativeByteOrder();
  CDR::Version m_version{};
  std::size_t m_alignment_offset = 0;
  std::uint32_t m_status = 0;
};
