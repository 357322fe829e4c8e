// The GIOP header, message decoder and encoder: byte-exact vectors worked
// out by hand from the message layouts, round trips over every version,
// byte order and addressing mode, and the malformed input a peer may send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/giop/GIOPLimits.h"
#include "orbcore/giop/GIOPMessageDecoder.h"
#include "orbcore/giop/GIOPMessageEncoder.h"
#include "orbcore/ref/IOR.h"
#include "support/AllocationFailure.h"
#include "support/GIOPTestMessages.h"

namespace {

using namespace giop_test;

// Four octets without a terminator, so sizeof kKey is the key length that the vectors below carry
// as 4.
const std::uint8_t kKey[] = {'k', 'e', 'y', '1'};

// The tests start from this small sound request and change single fields, so that a failure points
// at the field they changed.
GIOPRequest Ping(CDR::Version version, CDR::ByteOrder order, std::uint32_t id) {
  return KeyedRequest(version, order, id, kKey, sizeof kKey, "ping");
}

// Compares addresses, not contents: true means that the decoder handed out a pointer into the
// message instead of a copy, so the message must outlive the view. The range is half open, so a
// pointer one past the last octet counts as outside.
bool InBuffer(const void* p, const Octets& message) {
  const auto* q = static_cast<const std::uint8_t*>(p);
  return q >= message.data() && q < message.data() + message.size();
}

// ---- Header ------------------------------------------------------------

TEST(GIOPHeader, ParsesEveryVersionAndByteOrder) {
  struct Case {
    std::uint8_t octets[12];
    CDR::Version version;
    CDR::ByteOrder order;
    bool more;
    GIOP::MessageType type;
    std::uint32_t size;
  };
  // In 1.0 octet 6 is a plain byte order flag. From 1.1 on, bit 0 is the byte order and bit 1 says
  // that more fragments follow, so 3 means little-endian and fragmented. The size 258 is 0, 0, 1,
  // 2 in big-endian and 2, 1, 0, 0 in little-endian; read in the wrong order it would come out as
  // 0x02010000, so a mixed-up order can't pass.
  const Case cases[] = {
      {{'G', 'I', 'O', 'P', 1, 0, 0, 0, 0, 0, 1, 2}, kV10, kBig, false, GIOP::MessageType::kRequest, 258},
      {{'G', 'I', 'O', 'P', 1, 0, 1, 1, 2, 1, 0, 0}, kV10, kLittle, false, GIOP::MessageType::kReply, 258},
      {{'G', 'I', 'O', 'P', 1, 1, 2, 0, 0, 0, 0, 8}, kV11, kBig, true, GIOP::MessageType::kRequest, 8},
      {{'G', 'I', 'O', 'P', 1, 1, 3, 7, 4, 0, 0, 0}, kV11, kLittle, true, GIOP::MessageType::kFragment, 4},
      {{'G', 'I', 'O', 'P', 1, 2, 1, 3, 0, 0, 0, 0}, kV12, kLittle, false, GIOP::MessageType::kLocateRequest, 0},
      {{'G', 'I', 'O', 'P', 1, 2, 2, 4, 0, 0, 0, 9}, kV12, kBig, true, GIOP::MessageType::kLocateReply, 9},
      // Reserved flag bits are ignored.
      {{'G', 'I', 'O', 'P', 1, 2, 0xF1, 6, 0, 0, 0, 0}, kV12, kLittle, false, GIOP::MessageType::kMessageError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(GIOP::MessageTypeName(c.type)) + " 1." + std::to_string(c.version.minor));
    GIOPHeader h;
    ErrorInfo err;
    // Parsing must stop the case when it fails, since the checks below read the fields of h.
    ASSERT_TRUE(GIOPHeader::Parse(c.octets, 12, GIOPLimits{}, h, err)) << err.GetStatus();
    EXPECT_EQ(h.version.minor, c.version.minor);
    EXPECT_EQ(h.order, c.order);
    EXPECT_EQ(h.more_fragments, c.more);
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.body_size, c.size);
    // Writing gives the octets back (reserved bits dropped).
    std::uint8_t written[12];
    h.Write(written);
    std::uint8_t expected[12];
    std::memcpy(expected, c.octets, 12);
    // Only the two low flag bits survive a round trip: 0xF1 is expected back as 0x01. The 1.0 rows
    // hold just 0 or 1 there and need no mask.
    if (c.version.minor > 0) expected[6] &= 0x03;
    EXPECT_EQ(0, std::memcmp(written, expected, 12));
  }
}

// Each row breaks one rule in an otherwise plausible header, so the status shows which check
// refused it. A new check in the parser must keep these statuses apart, because a bad magic,
// version, type, fragment flag and size are told differently.
TEST(GIOPHeader, RefusesWhatNoPeerOfOursSends) {
  struct Case {
    const char* what;
    std::uint8_t octets[12];
    std::size_t length;
    std::uint32_t status;
  };
  // The value 2 in octet 6 is refused in 1.0, where the octet is a boolean, but from 1.1 on it is
  // the fragment bit. That bit is then refused for a CancelRequest, and for a LocateRequest in
  // 1.1. The first size row is 0x00200001, one octet more than the default limit, and the last one
  // is near the top of 32 bits, where adding the 12 header octets would wrap.
  const Case cases[] = {
      {"short", {'G', 'I', 'O', 'P', 1, 2, 0, 0, 0, 0, 0, 0}, 11, IOPStatus::kMarshal},
      {"magic", {'G', 'I', 'O', 'Q', 1, 2, 0, 0, 0, 0, 0, 0}, 12, IOPStatus::kGIOPBadMagic},
      {"lower case magic", {'g', 'i', 'o', 'p', 1, 2, 0, 0, 0, 0, 0, 0}, 12, IOPStatus::kGIOPBadMagic},
      {"version 1.3", {'G', 'I', 'O', 'P', 1, 3, 0, 0, 0, 0, 0, 0}, 12, IOPStatus::kGIOPBadVersion},
      {"version 2.0", {'G', 'I', 'O', 'P', 2, 0, 0, 0, 0, 0, 0, 0}, 12, IOPStatus::kGIOPBadVersion},
      {"1.0 byte order 2", {'G', 'I', 'O', 'P', 1, 0, 2, 0, 0, 0, 0, 0}, 12, IOPStatus::kMarshal},
      {"type 8", {'G', 'I', 'O', 'P', 1, 2, 0, 8, 0, 0, 0, 0}, 12, IOPStatus::kGIOPBadMessageType},
      {"1.0 Fragment", {'G', 'I', 'O', 'P', 1, 0, 0, 7, 0, 0, 0, 0}, 12, IOPStatus::kGIOPBadMessageType},
      {"fragmented Cancel", {'G', 'I', 'O', 'P', 1, 2, 2, 2, 0, 0, 0, 4}, 12, IOPStatus::kGIOPBadFragment},
      {"1.1 fragmented Locate", {'G', 'I', 'O', 'P', 1, 1, 2, 3, 0, 0, 0, 4}, 12, IOPStatus::kGIOPBadFragment},
      {"size past limit", {'G', 'I', 'O', 'P', 1, 2, 0, 0, 0, 0x20, 0, 1}, 12, IOPStatus::kGIOPMessageTooLarge},
      {"size ~4 GiB", {'G', 'I', 'O', 'P', 1, 2, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 12, IOPStatus::kGIOPMessageTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GIOPHeader h;
    ErrorInfo err;
    // The "short" row still has 12 octets in its array; only the length of 11 passed here makes it
    // short.
    EXPECT_FALSE(GIOPHeader::Parse(c.octets, c.length, GIOPLimits{}, h, err));
    EXPECT_EQ(StatusOf(err), c.status);
  }
  // Exactly at the limit is still fine.
  const std::uint8_t at_limit[12] = {'G', 'I', 'O', 'P', 1, 2, 0, 0, 0, 0x20, 0, 0};
  // The size field 0x00200000 is 2 << 20, or 2097152 octets: the limit is inclusive, and one octet
  // more is the refused row above.
  GIOPHeader h;
  ErrorInfo err;
  EXPECT_TRUE(GIOPHeader::Parse(at_limit, 12, GIOPLimits{}, h, err));
  EXPECT_EQ(h.body_size, 2u << 20);
}

// ---- Byte-exact vectors --------------------------------------------------

// GIOP 1.2 little-endian Request "ping" on key "key1", id 5, no contexts:
// request_id, response_flags 3, reserved[3], TargetAddress KeyAddr (short 0,
// 2 padding octets, key), operation (3 padding octets), empty context list,
// no body so no padding to 8.
const std::uint8_t kPing12LE[] = {
    'G', 'I', 'O', 'P', 1, 2, 1, 0, 0x24, 0, 0, 0,
    5, 0, 0, 0, 3, 0, 0, 0,
    0, 0, 0, 0,
    4, 0, 0, 0, 'k', 'e', 'y', '1',
    5, 0, 0, 0, 'p', 'i', 'n', 'g', 0, 0, 0, 0,
    0, 0, 0, 0};

// GIOP 1.0 big-endian: empty contexts, request_id 7, response_expected,
// 3 padding octets, key, operation, 3 padding octets, empty principal. The
// 1.1 header's reserved[3] sits where 1.0 pads, so 1.1 differs only in the
// minor version.
const std::uint8_t kPing10BE[] = {
    'G', 'I', 'O', 'P', 1, 0, 0, 0, 0, 0, 0, 0x24,
    0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 0, 0,
    0, 0, 0, 4, 'k', 'e', 'y', '1',
    0, 0, 0, 5, 'p', 'i', 'n', 'g', 0, 0, 0, 0,
    0, 0, 0, 0};

// Runs the same octets both ways: the encoder must produce them and the decoder must read them
// back. A round trip alone would miss a mistake that both sides share.
TEST(GIOPVectors, RequestsEncodeAndDecodeByteExact) {
  struct Case {
    CDR::Version version;
    CDR::ByteOrder order;
    std::uint32_t id;
    const std::uint8_t* octets;
  };
  // The 1.1 message is made from the 1.0 one by changing the minor version in octet 5. The case
  // table keeps only a pointer into this vector, so it must stay alive and unresized through the
  // loop.
  Octets v11(kPing10BE, kPing10BE + sizeof kPing10BE);
  v11[5] = 1;
  const Case cases[] = {{kV12, kLittle, 5, kPing12LE}, {kV10, kBig, 7, kPing10BE}, {kV11, kBig, 7, v11.data()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.minor);
    // All three messages are 48 octets long: the 12 of the header and the 0x24 = 36 that its size
    // field gives.
    const Octets expected(c.octets, c.octets + 48);
    EXPECT_EQ(Request(Ping(c.version, c.order, c.id)), expected);
    GIOPRequestView view;
    ErrorInfo err;
    ASSERT_TRUE(GIOPMessageDecoder::DecodeRequest(Header(expected), expected.data(), expected.size(), view, err));
    EXPECT_EQ(view.request_id, c.id);
    EXPECT_TRUE(view.response_expected);
    // Versions 1.0 and 1.1 send only a boolean, yet the view reports the same flags as the 1.2
    // message with its explicit 3, so callers need not look at the version.
    EXPECT_EQ(view.response_flags, GIOP::kResponseSyncWithTarget);
    EXPECT_STREQ(view.operation, "ping");
    // The length leaves out the terminator: the wire says 5 for "ping" and its zero octet, the
    // view says 4.
    EXPECT_EQ(view.operation_length, 4u);
    ASSERT_TRUE(view.target.has_object_key);
    EXPECT_EQ(Octets(view.target.object_key.data, view.target.object_key.data + view.target.object_key.length),
              Octets(kKey, kKey + 4));
    // The operation can be used as a C string in place because its terminator is part of the
    // message.
    EXPECT_TRUE(InBuffer(view.operation, expected));
    EXPECT_TRUE(InBuffer(view.target.object_key.data, expected));
    EXPECT_EQ(view.service_contexts.count, 0u);
    EXPECT_EQ(view.BodyLength(), 0u);
  }
}

// One encoder and one GIOPOutgoing serve the whole test. Each encode call overwrites out, so its
// octets are flattened and compared before the next call.
TEST(GIOPVectors, RepliesAndControlMessagesEncodeByteExact) {
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  ErrorInfo err;

  GIOPReply reply;
  reply.request_id = 5;
  reply.version = kV12;
  reply.order = kLittle;
  ASSERT_TRUE(encoder.EncodeReply(reply, out, err));
  // The size 12 is made of request_id, status and an empty context list, four octets each. With
  // the header that is 24, a multiple of 8, so a body could follow without padding.
  EXPECT_EQ(Flatten(out), (Octets{'G', 'I', 'O', 'P', 1, 2, 1, 1, 12, 0, 0, 0, 5, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0}));

  // 1.0: context list first, then request_id and status; the body on 24.
  reply.version = kV10;
  // The exception body is built from repository_id, minor and completed, not passed in as octets.
  reply.order = kBig;
  reply.status = GIOP::ReplyStatus::kSystemException;
  reply.repository_id = "IDL:X:1.0";
  reply.minor = 0x01020304;
  reply.completed = CORBA::COMPLETED_MAYBE;
  ASSERT_TRUE(encoder.EncodeReply(reply, out, err));
  // Size 36 adds up as 4 for the contexts, 4 for the id, 4 for the status, 4 for the string
  // length, 10 for "IDL:X:1.0" with its terminator, 2 of padding, 4 for the minor code and 4 for
  // the completion status. The final 2 is COMPLETED_MAYBE.
  EXPECT_EQ(Flatten(out),
            (Octets{'G', 'I', 'O', 'P', 1, 0, 0, 1, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2,
                    0, 0, 0, 10, 'I', 'D', 'L', ':', 'X', ':', '1', '.', '0', 0, 0, 0,
                    1, 2, 3, 4, 0, 0, 0, 2}));

  GIOPLocateReply locate;
  locate.request_id = 9;
  locate.version = kV10;
  locate.order = kBig;
  locate.status = GIOP::LocateStatus::kObjectHere;
  // An object that is here needs no body, so the message ends after the id and the status, 8
  // octets in all.
  ASSERT_TRUE(encoder.EncodeLocateReply(locate, out, err));
  EXPECT_EQ(Flatten(out), (Octets{'G', 'I', 'O', 'P', 1, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 1}));

  // MessageError and CloseConnection are a bare header with size 0; they carry no request id.
  ASSERT_TRUE(encoder.EncodeMessageError(kV12, kBig, out, err));
  EXPECT_EQ(Flatten(out), (Octets{'G', 'I', 'O', 'P', 1, 2, 0, 6, 0, 0, 0, 0}));
  ASSERT_TRUE(encoder.EncodeCloseConnection(kV10, kLittle, out, err));
  EXPECT_EQ(Flatten(out), (Octets{'G', 'I', 'O', 'P', 1, 0, 1, 5, 0, 0, 0, 0}));
  // The four octets of the id all differ, so the little-endian form 0D 0C 0B 0A shows that the id
  // follows the byte order of the header.
  ASSERT_TRUE(encoder.EncodeCancelRequest(kV11, kLittle, 0x0A0B0C0D, out, err));
  EXPECT_EQ(Flatten(out), (Octets{'G', 'I', 'O', 'P', 1, 1, 1, 2, 4, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}));

  // LocateRequest 1.2: id, KeyAddr short, 2 padding octets, key.
  GIOPRequest lr = Ping(kV12, kBig, 3);
  // A LocateRequest has no operation, so the "ping" in the request is left out. The size 16 is the
  // id (4), the disposition with its padding (4), the key length (4) and the key (4).
  ASSERT_TRUE(encoder.EncodeLocateRequest(lr, out, err));
  EXPECT_EQ(Flatten(out), (Octets{'G', 'I', 'O', 'P', 1, 2, 0, 3, 0, 0, 0, 16, 0, 0, 0, 3, 0, 0, 0, 0,
                                  0, 0, 0, 4, 'k', 'e', 'y', '1'}));

  // Fragment 1.2: request_id, then the data as it is.
  const std::uint8_t data[] = {0xAA, 0xBB};
  // The true argument sets bit 1 of the flags, hence the 2 in octet 6. The size 6 counts the
  // request_id as well as the two data octets.
  ASSERT_TRUE(encoder.EncodeFragment(kV12, kBig, 3, true, data, 2, out, err));
  EXPECT_EQ(Flatten(out), (Octets{'G', 'I', 'O', 'P', 1, 2, 2, 7, 0, 0, 0, 6, 0, 0, 0, 3, 0xAA, 0xBB}));
  // A 1.1 Fragment has no request_id, so the 3 given here is dropped and the size is just the 2
  // data octets. The receiver has only the order of messages on the connection to match it by.
  ASSERT_TRUE(encoder.EncodeFragment(kV11, kBig, 3, false, data, 2, out, err));
  EXPECT_EQ(Flatten(out), (Octets{'G', 'I', 'O', 'P', 1, 1, 0, 7, 0, 0, 0, 2, 0xAA, 0xBB}));
}

// ---- Round trips ------------------------------------------------------------

// An IOR with a foreign profile first and an IIOP profile second.
IOPRef<IOR> TwoProfileIOR() {
  // The order is relied on below: index 0 selects the foreign profile, which gives no object key,
  // and index 1 selects the IIOP profile, which gives kKey.
  IOPRef<IOR> ior(new IOR());
  ErrorInfo err;
  EXPECT_TRUE(ior->SetTypeId("IDL:Echo:1.0"));
  const std::uint8_t foreign[] = {0, 1, 2, 3};
  ior->AddProfile(0x4F4D4E49, foreign, sizeof foreign, err);
  ior->AddIIOPProfile("example.host", 2809, kKey, sizeof kKey, err);
  // Both adds report through the same err, so this one check covers them together.
  EXPECT_FALSE(err.IsSet());
  return ior;
}

// For each byte order, 1.0 and 1.1 run one target and 1.2 runs six, each with two flag values: 2 +
// 2 + 12 = 16 cases, 32 over both orders.
TEST(GIOPRoundTrip, RequestsCarryTheirFieldsAndBodyInEveryVersionAndOrder) {
  IOPRef<IOR> ior = TwoProfileIOR();
  const GIOPCodeSets code_sets{true, IOR::kCodeSetISO8859_1, IOR::kCodeSetUTF16};
  struct Target {
    GIOP::AddressingDisposition disposition;
    std::uint32_t profile;
    bool has_key;
  };
  // ProfileAddr sends one chosen profile, ReferenceAddr sends the whole IOR with an index. An
  // index of 7 is past the two profiles, yet the request still decodes: it only has no key, and
  // the index comes back as sent, which leaves the answer to the caller.
  const Target targets[] = {{GIOP::AddressingDisposition::kKeyAddr, 0, true},
                            {GIOP::AddressingDisposition::kProfileAddr, 1, true},
                            {GIOP::AddressingDisposition::kProfileAddr, 0, false},
                            {GIOP::AddressingDisposition::kReferenceAddr, 1, true},
                            {GIOP::AddressingDisposition::kReferenceAddr, 0, false},
                            {GIOP::AddressingDisposition::kReferenceAddr, 7, false}};
  for (CDR::Version version : {kV10, kV11, kV12}) {
    for (CDR::ByteOrder order : {kBig, kLittle}) {
      for (const Target& t : targets) {
        // Before 1.2 a request has no addressing field and names its target by the key alone, so
        // the other dispositions would have nothing to test.
        if (!GIOP::IsVersion12(version) && t.disposition != GIOP::AddressingDisposition::kKeyAddr) continue;
        for (std::uint8_t flags : {GIOP::kResponseSyncWithTarget, GIOP::kResponseNone}) {
          SCOPED_TRACE(testing::Message() << "1." << int(version.minor) << " order " << int(order)
                                          << " disposition " << int(t.disposition) << " profile "
                                          << t.profile << " flags " << int(flags));
          GIOPRequest r = Ping(version, order, 0x11223344);
          r.operation = "echo_string";
          r.response_flags = flags;
          r.disposition = t.disposition;
          // The IOR is set for KeyAddr as well; the disposition, not the presence of an IOR, must
          // decide what is written.
          r.target = ior.get();
          r.target_profile = t.profile;
          // The request holds the address of code_sets, which is declared outside the loops and so
          // outlives each request.
          r.code_sets = &code_sets;
          // A body of a double and a string, encoded where it will lie.
          CDROutputStream body(order, version, GIOPMessageEncoder::RequestBodyAlignmentOffset(r));
          // A single octet first makes the double need padding, and how much depends on where the
          // body begins in the message. With a body on a multiple of 8, the octet lies at 0 and
          // the double at 8, with 7 padding octets between. The offset was computed from r, so the
          // operation, target and code sets had to be set before the stream was made: in 1.0 and
          // 1.1 they move the start of the body.
          body.WriteOctet(1);
          body.WriteDouble(2.5);
          body.WriteString("hello");
          // Only a pointer to the octets is stored, so the stream must live, and must not be
          // written to again, until the message is built.
          r.body = body.Data();
          r.body_length = body.Size();
          const Octets message = Request(r);

          GIOPRequestView view;
          ErrorInfo err;
          ASSERT_TRUE(GIOPMessageDecoder::DecodeRequest(Header(message), message.data(), message.size(), view, err))
              << err.GetStatus();
          EXPECT_EQ(view.request_id, 0x11223344u);
          EXPECT_EQ(view.response_expected, flags != GIOP::kResponseNone);
          EXPECT_STREQ(view.operation, "echo_string");
          // The older versions have no disposition on the wire, and the decoder fills in KeyAddr
          // for them.
          EXPECT_EQ(view.target.disposition, GIOP::IsVersion12(version) ? t.disposition
                                                                        : GIOP::AddressingDisposition::kKeyAddr);
          ASSERT_EQ(view.target.has_object_key, t.has_key);
          if (t.has_key) {
            EXPECT_EQ(Octets(view.target.object_key.data, view.target.object_key.data + view.target.object_key.length),
                      Octets(kKey, kKey + 4));
          }
          // Only ReferenceAddr carries a type id, a profile count and an index, so these fields
          // mean something in this mode alone.
          if (t.disposition == GIOP::AddressingDisposition::kReferenceAddr) {
            EXPECT_STREQ(view.target.ior_type_id, "IDL:Echo:1.0");
            EXPECT_EQ(view.target.ior_profile_count, 2u);
            EXPECT_EQ(view.target.selected_profile_index, t.profile);
          }
          EXPECT_TRUE(view.code_sets.present);
          EXPECT_EQ(view.code_sets.char_data, IOR::kCodeSetISO8859_1);
          EXPECT_EQ(view.code_sets.wchar_data, IOR::kCodeSetUTF16);
          // From 1.2 on the body starts on a multiple of 8 from the start of the message. In 1.0
          // and 1.1 it follows the header fields directly and may start anywhere, so there is
          // nothing to check.
          if (GIOP::IsVersion12(version)) {
            EXPECT_EQ(view.body_offset % 8, 0u);
          }
          EXPECT_EQ(view.BodyLength(), body.Size());
          // The stream has to know both the byte order and the place of the body in the message.
          // With a wrong offset it would skip the wrong number of padding octets and the double
          // would not be 2.5.
          CDRInputStream in = view.BodyStream();
          std::uint8_t octet = 0;
          double d = 0;
          const char* s = nullptr;
          std::uint32_t n = 0;
          ASSERT_TRUE(in.ReadOctet(octet) && in.ReadDouble(d) && in.ReadStringView(s, n));
          EXPECT_EQ(d, 2.5);
          EXPECT_STREQ(s, "hello");
          // Nothing may be left over, which shows that the body ends where the message ends and
          // that no stray padding was counted into it.
          EXPECT_EQ(in.Remaining(), 0u);
        }
      }
    }
  }
}

// Three versions, two byte orders and four statuses give 24 replies.
TEST(GIOPRoundTrip, RepliesOfEveryKindDecodeAsSent) {
  IOPRef<IOR> ior = TwoProfileIOR();
  // These octets are sent and compared as they are, in both byte orders: the encoder doesn't look
  // into a body that its caller made.
  const std::uint8_t results[] = {0, 0, 0, 42};
  for (CDR::Version version : {kV10, kV11, kV12}) {
    for (CDR::ByteOrder order : {kBig, kLittle}) {
      for (GIOP::ReplyStatus status :
           {GIOP::ReplyStatus::kNoException, GIOP::ReplyStatus::kUserException,
            GIOP::ReplyStatus::kSystemException, GIOP::ReplyStatus::kLocationForward}) {
        SCOPED_TRACE(testing::Message() << "1." << int(version.minor) << " order " << int(order)
                                        << " status " << int(status));
        GIOPMessageEncoder encoder;
        GIOPReply reply;
        reply.request_id = 77;
        reply.version = version;
        reply.order = order;
        reply.status = status;
        // The body, the exception fields and the forward IOR are set for every status, so the
        // status alone must choose among them. A system exception or a forward that sent the
        // results octets instead would fail in its branch below.
        reply.body = results;
        reply.body_length = sizeof results;
        reply.repository_id = CORBA::OBJECT_NOT_EXIST::kRepositoryId;
        reply.minor = 97090;
        reply.completed = CORBA::COMPLETED_NO;
        reply.forward = ior.get();
        GIOPOutgoing out;
        ErrorInfo err;
        ASSERT_TRUE(encoder.EncodeReply(reply, out, err)) << err.GetStatus();
        const Octets message = Flatten(out);
        GIOPReplyView view;
        ASSERT_TRUE(GIOPMessageDecoder::DecodeReply(Header(message), message.data(), message.size(), view, err));
        EXPECT_EQ(view.request_id, 77u);
        EXPECT_EQ(view.status, status);
        // Where the encoder told the request to align its body.
        EXPECT_EQ(view.BodyAlignmentOffset(), GIOPMessageEncoder::ReplyBodyAlignmentOffset(version));
        // The body of an exception or a forward is read through the stream, since it holds aligned
        // numbers and strings in the byte order of the message.
        CDRInputStream in = view.BodyStream();
        if (status == GIOP::ReplyStatus::kSystemException) {
          const char* id = nullptr;
          // The start value 9 is no completion status, so the 1 expected below, which is
          // COMPLETED_NO, must have come from the message.
          std::uint32_t n = 0, minor = 0, completed = 9;
          ASSERT_TRUE(in.ReadStringView(id, n) && in.ReadULong(minor) && in.ReadULong(completed));
          EXPECT_STREQ(id, CORBA::OBJECT_NOT_EXIST::kRepositoryId);
          EXPECT_EQ(minor, 97090u);
          EXPECT_EQ(completed, 1u);
        } else if (status == GIOP::ReplyStatus::kLocationForward) {
          // The same err is used for encoding, decoding and this read; the asserts above stop the
          // test before an earlier failure could be mistaken for this one.
          IOPRef<IOR> forward(IOR::Read(in, err));
          ASSERT_TRUE(forward) << err.GetStatus();
          EXPECT_STREQ(forward->GetTypeId(), "IDL:Echo:1.0");
          // The port comes from the second profile, so the foreign profile before it was stepped
          // over by its length and did not hide the IIOP one.
          EXPECT_EQ(forward->GetIIOPPort(), 2809);
        } else {
          EXPECT_EQ(Octets(view.Body(), view.Body() + view.BodyLength()), Octets(results, results + 4));
        }
      }
    }
  }
}

// Peers before 1.2 know only three locate statuses. The encoder must turn a newer status into the
// nearest old one, and the body has to change with it.
TEST(GIOPRoundTrip, LocateRepliesTellOldPeersOnlyWhatTheyKnow) {
  IOPRef<IOR> ior = TwoProfileIOR();
  struct Case {
    CDR::Version version;
    GIOP::LocateStatus sent;
    GIOP::LocateStatus seen;
  };
  // For 1.0 and 1.1 a system exception becomes kUnknownObject and a permanent forward becomes a
  // plain forward, while 1.2 gets both unchanged. Rows with an old status check that it is left
  // alone.
  const Case cases[] = {
      {kV10, GIOP::LocateStatus::kUnknownObject, GIOP::LocateStatus::kUnknownObject},
      {kV11, GIOP::LocateStatus::kObjectHere, GIOP::LocateStatus::kObjectHere},
      {kV10, GIOP::LocateStatus::kObjectForward, GIOP::LocateStatus::kObjectForward},
      {kV11, GIOP::LocateStatus::kLocSystemException, GIOP::LocateStatus::kUnknownObject},
      {kV10, GIOP::LocateStatus::kObjectForwardPerm, GIOP::LocateStatus::kObjectForward},
      {kV12, GIOP::LocateStatus::kLocSystemException, GIOP::LocateStatus::kLocSystemException},
      {kV12, GIOP::LocateStatus::kObjectForwardPerm, GIOP::LocateStatus::kObjectForwardPerm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "1." << int(c.version.minor) << " " << int(c.sent));
    GIOPMessageEncoder encoder;
    GIOPLocateReply reply;
    reply.request_id = 4;
    reply.version = c.version;
    reply.order = kLittle;
    reply.status = c.sent;
    // The IOR and the exception fields are set in every case, so the body must be chosen by the
    // status that is really written and not by what happens to be filled in.
    reply.forward = ior.get();
    reply.repository_id = CORBA::TRANSIENT::kRepositoryId;
    reply.minor = 3;
    GIOPOutgoing out;
    ErrorInfo err;
    ASSERT_TRUE(encoder.EncodeLocateReply(reply, out, err));
    const Octets message = Flatten(out);
    GIOPLocateReplyView view;
    ASSERT_TRUE(GIOPMessageDecoder::DecodeLocateReply(Header(message), message.data(), message.size(), view, err));
    EXPECT_EQ(view.status, c.seen);
    CDRInputStream in = view.BodyStream();
    if (c.seen == GIOP::LocateStatus::kObjectForward || c.seen == GIOP::LocateStatus::kObjectForwardPerm) {
      IOPRef<IOR> forward(IOR::Read(in, err));
      ASSERT_TRUE(forward);
      // The count 2 shows that the foreign profile is passed on with the IIOP one and not dropped.
      EXPECT_EQ(forward->GetProfileCount(), 2u);
    } else if (c.seen == GIOP::LocateStatus::kLocSystemException) {
      const char* id = nullptr;
      std::uint32_t n = 0;
      ASSERT_TRUE(in.ReadStringView(id, n));
      EXPECT_STREQ(id, CORBA::TRANSIENT::kRepositoryId);
    } else {
      // This also covers the system exception sent to a 1.1 peer: its repository id and minor code
      // must go away with the status, since the peer expects no body after kUnknownObject.
      EXPECT_EQ(view.BodyLength(), 0u);
    }
  }
}

// The encoder must refuse before a message that no peer could read goes out. The same encoder and
// out are used again after each refusal.
TEST(GIOPEncoder, RefusesWhatItCannotSay) {
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  ErrorInfo err;
  GIOPReply reply;
  reply.version = kV11;
  reply.status = GIOP::ReplyStatus::kLocationForwardPerm;  // 1.2 only
  EXPECT_FALSE(encoder.EncodeReply(reply, out, err));
  EXPECT_EQ(StatusOf(err), IOPStatus::kBadArgument);
  // Cleared after each refusal, so that the next status can't be one left from the step before.
  err.Clear();
  reply.version = kV12;
  reply.status = GIOP::ReplyStatus::kSystemException;  // no repository id
  EXPECT_FALSE(encoder.EncodeReply(reply, out, err));
  EXPECT_EQ(StatusOf(err), IOPStatus::kBadArgument);
  err.Clear();
  reply.status = GIOP::ReplyStatus::kLocationForward;  // no IOR
  EXPECT_FALSE(encoder.EncodeReply(reply, out, err));
  err.Clear();
  // The status goes back to one that needs no further fields, so the unsupported version 1.3 is
  // the only reason to refuse.
  reply.version = CDR::Version{1, 3};
  reply.status = GIOP::ReplyStatus::kNoException;
  EXPECT_FALSE(encoder.EncodeReply(reply, out, err));
  err.Clear();
  GIOPRequest r = Ping(kV12, kBig, 1);
  // An operation of no characters is refused here as it is by the decoder, which has a case of its
  // own for it below.
  r.operation = "";
  EXPECT_FALSE(encoder.EncodeRequest(r, out, err));
  err.Clear();
  // A new request brings the operation back, so that only the missing IOR is wrong.
  r = Ping(kV12, kBig, 1);
  r.disposition = GIOP::AddressingDisposition::kProfileAddr;  // no IOR
  EXPECT_FALSE(encoder.EncodeRequest(r, out, err));
  err.Clear();
  // GIOP 1.0 has no Fragment message. An empty piece of data is passed so that the version is what
  // is at fault.
  EXPECT_FALSE(encoder.EncodeFragment(kV10, kBig, 1, false, nullptr, 0, out, err));
}

// The limit given to the constructor is inclusive: a body of 64 octets is copied behind the
// header, and one of 65 is only pointed to.
TEST(GIOPEncoder, LargeBodiesTravelAsTheTailAndSmallOnesInTheReusedBuffer) {
  GIOPMessageEncoder encoder(64);
  Octets small(64, 0x5A), large(65, 0xA5);
  GIOPReply reply;
  reply.version = kV12;
  reply.order = kBig;
  GIOPOutgoing out;
  ErrorInfo err;
  reply.body = small.data();
  reply.body_length = small.size();
  ASSERT_TRUE(encoder.EncodeReply(reply, out, err));
  EXPECT_EQ(out.tail, nullptr);
  // The 24 octets before the body are the 12 of the header and 12 for the id, status and empty
  // context list; 24 is a multiple of 8, so no padding is added.
  EXPECT_EQ(out.head_length, 24u + 64u);
  reply.body = large.data();
  reply.body_length = large.size();
  ASSERT_TRUE(encoder.EncodeReply(reply, out, err));
  // The tail is the caller's own memory, so the caller must keep the body alive and unchanged
  // until both parts have been sent.
  EXPECT_EQ(out.tail, large.data());
  EXPECT_EQ(out.head_length, 24u);
  const Octets message = Flatten(out);
  // The size field has to count the tail too: 12 + 65 = 77, although only 24 octets lie in the
  // head.
  EXPECT_EQ(Header(message).body_size, 12u + 65u);
}

// ---- Malformed input -------------------------------------------------------

// Every strict prefix of a header-only message (its size patched to match)
// is refused as malformed: no length may reach past the message end.
TEST(GIOPMalformed, EveryTruncationOfAHeaderIsMarshal) {
  IOPRef<IOR> ior = TwoProfileIOR();
  // The code sets add a service context, so the cuts also fall inside an encapsulation and not
  // just between plain fields.
  const GIOPCodeSets code_sets{true, 1, 2};
  // For each byte order 1.0 and 1.1 add five messages and 1.2 adds seven, so 34 are cut below.
  // They have no body of their own: a cut inside a request body would leave a shorter but
  // well-formed message.
  std::vector<Octets> messages;
  for (CDR::Version version : {kV10, kV11, kV12}) {
    for (CDR::ByteOrder order : {kBig, kLittle}) {
      GIOPRequest r = Ping(version, order, 9);
      r.code_sets = &code_sets;
      messages.push_back(Request(r));
      if (GIOP::IsVersion12(version)) {
        r.disposition = GIOP::AddressingDisposition::kReferenceAddr;
        r.target = ior.get();
        r.target_profile = 1;
        messages.push_back(Request(r));
        // target and target_profile stay as set for ReferenceAddr, so this sends the IIOP profile
        // at index 1 by itself.
        r.disposition = GIOP::AddressingDisposition::kProfileAddr;
        messages.push_back(Request(r));
      }
      GIOPMessageEncoder encoder;
      GIOPOutgoing out;
      ErrorInfo err;
      EXPECT_TRUE(encoder.EncodeLocateRequest(Ping(version, order, 2), out, err));
      messages.push_back(Flatten(out));
      GIOPReply reply;
      reply.version = version;
      reply.order = order;
      EXPECT_TRUE(encoder.EncodeReply(reply, out, err));
      messages.push_back(Flatten(out));
      GIOPLocateReply locate;
      locate.version = version;
      locate.order = order;
      EXPECT_TRUE(encoder.EncodeLocateReply(locate, out, err));
      messages.push_back(Flatten(out));
      EXPECT_TRUE(encoder.EncodeCancelRequest(version, order, 3, out, err));
      messages.push_back(Flatten(out));
    }
  }
  for (const Octets& whole : messages) {
    const GIOPHeader header = Header(whole);
    SCOPED_TRACE(testing::Message() << GIOP::MessageTypeName(header.type) << " 1." << int(header.version.minor));
    GIOPMessageView view;
    ErrorInfo err;
    // The whole message must decode first; otherwise the refusals below could have another cause
    // than the cut.
    ASSERT_TRUE(GIOPMessageDecoder::Decode(header, whole.data(), whole.size(), view, err));
    // Starts with no body at all and ends one octet short. A CancelRequest of 16 octets, for
    // example, is cut at 12, 13, 14 and 15.
    for (std::size_t cut = GIOP::kHeaderSize; cut < whole.size(); ++cut) {
      // An exact-size copy, so that ASan sees any read past the cut.
      Octets part(whole.begin(), whole.begin() + cut);
      GIOPHeader h = header;
      // The size must agree with the shortened buffer. Left as it was, the decoder would report
      // kBadArgument for a mismatch with the header and never reach the fields.
      h.body_size = static_cast<std::uint32_t>(cut - GIOP::kHeaderSize);
      ErrorInfo cut_err;
      EXPECT_FALSE(GIOPMessageDecoder::Decode(h, part.data(), part.size(), view, cut_err)) << cut;
      EXPECT_EQ(StatusOf(cut_err), IOPStatus::kMarshal) << cut;
    }
  }
}

// The bodies are written field by field, because the encoder refuses or can't express these
// values.
TEST(GIOPMalformed, FieldsNoEncoderWritesAreRefused) {
  using W = CDROutputStream;
  // type is the raw message type octet: 0 Request, 1 Reply, 3 LocateRequest, 4 LocateReply, 5
  // CloseConnection, 6 MessageError. body writes what follows the 12 header octets.
  struct Case {
    const char* what;
    CDR::Version version;
    std::uint8_t type;
    std::function<void(W&)> body;
    std::uint32_t status;
  };
  // Where a row goes on after its bad field, the rest is well formed, so the refusal can't be
  // blamed on a message that is too short. The status rows depend on the version: reply status 4
  // is refused in 1.1, where only 0 to 3 exist, and 6 in 1.2, where 5 is the last.
  const Case cases[] = {
      {"1.2 disposition 3", kV12, 0,
       [](W& o) { o.WriteULong(1); o.WriteOctet(3); o.WriteOctet(0); o.WriteOctet(0); o.WriteOctet(0);
                  // The disposition 3 is one past the last known value, 2. The key, operation and
                  // context list after it would be sound for KeyAddr.
                  o.WriteShort(3); o.WriteOctetSequence(kKey, 4); o.WriteString("op"); o.WriteULong(0); },
       IOPStatus::kMarshal},
      {"1.2 disposition -1", kV12, 3, [](W& o) { o.WriteULong(1); o.WriteShort(-1); }, IOPStatus::kMarshal},
      {"1.0 response_expected 2", kV10, 0,
       [](W& o) { o.WriteULong(0); o.WriteULong(1); o.WriteOctet(2); o.WriteOctetSequence(kKey, 4);
                  o.WriteString("op"); o.WriteULong(0); },
       IOPStatus::kMarshal},
      {"context count past the end", kV10, 0, [](W& o) { o.WriteULong(0x10000000); }, IOPStatus::kMarshal},
      {"key length past the end", kV12, 3, [](W& o) { o.WriteULong(1); o.WriteShort(0); o.WriteULong(5); },
       IOPStatus::kMarshal},
      {"operation without terminator", kV12, 0,
       [](W& o) { o.WriteULong(1); o.WriteOctet(3); o.WriteOctet(0); o.WriteOctet(0); o.WriteOctet(0);
                  // The length 2 covers just 'o' and 'p'. A sound "op" has length 3, with the zero
                  // octet counted; without it a C string view would run on into the next field.
                  o.WriteShort(0); o.WriteOctetSequence(kKey, 4); o.WriteULong(2);
                  o.WriteOctet('o'); o.WriteOctet('p'); o.WriteULong(0); },
       IOPStatus::kMarshal},
      {"empty operation", kV12, 0,
       [](W& o) { o.WriteULong(1); o.WriteOctet(3); o.WriteOctet(0); o.WriteOctet(0); o.WriteOctet(0);
                  // The length 0 leaves no room even for a terminator, so this isn't a valid
                  // string at all. The next row has length 1 and fails for another reason.
                  o.WriteShort(0); o.WriteOctetSequence(kKey, 4); o.WriteULong(0); o.WriteULong(0); },
       IOPStatus::kMarshal},
      // Fuzz finding: "" is a sound CDR string but names no operation.
      {"operation of no characters", kV11, 0,
       [](W& o) { o.WriteULong(0); o.WriteULong(2); o.WriteOctet(1); o.WriteOctet(0); o.WriteOctet(0);
                  o.WriteOctet(0); o.WriteOctetSequence(kKey, 4); o.WriteString(""); o.WriteULong(0); },
       IOPStatus::kMarshal},
      {"code set context of 3 octets", kV12, 0,
       [](W& o) { o.WriteULong(1); o.WriteOctet(3); o.WriteOctet(0); o.WriteOctet(0); o.WriteOctet(0);
                  o.WriteShort(0); o.WriteOctetSequence(kKey, 4); o.WriteString("op");
                  o.WriteULong(1); o.WriteULong(GIOP::kServiceCodeSets);
                  // Inside a code set context there should be a byte order octet, padding and two
                  // 4-octet numbers. Three octets end before the first number, although the
                  // sequence itself fits in the message.
                  const std::uint8_t bad[] = {0, 0, 1}; o.WriteOctetSequence(bad, 3); },
       IOPStatus::kMarshal},
      {"ProfileAddr with a bad IIOP profile", kV12, 3,
       [](W& o) { o.WriteULong(1); o.WriteShort(1); o.WriteULong(0);
                  // The tag 0 marks an IIOP profile. Its data is a big-endian mark, version 1.2
                  // and one padding octet, and then three octets where the host length needs four,
                  // so the profile ends inside that number.
                  const std::uint8_t bad[] = {0, 1, 2, 0, 0, 0, 9}; o.WriteOctetSequence(bad, sizeof bad); },
       IOPStatus::kMarshal},
      {"reply status 4 in 1.1", kV11, 1, [](W& o) { o.WriteULong(0); o.WriteULong(1); o.WriteULong(4); },
       IOPStatus::kMarshal},
      {"reply status 6 in 1.2", kV12, 1, [](W& o) { o.WriteULong(1); o.WriteULong(6); o.WriteULong(0); },
       IOPStatus::kMarshal},
      {"locate status 3 in 1.0", kV10, 4, [](W& o) { o.WriteULong(1); o.WriteULong(3); }, IOPStatus::kMarshal},
      {"CloseConnection with a body", kV12, 5, [](W& o) { o.WriteULong(0); }, IOPStatus::kMarshal},
      {"MessageError with a body", kV10, 6, [](W& o) { o.WriteOctet(0); }, IOPStatus::kMarshal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both orders are run so that a count or length is checked after it has been put into the
    // right order.
    for (CDR::ByteOrder order : {kBig, kLittle}) {
      const Octets message = Raw(c.version, order, c.type, c.body);
      GIOPMessageView view;
      ErrorInfo err;
      EXPECT_FALSE(GIOPMessageDecoder::Decode(Header(message), message.data(), message.size(), view, err));
      EXPECT_EQ(StatusOf(err), c.status);
    }
  }
}

// These calls break the contract between header and buffer, which is the fault of the caller and
// not of the peer, so the status is kBadArgument and not kMarshal.
TEST(GIOPMalformed, BufferNotMatchingItsHeaderIsAMisuse) {
  const Octets message(kPing12LE, kPing12LE + sizeof kPing12LE);
  const GIOPHeader header = Header(message);
  GIOPMessageView view;
  ErrorInfo err;
  // The header promises 36 octets after itself and the buffer holds 35.
  EXPECT_FALSE(GIOPMessageDecoder::Decode(header, message.data(), message.size() - 1, view, err));
  EXPECT_EQ(StatusOf(err), IOPStatus::kBadArgument);
  err.Clear();
  // The octets are those of a sound request; only the type in the header is changed, and Decode
  // takes no Fragment on its own.
  GIOPHeader fragment = header;
  fragment.type = GIOP::MessageType::kFragment;
  EXPECT_FALSE(GIOPMessageDecoder::Decode(fragment, message.data(), message.size(), view, err));
  EXPECT_EQ(StatusOf(err), IOPStatus::kBadArgument);
  err.Clear();
  GIOPRequestView request;
  GIOPHeader more = header;
  // A message with more fragments to come is incomplete. Its pieces have to be joined and the flag
  // cleared before it may be decoded.
  more.more_fragments = true;
  EXPECT_FALSE(GIOPMessageDecoder::DecodeRequest(more, message.data(), message.size(), request, err));
  EXPECT_EQ(StatusOf(err), IOPStatus::kBadArgument);
}

// When the header breaks after the id, the connection may answer that id.
TEST(GIOPMalformed, TheRequestIdIsKnownOnceRead) {
  // The id 42, a flags octet of 0 and the three reserved octets are sound; the disposition 9 is
  // unknown, so decoding stops just after them.
  const Octets message = Raw(kV12, kBig, 0, [](CDROutputStream& o) {
    o.WriteULong(42);
    o.WriteOctet(0);
    o.WriteOctet(0); o.WriteOctet(0); o.WriteOctet(0);
    o.WriteShort(9);
  });
  GIOPRequestView view;
  ErrorInfo err;
  EXPECT_FALSE(GIOPMessageDecoder::DecodeRequest(Header(message), message.data(), message.size(), view, err));
  // The view is partly filled in although the call failed. id_known tells the caller whether
  // request_id was read or must not be used.
  EXPECT_TRUE(view.id_known);
  EXPECT_EQ(view.request_id, 42u);
  EXPECT_FALSE(view.response_expected);
}

// ---- Service contexts ------------------------------------------------------

TEST(GIOPServiceContexts, UnknownContextsAreSkippedAndTheFirstCodeSetsCounts) {
  for (CDR::Version version : {kV10, kV12}) {
    for (CDR::ByteOrder order : {kBig, kLittle}) {
      SCOPED_TRACE(testing::Message() << "1." << int(version.minor) << " order " << int(order));
      // Writes a list of four: an unknown context, two with the code set id, and one with no data.
      // The three junk octets leave the next id unaligned, so skipping a context must also skip
      // its padding.
      auto contexts = [](CDROutputStream& o) {
        o.WriteULong(4);
        const std::uint8_t junk[] = {9, 9, 9};
        o.WriteULong(0x12345678); o.WriteOctetSequence(junk, 3);
        o.WriteULong(GIOP::kServiceCodeSets);
        // The value returned by BeginEncapsulation has to be given to the matching
        // EndEncapsulation, so mark is set again for the second context.
        std::size_t mark = o.BeginEncapsulation();
        o.WriteULong(0x05010001); o.WriteULong(0x00010109);
        o.EndEncapsulation(mark);
        o.WriteULong(GIOP::kServiceCodeSets);  // a second one, ignored
        mark = o.BeginEncapsulation();
        o.WriteULong(7); o.WriteULong(8);
        o.EndEncapsulation(mark);
        o.WriteULong(0x4F4D4F00); o.WriteOctetSequence(nullptr, 0);
      };
      const Octets message = Raw(version, order, 0, [&](CDROutputStream& o) {
        // In 1.0 the context list opens the message; in 1.2 it comes after the operation. The same
        // writer is called in both places, so its padding also differs with where it starts.
        if (version.minor == 0) {
          contexts(o);
          o.WriteULong(3); o.WriteBoolean(false); o.WriteOctetSequence(kKey, 4); o.WriteString("op");
          // A 1.0 request ends with the principal, here an empty octet sequence; 1.2 has no such
          // field.
          o.WriteOctetSequence(nullptr, 0);
        } else {
          o.WriteULong(3); o.WriteOctet(0); o.WriteOctet(0); o.WriteOctet(0); o.WriteOctet(0);
          o.WriteShort(0); o.WriteOctetSequence(kKey, 4); o.WriteString("op");
          contexts(o);
        }
      });
      GIOPRequestView view;
      ErrorInfo err;
      ASSERT_TRUE(GIOPMessageDecoder::DecodeRequest(Header(message), message.data(), message.size(), view, err));
      // Both branches ask for no reply, 1.0 with a false boolean and 1.2 with a flags octet of 0.
      EXPECT_FALSE(view.response_expected);
      ASSERT_TRUE(view.code_sets.present);
      // The values are those of the first code set context; the second one would have given 7 and
      // 8.
      EXPECT_EQ(view.code_sets.char_data, 0x05010001u);
      EXPECT_EQ(view.code_sets.wchar_data, 0x00010109u);
      // The repeated context is ignored only for the code sets: it still counts as an entry of the
      // list.
      ASSERT_EQ(view.service_contexts.count, 4u);
      GIOPBytesView data;
      ASSERT_TRUE(view.service_contexts.Find(0x12345678, data));
      EXPECT_EQ(Octets(data.data, data.data + data.length), (Octets{9, 9, 9}));
      // No context has the id 2, and Find tells this by its result and not through an ErrorInfo.
      EXPECT_FALSE(view.service_contexts.Find(2, data));
      std::uint32_t id = 0;
      // Indexes start at 0, so 3 is the last of the four. A context without data is still found,
      // with length 0, while index 4 below is past the end and gives false.
      ASSERT_TRUE(view.service_contexts.At(3, id, data));
      EXPECT_EQ(id, 0x4F4D4F00u);
      EXPECT_EQ(data.length, 0u);
      EXPECT_FALSE(view.service_contexts.At(4, id, data));
    }
  }
}

// ---- The hot path --------------------------------------------------------

TEST(GIOPHotPath, DecodingAPingAndEncodingItsReplyAllocateNothing) {
  const Octets message(kPing12LE, kPing12LE + sizeof kPing12LE);
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  ErrorInfo err;
  GIOPReply reply;
  reply.version = kV12;
  // The first reply may grow the encoder's buffer. Without this step the armed block would measure
  // that growth instead of the steady state.
  ASSERT_TRUE(encoder.EncodeReply(reply, out, err));  // warms the buffer
  const std::size_t capacity = encoder.BufferCapacity();
  // The results are kept in plain variables and checked after the block, since a gtest assertion
  // may allocate to build its message and so spoil the count.
  bool fired = false;
  bool ok = false;
  {
    // Allocation failures are armed for this block only; they end with the object's scope.
    AllocationFailure armed(0);
    GIOPHeader header;
    GIOPRequestView view;
    ok = GIOPHeader::Parse(message.data(), message.size(), GIOPLimits{}, header, err) &&
         GIOPMessageDecoder::DecodeRequest(header, message.data(), message.size(), view, err);
    // The id is copied from the view, so the reply answers the request just decoded, as a server
    // would do.
    reply.request_id = view.request_id;
    ok = ok && encoder.EncodeReply(reply, out, err);
    // Must be read while armed still exists, and after the last encode so that both steps are
    // covered.
    fired = armed.Fired();
  }
  EXPECT_TRUE(ok) << err.GetStatus();
  // ok alone would not be enough: code that met a failed allocation and found another way would
  // still succeed, but fired would be true.
  EXPECT_FALSE(fired);
  // An unchanged capacity shows that the second reply fitted in the buffer left by the first.
  EXPECT_EQ(encoder.BufferCapacity(), capacity);
}

}  // namespace
