/*
 * Encodes values with CDROutputStream, decodes them with CDRInputStream and compares both the
 * results and the exact octets in between. Byte order, GIOP version and alignment offset are not
 * stored in a plain stream, so a test hands the reader the settings the writer had, or
 * deliberately different ones. Round trips show that the two sides agree with each other;
 * hand-written octet tables show that they also agree with the wire format. Failures are read back
 * through ErrorInfo, and since an error sticks to its stream, Reset separates one expected output
 * failure from the next. The last tests look at the output buffer itself: its pointer, its
 * capacity, moves and the bulk copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/cdr/CDRWire.h"
#include "orbcore/corba/CORBAException.h"

namespace {

using CDR::ByteOrder;
using Bytes = std::vector<std::uint8_t>;

constexpr ByteOrder kBig = ByteOrder::kBigEndian;
constexpr ByteOrder kLittle = ByteOrder::kLittleEndian;
constexpr CDR::Version kGIOP10{1, 0};
constexpr CDR::Version kGIOP11{1, 1};
constexpr CDR::Version kGIOP12{1, 2};

// Takes the first operand by value and appends to that copy, so a short header and a long filler
// can be joined inside a table initialiser.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the octets out of the stream, so the result stays valid after a later write or Reset
// changes the buffer.
Bytes Contents(const CDROutputStream& out) { return Bytes(out.Data(), out.Data() + out.Size()); }

// The stream reports its error by filling an ErrorInfo; this reduces it to the status code, which
// a test can compare directly. The overload below does the same for output streams.
std::uint32_t StatusOf(const CDRInputStream& in) {
  ErrorInfo err;
  in.GetError(err);
  return err.GetStatus();
}

std::uint32_t StatusOf(const CDROutputStream& out) {
  ErrorInfo err;
  out.GetError(err);
  return err.GetStatus();
}

// ---------------------------------------------------------------------------
// Round trips of every type, both byte orders, several alignment offsets.

struct StreamSetup {
  ByteOrder order;
  // Number of octets taken to precede the first one when padding is computed. Writer and reader
  // must use the same number, or they skip different amounts of padding.
  std::size_t alignment_offset;
  CDR::Version version;
};

// Odd offsets move every later boundary: with offset 3 a 4-aligned value can start after one
// octet, while with offset 0 it needs three octets of padding behind that octet. Offset 12 is the
// length of a GIOP header and leaves the stream at 4 modulo 8. The GIOP 1.0 rows run without the
// wide types.
constexpr StreamSetup kSetups[] = {
    {kBig, 0, kGIOP12},    {kLittle, 0, kGIOP12}, {kBig, 3, kGIOP12},    {kLittle, 5, kGIOP12},
    {kBig, 12, kGIOP11},   {kLittle, 1, kGIOP11}, {kLittle, 7, kGIOP10}, {kBig, 2, kGIOP10},
};

const char16_t kWide[] = u"w\u00e9\u4e2d\U0001F600";  // a surrogate pair at the end
// Counts UTF-16 units, not characters: three single units plus the two halves of the surrogate
// pair. The terminating zero is not included.
constexpr std::uint32_t kWideLength = 5;
const std::uint8_t kOctets[] = {0, 1, 0x7F, 0x80, 0xFF};
const std::uint16_t kUShorts[] = {0, 0x1234, 0xFFFF};
const std::uint32_t kULongs[] = {0, 0x01020304, 0xFFFFFFFF};
const std::uint64_t kULongLongs[] = {0x0102030405060708, 0, 0xFFFFFFFFFFFFFFFF};
// Negative zero and the smallest denormal are values that a plain comparison or a flush to zero
// could hide, which is why the decoder side compares these by their octets.
const double kDoubles[] = {-0.0, 1.5, -2.25e300, std::numeric_limits<double>::denorm_min()};
// Besides ordinary values these cover a signed zero, both ends of the finite range and an
// infinity, where converting the exponent between the host format and the wire format is most
// delicate.
const long double kLongDoubles[] = {1.0L, -0.0L, 3.14159265358979323846264338327950288L,
                                    std::numeric_limits<long double>::max(),
                                    std::numeric_limits<long double>::denorm_min(),
                                    -std::numeric_limits<long double>::infinity()};

// Each primitive follows an octet, so that every alignment pads at least once.
void EncodeEverything(CDROutputStream& out, bool wide) {
  // The order of these calls is a contract with DecodeEverything, which must read the same types
  // in the same order; a line added here needs its partner there. The small numbered octets act as
  // markers and disturb the alignment. With offset 0 the short fills octets 4 and 5, the marker 1
  // goes to 6, and the unsigned short must be padded from 7 to 8.
  out.WriteOctet(0xA5);
  out.WriteBoolean(true);
  out.WriteBoolean(false);
  out.WriteChar('x');
  out.WriteShort(-12345);
  out.WriteOctet(1);
  out.WriteUShort(0xBEEF);
  out.WriteOctet(2);
  out.WriteLong(-123456789);
  out.WriteOctet(3);
  out.WriteULong(0xDEADBEEF);
  out.WriteOctet(4);
  out.WriteLongLong(-1234567890123456789LL);
  out.WriteOctet(5);
  out.WriteULongLong(0xFEDCBA9876543210ULL);
  out.WriteOctet(6);
  out.WriteFloat(-1.25f);
  out.WriteOctet(7);
  out.WriteDouble(6.02214076e23);
  for (long double v : kLongDoubles) {
    out.WriteOctet(8);
    out.WriteLongDouble(v);
  }
  out.WriteString("hello");
  out.WriteString("");
  // A null pointer is encoded like an empty string: a count of 1 and the terminating zero. A count
  // of 0 would be refused by the reader as malformed.
  out.WriteString(nullptr);
  // The explicit length cuts the text, so "abc" goes out with its own terminator although the
  // source continues.
  out.WriteString("abcdef", 3);
  out.WriteOctetSequence(kOctets, 5);
  // A null pointer is accepted because the length is 0; with a non-zero length it is a bad
  // argument.
  out.WriteOctetSequence(nullptr, 0);
  // An array has no count on the wire, so the reader has to know that three octets follow.
  out.WriteOctetArray(kOctets, 3);
  out.WriteUShortSequence(kUShorts, 3);
  out.WriteOctet(9);
  out.WriteULongSequence(kULongs, 3);
  out.WriteOctet(10);
  out.WriteULongLongSequence(kULongLongs, 3);
  out.WriteDoubleSequence(kDoubles, 4);
  // Writer and reader must treat the 8-octet element alignment alike after a count of 0. If just
  // one of them padded here, the next value would be read from the wrong place.
  out.WriteULongLongSequence(nullptr, 0);
  if (wide) {
    out.WriteOctet(11);
    out.WriteWChar(u'\u20AC');
    out.WriteWString(kWide, kWideLength);
    out.WriteWString(u"", 0);
    out.WriteOctet(12);
  }
  // A known value at the very end: a reader that consumed too much or too little earlier does not
  // find it.
  out.WriteULong(0x5A5A5A5A);
}

// Calls a read method through a member pointer and checks both its result and its value. T is
// named at the call, because a literal such as 0xA5 would otherwise be deduced as int and clash
// with the method's parameter. A failed ASSERT leaves this helper but not the calling test, which
// goes on to its next read.
template <typename T>
void ExpectRead(CDRInputStream& in, bool (CDRInputStream::*read)(T&), T expected) {
  T v{};
  ASSERT_TRUE((in.*read)(v));
  EXPECT_EQ(v, expected);
}

// Equality treats 0.0 and -0.0 as the same, so the sign bit is compared separately. A NaN is
// unequal even to itself and needs its own branch.
void ExpectSameBits(long double a, long double b) {
  if (std::isnan(a)) {
    EXPECT_TRUE(std::isnan(b));
    return;
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::signbit(a), std::signbit(b));
}

// Mirrors EncodeEverything call for call, switching between the owning and the view forms of the
// string reads so that both see real data.
void DecodeEverything(CDRInputStream& in, bool wide) {
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 0xA5);
  ExpectRead<bool>(in, &CDRInputStream::ReadBoolean, true);
  ExpectRead<bool>(in, &CDRInputStream::ReadBoolean, false);
  ExpectRead<char>(in, &CDRInputStream::ReadChar, 'x');
  ExpectRead<std::int16_t>(in, &CDRInputStream::ReadShort, -12345);
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 1);
  ExpectRead<std::uint16_t>(in, &CDRInputStream::ReadUShort, 0xBEEF);
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 2);
  ExpectRead<std::int32_t>(in, &CDRInputStream::ReadLong, -123456789);
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 3);
  ExpectRead<std::uint32_t>(in, &CDRInputStream::ReadULong, 0xDEADBEEF);
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 4);
  ExpectRead<std::int64_t>(in, &CDRInputStream::ReadLongLong, -1234567890123456789LL);
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 5);
  ExpectRead<std::uint64_t>(in, &CDRInputStream::ReadULongLong, 0xFEDCBA9876543210ULL);
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 6);
  ExpectRead<float>(in, &CDRInputStream::ReadFloat, -1.25f);
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 7);
  ExpectRead<double>(in, &CDRInputStream::ReadDouble, 6.02214076e23);
  for (long double expected : kLongDoubles) {
    ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 8);
    long double v = 0;
    ASSERT_TRUE(in.ReadLongDouble(v));
    ExpectSameBits(v, expected);
  }
  const char* s = nullptr;
  std::uint32_t length = 99;
  ASSERT_TRUE(in.ReadStringView(s, length));
  // The reported length leaves out the terminator: the wire count for "hello" is 6, the length
  // here is 5.
  EXPECT_EQ(std::string(s, length), "hello");
  IOPString owned;
  ASSERT_TRUE(in.ReadString(owned));
  EXPECT_TRUE(owned.Equals(""));
  // This is the string written from a null pointer. The variable still holds 5 from "hello", so a
  // 0 proves that the call set it.
  ASSERT_TRUE(in.ReadStringView(s, length));
  EXPECT_EQ(length, 0u);
  ASSERT_TRUE(in.ReadString(owned));
  EXPECT_TRUE(owned.Equals("abc"));

  const std::uint8_t* octets = nullptr;
  ASSERT_TRUE(in.ReadOctetSequenceView(octets, length));
  EXPECT_EQ(Bytes(octets, octets + length), Bytes(kOctets, kOctets + 5));
  ASSERT_TRUE(in.ReadOctetSequenceView(octets, length));
  EXPECT_EQ(length, 0u);
  std::uint8_t array[3] = {};
  ASSERT_TRUE(in.ReadOctetArray(array, 3));
  EXPECT_EQ(Bytes(array, array + 3), Bytes(kOctets, kOctets + 3));

  std::uint16_t ushorts[3] = {};
  std::uint32_t ulongs[3] = {};
  std::uint64_t ulonglongs[3] = {};
  double doubles[4] = {};
  std::uint32_t count = 0;
  // The second argument is the capacity of the target and the third receives the count. A sequence
  // that fills the target exactly is accepted; one element more would be an error.
  ASSERT_TRUE(in.ReadUShortSequence(ushorts, 3, count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(0, std::memcmp(ushorts, kUShorts, sizeof ushorts));
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 9);
  ASSERT_TRUE(in.ReadULongSequence(ulongs, 3, count));
  EXPECT_EQ(0, std::memcmp(ulongs, kULongs, sizeof ulongs));
  ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 10);
  ASSERT_TRUE(in.ReadULongLongSequence(ulonglongs, 3, count));
  EXPECT_EQ(0, std::memcmp(ulonglongs, kULongLongs, sizeof ulonglongs));
  ASSERT_TRUE(in.ReadDoubleSequence(doubles, 4, count));
  EXPECT_EQ(count, 4u);
  // Comparing the octets distinguishes -0.0 from 0.0, which comparing the doubles would not.
  EXPECT_EQ(0, std::memcmp(doubles, kDoubles, sizeof doubles));
  // With capacity 0 no target is needed, so an empty sequence can be read into a null pointer.
  ASSERT_TRUE(in.ReadULongLongSequence(nullptr, 0, count));
  EXPECT_EQ(count, 0u);

  if (wide) {
    ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 11);
    ExpectRead<char16_t>(in, &CDRInputStream::ReadWChar, u'\u20AC');
    char16_t units[8] = {};
    ASSERT_TRUE(in.ReadWString(units, 8, length));
    EXPECT_EQ(std::u16string(units, length), std::u16string(kWide, kWideLength));
    // The previous read left 5 in length, so the 0 shows that an empty wide string is reported and
    // not merely skipped.
    ASSERT_TRUE(in.ReadWString(units, 8, length));
    EXPECT_EQ(length, 0u);
    ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 12);
  }
  ExpectRead<std::uint32_t>(in, &CDRInputStream::ReadULong, 0x5A5A5A5A);
  // Nothing may be left over: a trailing octet would mean that the writer emitted something the
  // reader never accounted for.
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_TRUE(in.IsOk());
}

TEST(CDRRoundTrip, EveryTypeInEveryByteOrderAndOffset) {
  for (const StreamSetup& setup : kSetups) {
    SCOPED_TRACE(::testing::Message() << "order " << static_cast<int>(setup.order) << " offset "
                                      << setup.alignment_offset << " GIOP 1."
                                      << int{setup.version.minor});
    const bool wide = setup.version.minor != 0;  // GIOP 1.0 has no wide characters
    CDROutputStream out(setup.order, setup.version, setup.alignment_offset);
    EncodeEverything(out, wide);
    ASSERT_TRUE(out.IsOk());
    // The order, version and offset are repeated from the writer because the octets carry none of
    // them.
    CDRInputStream in(out.Data(), out.Size(), setup.order, setup.version, setup.alignment_offset);
    DecodeEverything(in, wide);
  }
}

// Padding is counted from the origin, which lies alignment_offset octets
// before the first octet: a body after a 12-octet GIOP header, say.
TEST(CDRRoundTrip, PaddingFollowsTheAlignmentOffset) {
  struct Case {
    ByteOrder order;
    std::size_t offset;
    Bytes expected;
  };
  // Traced for offset 12: 0xAA lies at 12, three zeros lead to 16, the ulong fills 16 to 19, 0xBB
  // lies at 20, and three zeros lead to 24 for the 8-octet value. With offset 3 the ulong follows
  // 0xAA directly at 4, but 0xBB at 8 then needs seven zeros to reach 16.
  const Case cases[] = {
      {kBig, 0, {0xAA, 0, 0, 0, 1, 2, 3, 4, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
      {kBig, 1, {0xAA, 0, 0, 1, 2, 3, 4, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
      {kLittle, 3, {0xAA, 4, 3, 2, 1, 0xBB, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}},
      {kLittle, 12, {0xAA, 0, 0, 0, 4, 3, 2, 1, 0xBB, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset);
    CDROutputStream out(c.order, kGIOP12, c.offset);
    out.WriteOctet(0xAA);
    out.WriteULong(0x01020304);
    out.WriteOctet(0xBB);
    out.WriteULongLong(9);
    EXPECT_EQ(Contents(out), c.expected);

    // Reads the hand-written octets rather than the writer's output, so a padding mistake shared
    // by both classes cannot cancel itself out.
    CDRInputStream in(c.expected.data(), c.expected.size(), c.order, kGIOP12, c.offset);
    std::uint8_t octet = 0;
    std::uint32_t ulong = 0;
    std::uint64_t ulonglong = 0;
    EXPECT_TRUE(in.ReadOctet(octet) && in.ReadULong(ulong) && in.ReadOctet(octet) &&
                in.ReadULongLong(ulonglong));
    EXPECT_EQ(ulong, 0x01020304u);
    EXPECT_EQ(ulonglong, 9u);
    EXPECT_EQ(in.Remaining(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Encapsulations.

// Inside an encapsulation, alignment counts from its byte-order octet, not
// from the outer origin; after it, the outer alignment resumes.
TEST(CDREncapsulation, NestedLayoutIsExact) {
  // Offset 5 puts the byte-order octet at 4 mod 8 from the outer origin, so
  // that counting from the wrong origin pads differently.
  CDROutputStream out(kBig, kGIOP12, 5);
  // From the outer origin this octet lies at 5, two zeros lead to 8, the length fills 8 to 11 and
  // the byte-order octet lies at 12. Inside, 0x22 is at 1 and the 8-octet value starts at 8, after
  // six zeros. Counted from the outer origin, 0x22 would be at 13 and two zeros would be enough.
  out.WriteOctet(0x11);
  const std::size_t outer = out.BeginEncapsulation();
  out.WriteOctet(0x22);
  out.WriteULongLong(0x0102030405060708);
  const std::size_t inner = out.BeginEncapsulation();
  out.WriteShort(0x0A0B);
  // Marks are closed innermost first. The outer length covers the whole inner encapsulation, so it
  // is not known until the inner one has ended.
  ASSERT_TRUE(out.EndEncapsulation(inner));
  ASSERT_TRUE(out.EndEncapsulation(outer));
  out.WriteOctet(0x33);
  out.WriteULongLong(0xCAFEBABE);
  ASSERT_TRUE(out.IsOk());
  // The mark is the index of the length field in the buffer, behind the padding: one octet plus
  // two zeros gives 3. The alignment offset of 5 is not part of it.
  EXPECT_EQ(outer, 3u);

  // The outer length 24 is made up of 8 octets up to the first boundary, 8 for the value, 4 for
  // the inner length and 4 for the inner content. The closing part starts at outer position 36, so
  // three zeros after 0x33 reach 40.
  const Bytes expected = {
      0x11, 0, 0,                              // octet, padding to the outer 4-boundary
      0, 0, 0, 24,                             // outer length
      0,                                       // big-endian: the inner origin
      0x22, 0, 0, 0, 0, 0, 0,                  // octet, padding to origin + 8
      1, 2, 3, 4, 5, 6, 7, 8,
      0, 0, 0, 4,                              // inner length
      0, 0, 0x0A, 0x0B,                        // byte order, padding, short
      0x33, 0, 0, 0,                           // outer alignment again
      0, 0, 0, 0, 0xCA, 0xFE, 0xBA, 0xBE};
  EXPECT_EQ(Contents(out), expected);
}

TEST(CDREncapsulation, NestedRoundTripInBothOrders) {
  for (ByteOrder order : {kBig, kLittle}) {
    for (std::size_t offset : {0u, 5u}) {
      SCOPED_TRACE(::testing::Message() << "order " << static_cast<int>(order) << " offset " << offset);
      CDROutputStream out(order, kGIOP12, offset);
      out.WriteOctet(1);
      const std::size_t outer = out.BeginEncapsulation();
      out.WriteString("profile");
      out.WriteOctet(2);
      const std::size_t inner = out.BeginEncapsulation();
      out.WriteOctet(3);
      out.WriteDouble(2.5);
      out.EndEncapsulation(inner);
      out.WriteULongLong(77);
      ASSERT_TRUE(out.EndEncapsulation(outer));
      out.WriteOctet(4);
      out.WriteULongLong(88);
      ASSERT_TRUE(out.IsOk());

      // The reader is set to GIOP 1.1 although the writer used 1.2. No wide characters are
      // involved, so the octets mean the same, and the minor version 1 found on the inner stream
      // must have come from this one.
      CDRInputStream in(out.Data(), out.Size(), order, kGIOP11, offset);
      std::uint8_t octet = 0;
      ASSERT_TRUE(in.ReadOctet(octet));
      CDRInputStream encapsulated;
      ASSERT_TRUE(in.ReadEncapsulation(encapsulated));
      EXPECT_EQ(encapsulated.Order(), order);
      EXPECT_EQ(encapsulated.GetVersion().minor, 1);  // inherited
      // Opening an encapsulation consumes its byte-order octet but still counts it, because
      // alignment starts there.
      EXPECT_EQ(encapsulated.Position(), 1u);
      IOPString s;
      ASSERT_TRUE(encapsulated.ReadString(s));
      EXPECT_TRUE(s.Equals("profile"));
      ExpectRead<std::uint8_t>(encapsulated, &CDRInputStream::ReadOctet, 2);

      // The inner one opened from its octets, as a profile body would be.
      const std::uint8_t* body = nullptr;
      std::uint32_t length = 0;
      // An encapsulation has the wire shape of an octet sequence, a count followed by its content,
      // so it can be taken out as raw octets. This read also moves the enclosing stream past it.
      ASSERT_TRUE(encapsulated.ReadOctetSequenceView(body, length));
      CDRInputStream nested;
      // Expects the content without its count: the first octet must be the byte order. The octet 3
      // is then at 1 and the double at 8, wherever the body lay in the outer stream.
      ASSERT_TRUE(CDRInputStream::OpenEncapsulation(body, length, nested));
      ExpectRead<std::uint8_t>(nested, &CDRInputStream::ReadOctet, 3);
      ExpectRead<double>(nested, &CDRInputStream::ReadDouble, 2.5);
      EXPECT_EQ(nested.Remaining(), 0u);

      ExpectRead<std::uint64_t>(encapsulated, &CDRInputStream::ReadULongLong, 77);
      EXPECT_EQ(encapsulated.Remaining(), 0u);
      ExpectRead<std::uint8_t>(in, &CDRInputStream::ReadOctet, 4);
      ExpectRead<std::uint64_t>(in, &CDRInputStream::ReadULongLong, 88);
      EXPECT_EQ(in.Remaining(), 0u);
    }
  }
}

// An encapsulation carries its own byte order, whatever the outer stream's.
TEST(CDREncapsulation, InnerByteOrderComesFromItsOctet) {
  // The leading 1 selects little-endian, and the three 0xFF are padding up to the 4-boundary. They
  // are non-zero to show that the reader skips padding without checking its value.
  const Bytes key = {1, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01};
  CDRInputStream inner;
  ASSERT_TRUE(CDRInputStream::OpenEncapsulation(key.data(), key.size(), inner));
  EXPECT_EQ(inner.Order(), kLittle);
  ExpectRead<std::uint32_t>(inner, &CDRInputStream::ReadULong, 0x01020304);

  CDROutputStream out(kBig);
  // Written as a plain octet sequence into a big-endian stream and read back as an encapsulation.
  // If the outer order leaked in, the value would come out as 0x04030201.
  out.WriteOctetSequence(key.data(), static_cast<std::uint32_t>(key.size()));
  CDRInputStream in(out.Data(), out.Size(), kBig);
  ASSERT_TRUE(in.ReadEncapsulation(inner));
  EXPECT_EQ(inner.Order(), kLittle);
  ExpectRead<std::uint32_t>(inner, &CDRInputStream::ReadULong, 0x01020304);
}

// A mark or a patch position outside the written octets is a caller's mistake, reported as a bad
// argument and not as a marshalling error. Reset between the two attempts clears the first error;
// without it the second status check would pass on the old one.
TEST(CDREncapsulation, MisuseOfMarksFails) {
  CDROutputStream out(kBig);
  out.WriteULong(1);
  EXPECT_FALSE(out.EndEncapsulation(100));
  EXPECT_EQ(StatusOf(out), IOPStatus::kBadArgument);
  out.Reset();
  EXPECT_TRUE(out.IsOk());
  EXPECT_FALSE(out.PatchULong(1, 7));  // only 0 octets written
  EXPECT_EQ(StatusOf(out), IOPStatus::kBadArgument);
}

// ---------------------------------------------------------------------------
// Long double and wide characters: the exact octets a peer sees.

Bytes BigEndian128(std::uint64_t high, std::uint64_t low) {
  // Emits the 16 octets most significant first, high word before low word: with i = 7 the shift is
  // 56, which selects the top octet.
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(high >> (8 * i)));
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(low >> (8 * i)));
  return b;
}

TEST(CDRWireFormat, LongDoubleIsBinary128) {
  CDROutputStream out(kBig, kGIOP12, 4);
  out.WriteOctet(0xEE);
  out.WriteLongDouble(1.0L);
  Bytes expected = {0xEE, 0, 0, 0};  // 8-aligned from the origin 4 octets back
  // Binary128 has a sign bit, 15 exponent bits with a bias of 16383 (0x3FFF) and 112 fraction
  // bits. So 1.0 is 0x3FFF followed by zeros, and -1.0 adds the sign bit to give 0xBFFF.
  const Bytes one = BigEndian128(0x3FFF000000000000, 0);
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(Contents(out), expected);

  // Little-endian reverses the whole 16-octet value.
  out.Reset(kLittle, 0);
  out.WriteLongDouble(-1.0L);
  const Bytes minus_one = BigEndian128(0xBFFF000000000000, 0);
  EXPECT_EQ(Contents(out), Bytes(minus_one.rbegin(), minus_one.rend()));

  // Octets beyond the host's precision round to nearest, ties to even.
  const int dropped = 112 - (std::numeric_limits<long double>::digits - 1);
  // The number of fraction bits the host cannot hold: 49 where long double has 64 digits, 60 where
  // it has 53. With 113 digits nothing is dropped and there is no rounding to test. The upper
  // limit keeps the shifts below within one 64-bit word.
  if (dropped > 0 && dropped < 64) {
    const std::uint64_t half = std::uint64_t{1} << (dropped - 1);
    const std::uint64_t last = std::uint64_t{1} << dropped;  // the host's last fraction bit
    const long double ulp = std::numeric_limits<long double>::epsilon();
    struct Case {
      std::uint64_t low;
      long double expected;
    };
    // With 49 dropped bits, half is bit 48 and last is bit 49. Half alone lies midway between 1.0
    // and 1.0 + ulp and goes down to the even 1.0. Last and half together lie midway between 1.0 +
    // ulp and 1.0 + 2 * ulp; the lower one has an odd last bit, so the result goes up.
    const Case cases[] = {
        {half, 1.0L},                    // tie, even neighbour below
        {half + 1, 1.0L + ulp},          // just above the tie
        {half - 1, 1.0L},                // just below it
        {last | half, 1.0L + 2 * ulp},   // tie, even neighbour above
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.low);
      const Bytes wire = BigEndian128(0x3FFF000000000000, c.low);
      CDRInputStream in(wire.data(), wire.size(), kBig);
      long double v = 0;
      ASSERT_TRUE(in.ReadLongDouble(v));
      EXPECT_EQ(v, c.expected);
    }
  }
  // All exponent bits set with a non-zero fraction is a NaN; the top fraction bit makes it a quiet
  // one. It must be tested with isnan because it compares unequal to everything.
  const Bytes quiet_nan = BigEndian128(0x7FFF800000000000, 0);
  CDRInputStream in(quiet_nan.data(), quiet_nan.size(), kBig);
  long double v = 0;
  ASSERT_TRUE(in.ReadLongDouble(v));
  EXPECT_TRUE(std::isnan(v));
}

TEST(CDRWireFormat, WideCharactersPerGIOPVersion) {
  // GIOP 1.2: octet lengths, UTF-16 big-endian whatever the stream order.
  CDROutputStream out(kLittle, kGIOP12, 0);
  out.WriteWChar(u'\u20AC');
  out.WriteWString(u"ab", 2);
  // The wide character is a length octet 2 and the unit 20 AC, then one zero pads to 4. The string
  // length 4 counts octets and follows the little-endian stream, while the units after it stay
  // big-endian. No terminator is written.
  EXPECT_EQ(Contents(out), (Bytes{2, 0x20, 0xAC, 0, 4, 0, 0, 0, 0, 'a', 0, 'b'}));

  // GIOP 1.1: 2-octet units in the stream's order, count includes the zero.
  out.Reset();
  out.SetVersion(kGIOP11);
  out.WriteOctet(7);
  out.WriteWChar(u'\u20AC');
  out.WriteWString(u"ab", 2);
  // Here the wide character has no length octet and is aligned to 2, hence the zero after 7. The
  // count 3 stands for two units and the terminating zero, and the units are little-endian like
  // the stream.
  EXPECT_EQ(Contents(out), (Bytes{7, 0, 0xAC, 0x20, 3, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}));

  // A byte-order mark in GIOP 1.2 input is honoured and dropped.
  const Bytes marked = {4, 0xFF, 0xFE, 0xAC, 0x20, 0, 0, 0, 0, 0, 0, 6, 0xFF, 0xFE, 'a', 0, 'b', 0};
  // The mark FF FE announces little-endian units inside a big-endian stream. It is included in the
  // wire lengths, 4 for one unit and 6 for two, but not in the length the caller receives.
  CDRInputStream in(marked.data(), marked.size(), kBig, kGIOP12);
  ExpectRead<char16_t>(in, &CDRInputStream::ReadWChar, u'\u20AC');
  char16_t units[4] = {};
  std::uint32_t length = 0;
  ASSERT_TRUE(in.ReadWString(units, 4, length));
  EXPECT_EQ(std::u16string(units, length), u"ab");

  // GIOP 1.0 has no wide characters.
  CDROutputStream old(kBig, kGIOP10);
  EXPECT_FALSE(old.WriteWChar(u'a'));
  EXPECT_EQ(StatusOf(old), IOPStatus::kMarshal);
  const Bytes some = {2, 0, 'a'};
  CDRInputStream old_in(some.data(), some.size(), kBig, kGIOP10);
  char16_t c = 0;
  EXPECT_FALSE(old_in.ReadWChar(c));
  EXPECT_EQ(StatusOf(old_in), IOPStatus::kMarshal);
}

// ---------------------------------------------------------------------------
// Malformed input: every case fails with MARSHAL, reads nothing past the
// end, and leaves the stream failed.

enum class Read {
  kULong,
  kULongLong,
  kLongDouble,
  kBoolean,
  kString,
  kOctetSequence,
  kSequenceLength,
  kULongSequence,
  kEncapsulation,
  kWChar,
  kWString,
};

struct MalformedCase {
  const char* name;
  Bytes input;
  ByteOrder order;
  CDR::Version version;
  Read read;
  // Defaults to 0, so a table row names an offset just where the padding is what makes the input
  // fail.
  std::size_t alignment_offset = 0;
};

// Maps an enumerator to one read call, so that all malformed inputs can share a single table and
// loop. The decoded values are thrown away; the result of the call is what counts.
bool Attempt(CDRInputStream& in, Read read) {
  std::uint32_t ulong = 0;
  std::uint64_t ulonglong = 0;
  long double ldouble = 0;
  bool boolean = false;
  IOPString s;
  const std::uint8_t* octets = nullptr;
  // Four elements here and four units in the wide buffer are the capacities that the "over
  // capacity" inputs exceed by one.
  std::uint32_t ulongs[4];
  CDRInputStream inner;
  char16_t wide[4];
  switch (read) {
    case Read::kULong: return in.ReadULong(ulong);
    case Read::kULongLong: return in.ReadULongLong(ulonglong);
    case Read::kLongDouble: return in.ReadLongDouble(ldouble);
    case Read::kBoolean: return in.ReadBoolean(boolean);
    case Read::kString: return in.ReadString(s);
    case Read::kOctetSequence: return in.ReadOctetSequenceView(octets, ulong);
    case Read::kSequenceLength: return in.ReadSequenceLength(ulong, 1);
    case Read::kULongSequence: return in.ReadULongSequence(ulongs, 4, ulong);
    case Read::kEncapsulation: return in.ReadEncapsulation(inner);
    case Read::kWChar: return in.ReadWChar(wide[0]);
    case Read::kWString: return in.ReadWString(wide, 4, ulong);
  }
  // Reached if the value matches no enumerator. Returning true then makes the caller's expectation
  // of a failure fail visibly.
  return true;
}

TEST(CDRMalformed, RejectedWithMarshal) {
  // The rows are built so that one rule rejects each input where possible. Eleven octets would
  // hold an 8-octet value, but offset 4 spends four on padding and leaves seven. The ulong
  // sequence over capacity does supply all 20 octets for its five elements, so the target's size
  // must refuse it. A GIOP 1.1 wide string count of 0 is invalid because the count includes the
  // terminator, and a wide character of 4 octets is valid just with a byte-order mark.
  const MalformedCase cases[] = {
      {"truncated ulong", {0, 0, 1}, kBig, kGIOP12, Read::kULong},
      {"ulonglong cut by its padding", Bytes(11, 0), kBig, kGIOP12, Read::kULongLong, 4},
      {"truncated long double", Bytes(15, 0), kLittle, kGIOP12, Read::kLongDouble},
      {"boolean 2", {2}, kBig, kGIOP12, Read::kBoolean},
      {"boolean 0xFF", {0xFF}, kBig, kGIOP12, Read::kBoolean},
      {"string without terminator", {0, 0, 0, 3, 'a', 'b', 'c'}, kBig, kGIOP12, Read::kString},
      {"zero-length string", {0, 0, 0, 0}, kBig, kGIOP12, Read::kString},
      {"string length past end", {9, 0, 0, 0, 'a', 'b', 0}, kLittle, kGIOP12, Read::kString},
      {"string with a zero inside", {0, 0, 0, 4, 'a', 0, 'b', 0}, kBig, kGIOP12, Read::kString},
      {"string count only", {0, 0, 0, 1}, kBig, kGIOP12, Read::kString},
      {"octet sequence past end", {0, 0, 0, 5, 1, 2, 3, 4}, kBig, kGIOP12, Read::kOctetSequence},
      {"huge octet sequence", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, kBig, kGIOP12, Read::kOctetSequence},
      {"huge sequence count", {0xFF, 0xFF, 0xFF, 0xFF}, kLittle, kGIOP12, Read::kSequenceLength},
      {"count over the ceiling", {0x04, 0, 0, 0x01}, kBig, kGIOP12, Read::kSequenceLength},
      {"ulong sequence past end", {0, 0, 0, 2, 0, 0, 0, 1}, kBig, kGIOP12, Read::kULongSequence},
      {"ulong sequence over capacity", Concat({0, 0, 0, 5}, Bytes(20, 0)), kBig, kGIOP12, Read::kULongSequence},
      {"encapsulation length past end", {0, 0, 0, 9, 0, 1, 2}, kBig, kGIOP12, Read::kEncapsulation},
      {"empty encapsulation", {0, 0, 0, 0}, kBig, kGIOP12, Read::kEncapsulation},
      {"encapsulation byte order 2", {0, 0, 0, 2, 2, 0}, kBig, kGIOP12, Read::kEncapsulation},
      {"encapsulation byte order 0xFF", {1, 0, 0, 0, 0xFF}, kLittle, kGIOP12, Read::kEncapsulation},
      {"wchar length 3", {3, 0, 'a', 0}, kBig, kGIOP12, Read::kWChar},
      {"wchar 4 octets without mark", {4, 0, 'a', 0, 'b'}, kBig, kGIOP12, Read::kWChar},
      {"wchar truncated", {2, 0}, kBig, kGIOP12, Read::kWChar},
      {"wstring odd octet count", {0, 0, 0, 3, 0, 'a', 0}, kBig, kGIOP12, Read::kWString},
      {"wstring past end", {0, 0, 0, 8, 0, 'a'}, kBig, kGIOP12, Read::kWString},
      {"wstring over capacity", Concat({0, 0, 0, 10}, Bytes(10, 'a')), kBig, kGIOP12, Read::kWString},
      {"wstring with a zero unit", {0, 0, 0, 4, 0, 'a', 0, 0}, kBig, kGIOP12, Read::kWString},
      {"GIOP 1.1 wstring without terminator", {0, 0, 0, 2, 0, 'a', 0, 'b'}, kBig, kGIOP11, Read::kWString},
      {"GIOP 1.1 wstring count 0", {0, 0, 0, 0}, kBig, kGIOP11, Read::kWString},
      {"GIOP 1.1 huge wstring", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0}, kLittle, kGIOP11, Read::kWString},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the input's size, so that ASan sees a read past it.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.input.size()]);
    std::memcpy(exact.get(), c.input.data(), c.input.size());
    CDRInputStream in(exact.get(), c.input.size(), c.order, c.version, c.alignment_offset);
    EXPECT_FALSE(Attempt(in, c.read));
    EXPECT_FALSE(in.IsOk());
    EXPECT_EQ(StatusOf(in), IOPStatus::kMarshal);
    // Some inputs still have unread octets at this point, so the read could succeed if the error
    // were not kept. The value 0x42 must survive, which shows that a failed read leaves its target
    // alone.
    std::uint8_t octet = 0x42;
    EXPECT_FALSE(in.ReadOctet(octet)) << "failure must be sticky";
    EXPECT_EQ(octet, 0x42);
  }
}

// The stream itself reports failure by return value and status. The CORBA exception appears when
// the ErrorInfo filled from it is asked to raise, and its type must match the marshalling status.
TEST(CDRMalformed, FailureReachesTheClientAsMarshal) {
  const Bytes truncated = {0, 0};
  CDRInputStream in(truncated.data(), truncated.size());
  std::uint32_t v = 0;
  ASSERT_FALSE(in.ReadULong(v));
  ErrorInfo err;
  in.GetError(err);
  EXPECT_THROW(err.RaiseExceptionIfError(), CORBA::MARSHAL);
}

// An empty GIOP 1.2 body has no padding: aligning at the end is no error,
// but reading there is.
TEST(CDRMalformed, AlignStopsAtTheEnd) {
  const Bytes header = {1, 2, 3, 4, 5};
  CDRInputStream in(header.data(), header.size());
  ASSERT_TRUE(in.Skip(5));
  // Reaching the 8-boundary from 5 would take three more octets, but none are left. Align then
  // stops at the end and succeeds, whereas Skip further down fails when asked for one octet more
  // than exists.
  EXPECT_TRUE(in.Align(8));
  EXPECT_EQ(in.Remaining(), 0u);
  std::uint8_t octet = 0;
  EXPECT_FALSE(in.ReadOctet(octet));
  EXPECT_EQ(StatusOf(in), IOPStatus::kMarshal);

  CDRInputStream skip(header.data(), header.size());
  EXPECT_FALSE(skip.Skip(6));
  EXPECT_EQ(StatusOf(skip), IOPStatus::kMarshal);
}

// ---------------------------------------------------------------------------
// Output buffer: reuse without allocation, geometric growth, limits.

TEST(CDROutputBuffer, ReusedBufferDoesNotGrowForASmallBody) {
  const std::string text(64, 's');
  CDROutputStream out(kLittle, kGIOP12, 12);
  const std::uint8_t* first_data = nullptr;
  std::size_t first_capacity = 0;
  for (int round = 0; round < 100; ++round) {
    out.Reset();
    out.WriteLong(1);
    out.WriteLong(2);
    out.WriteLong(3);
    out.WriteString(text.c_str());
    ASSERT_TRUE(out.IsOk());
    // The first round may allocate, so its buffer becomes the reference. The same pointer and
    // capacity in later rounds show that Reset keeps the memory and that no new buffer was taken.
    if (round == 0) {
      first_data = out.Data();
      first_capacity = out.Capacity();
    }
    EXPECT_EQ(out.Data(), first_data);
    EXPECT_EQ(out.Capacity(), first_capacity);
  }
  // Three longs, the string's count and 65 octets of text, the last being the terminator. Offset
  // 12 is a multiple of 4, so no padding is added, and Reset has discarded the earlier rounds.
  EXPECT_EQ(out.Size(), 4u + 4 + 4 + 4 + 65);
}

TEST(CDROutputBuffer, GrowsGeometrically) {
  CDROutputStream out;
  std::size_t capacity = out.Capacity();
  int growths = 0;
  for (int i = 0; i < (1 << 20); ++i) {
    out.WriteOctet(static_cast<std::uint8_t>(i));
    if (out.Capacity() != capacity) {
      ++growths;
      capacity = out.Capacity();
    }
  }
  ASSERT_TRUE(out.IsOk());
  // Going from 256 octets to 1 MiB takes twelve doublings; the limit leaves room for two more.
  // Growth by a fixed step would exceed it by far.
  EXPECT_LE(growths, 14);  // 256 octets doubled up to 1 MiB
  // Octet 1000 was written long before the last growth, so finding it intact (1000 modulo 256 is
  // 232) shows that growing carries the old content over.
  EXPECT_EQ(out.Data()[1000], static_cast<std::uint8_t>(1000));
}

TEST(CDROutputBuffer, LengthOverTheCeilingFailsStickily) {
  CDROutputStream out;
  const std::uint8_t octet = 1;
  out.WriteOctet(octet);
  // Refused before anything is read or allocated.
  EXPECT_FALSE(out.WriteOctetArray(&octet, CDR::kMaxLength));
  // One octet is already present, so kMaxLength more would pass the ceiling. The next write fails
  // as well, although it would fit, and the size stays at 1: a refused write adds nothing.
  EXPECT_EQ(StatusOf(out), IOPStatus::kMarshal);
  EXPECT_FALSE(out.WriteOctet(octet));
  EXPECT_EQ(out.Size(), 1u);
  out.Reset();
  EXPECT_TRUE(out.WriteOctet(octet));

  // A null pointer with a non-zero count is the caller's mistake, so the status is a bad argument,
  // unlike the length limit above, which is a marshalling error.
  EXPECT_FALSE(out.WriteOctetSequence(nullptr, 3));
  EXPECT_EQ(StatusOf(out), IOPStatus::kBadArgument);
  out.Reset();
  EXPECT_FALSE(out.WriteString("a\0b", 3));  // would not decode as one string
  EXPECT_EQ(StatusOf(out), IOPStatus::kBadArgument);
  // The embedded zero is found before the count is written, so a refused string leaves no partial
  // output behind.
  EXPECT_EQ(out.Size(), 0u);
}

// The unchanged data pointer shows that a move hands over the buffer instead of copying it. Moving
// back also checks that a stream which has been moved from can be assigned to again.
TEST(CDROutputBuffer, MoveKeepsTheBuffer) {
  CDROutputStream out(kBig);
  out.WriteULong(0x01020304);
  const std::uint8_t* data = out.Data();
  CDROutputStream moved(std::move(out));
  EXPECT_EQ(moved.Data(), data);
  EXPECT_EQ(Contents(moved), (Bytes{1, 2, 3, 4}));
  out = std::move(moved);
  EXPECT_EQ(out.Data(), data);
  EXPECT_EQ(out.Size(), 4u);
}

// The bulk copy takes a different path when the target trails the source
// by less than 64 octets modulo the page; both paths must copy exactly.
TEST(CDROutputBuffer, BulkCopyIsExactWhateverThePlacement) {
  // Large enough for the farthest target plus the octet checked behind it: the largest distance
  // and length in the table together end well below 24640.
  constexpr std::size_t kArena = 3 * 8192 + 64;
  std::vector<std::uint8_t> arena(kArena);
  for (std::size_t i = 0; i < kArena; ++i) arena[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::vector<std::uint8_t> pristine = arena;
  struct Case {
    std::size_t distance;
    std::size_t length;
  };
  // Distances of 63 and 64 beyond the page multiple stand on either side of the limit that selects
  // the path, and the 100-octet row repeats a small distance with a short length. Every distance
  // is larger than its length, so source and target never overlap.
  constexpr Case cases[] = {{8192 + 8, 5000}, {8192 + 63, 2048}, {8192, 4097}, {8192 + 64, 6000},
                            {8192 + 1, 8191}, {8192 + 8, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "distance " << c.distance << " length " << c.length);
    // Restores the whole arena, since the previous target would otherwise remain and could hide
    // octets that this copy missed.
    arena = pristine;
    CDRWire::CopyBytes(arena.data() + c.distance, arena.data(), c.length);
    EXPECT_EQ(0, std::memcmp(arena.data() + c.distance, pristine.data(), c.length));
    // The neighbours on both sides of the target must keep their old values, which catches a copy
    // that rounds its length up or starts too early.
    EXPECT_EQ(arena[c.distance + c.length], pristine[c.distance + c.length]);  // nothing beyond
    EXPECT_EQ(arena[c.distance - 1], pristine[c.distance - 1]);
  }
}

}  // namespace
