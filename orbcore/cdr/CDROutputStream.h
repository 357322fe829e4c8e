// Encodes CDR into a growable buffer that it owns and reuses across Reset():
// no allocation per primitive once the buffer has grown. Alignment is
// relative to the stream's origin plus an alignment offset, so a GIOP body
// can align as if the header preceded it. Failures are sticky (see IsOk
// below). It may start on a buffer of the caller's (UseBuffer), and its
// last sequence<octet> may stay in the caller's memory, referred to rather
// than copied (WriteOctetSequenceReferenced). One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbcore/cdr/CDR.h"

class ErrorInfo;

class CDROutputStream {
 public:
  explicit CDROutputStream(CDR::ByteOrder order = CDR::NativeByteOrder(),
                           CDR::Version version = {}, std::size_t alignment_offset = 0);
  CDROutputStream(const CDROutputStream&) = delete;
  CDROutputStream& operator=(const CDROutputStream&) = delete;
  CDROutputStream(CDROutputStream&& other) noexcept;
  CDROutputStream& operator=(CDROutputStream&& other) noexcept;
  ~CDROutputStream();

  // Starts an empty stream on `buffer` (`capacity` octets of the caller's,
  // which must outlive the stream): nothing is allocated until the stream
  // outgrows it, and the stream never frees it. Ignored unless the stream
  // is empty and holds no buffer of its own.
  void UseBuffer(std::uint8_t* buffer, std::size_t capacity);

  // Empties the stream, keeping its buffer, and clears a failure.
  void Reset(CDR::ByteOrder order, std::size_t alignment_offset = 0);
  void Reset() { Reset(m_order, m_alignment_offset); }

  bool WriteOctet(std::uint8_t v);
  bool WriteBoolean(bool v);
  bool WriteChar(char v);
  bool WriteShort(std::int16_t v);
  bool WriteUShort(std::uint16_t v);
  bool WriteLong(std::int32_t v);
  bool WriteULong(std::uint32_t v);
  bool WriteLongLong(std::int64_t v);
  bool WriteULongLong(std::uint64_t v);
  bool WriteFloat(float v);
  bool WriteDouble(double v);
  bool WriteLongDouble(long double v);  // IEEE binary128 on the wire, 16 octets
  // wchar/wstring as UTF-16 code units: GIOP 1.2 with octet lengths; GIOP
  // 1.1 as fixed 2-octet units with a character count.
  // GIOP 1.2 units go big-endian without a byte-order mark (the default the
  // UTF-16 transmission code set prescribes); GIOP 1.1 units follow the
  // stream's byte order. GIOP 1.0 has no wide characters: the write fails
  // (97000). `length` counts code units, without a terminator.
  bool WriteWChar(char16_t v);
  bool WriteWString(const char16_t* s, std::uint32_t length);

  // A string: ulong length including the zero, the characters, the zero.
  // A null string is written as the empty string; a zero among the
  // `length` characters is a misuse (98618).
  bool WriteString(const char* s);
  bool WriteString(const char* s, std::uint32_t length);
  // sequence<octet>: ulong count, then the octets in one copy.
  bool WriteOctetSequence(const std::uint8_t* data, std::uint32_t length);
  // sequence<octet> whose count is written and whose octets are referred
  // to, not copied: they follow Data()/Size() as ReferencedData()/
  // ReferencedSize() and must stay unchanged until the stream is reset,
  // destroyed or written again. Any later write copies them in first, so
  // only a last sequence stays referred to (octets need no alignment after
  // their count, so either way the encoding is the same).
  bool WriteOctetSequenceReferenced(const std::uint8_t* data, std::uint32_t length);
  // Raw octets, no count (fixed arrays, pre-encoded parts).
  bool WriteOctetArray(const std::uint8_t* data, std::size_t length);
  // Sequences of primitives: ulong count, alignment of the element, then the
  // elements (bulk copy when the byte order is native).
  bool WriteUShortSequence(const std::uint16_t* v, std::uint32_t count);
  bool WriteULongSequence(const std::uint32_t* v, std::uint32_t count);
  bool WriteULongLongSequence(const std::uint64_t* v, std::uint32_t count);
  bool WriteDoubleSequence(const double* v, std::uint32_t count);

  // Encapsulation: BeginEncapsulation writes a ulong placeholder and the
  // byte-order octet and returns a mark; alignment inside is relative to the
  // octet. EndEncapsulation patches the length. They nest (ended innermost
  // first); the placeholder holds the outer alignment origin until the end.
  std::size_t BeginEncapsulation();
  bool EndEncapsulation(std::size_t mark);

  // Pads with zeros to a multiple of n (1, 2, 4 or 8) from the origin.
  bool Align(std::size_t n);
  // Writes a ulong at an earlier position (lengths known later).
  bool PatchULong(std::size_t position, std::uint32_t v);

  // The octets copied in; the referred-to octets (if any) follow them.
  const std::uint8_t* Data() const { return m_data; }
  std::size_t Size() const { return m_size; }
  const std::uint8_t* ReferencedData() const { return m_referenced; }
  std::size_t ReferencedSize() const { return m_referenced_size; }
  // Bytes the buffer holds before it must grow again (kept across Reset()).
  std::size_t Capacity() const { return m_capacity; }
  CDR::ByteOrder Order() const { return m_order; }
  CDR::Version GetVersion() const { return m_version; }
  void SetVersion(CDR::Version v) { m_version = v; }
  // An allocation failure or a length over the limit fails the stream for
  // good: further writes do nothing and the status is 97000 / 98364 (98618
  // for a misuse: a null pointer with a non-zero length, a bad mark or
  // position).
  [[nodiscard]] bool IsOk() const { return m_status == 0; }
  // The failure's status into err (nothing when the stream is sound).
  void GetError(ErrorInfo& err) const;

 private:
  bool Reserve(std::size_t extra);
  bool Grow(std::size_t extra);
  // Copies referred-to octets in before anything else is written.
  bool Settle() { return m_referenced_size == 0 || CopyInReferenced(); }
  bool CopyInReferenced();
  std::size_t Padding(std::size_t n) const;
  void PutPadding(std::size_t pad);
  void Release();
  bool Fail(std::uint32_t status);
  template <typename T>
  bool WritePrimitive(T v);
  template <typename T>
  bool WriteSequence(const T* v, std::uint32_t count);

  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
  CDR::ByteOrder m_order;
  CDR::Version m_version;
  std::size_t m_alignment_offset;
  // Alignment origin of the innermost encapsulation, as (position of its
  // byte-order octet + m_alignment_offset) mod 8; 0 outside any.
  std::size_t m_encapsulation_base = 0;
  std::uint32_t m_status = 0;
  bool m_borrowed = false;  // m_data is the caller's (UseBuffer)
  const std::uint8_t* m_referenced = nullptr;
  std::size_t m_referenced_size = 0;
};
