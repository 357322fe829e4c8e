// Code set negotiation over loopback: the first CodeSets context of a
// connection fixes its transmission code sets for every later request,
// later ones are ignored, an unannounced set is refused with
// CODESET_INCOMPATIBLE (the connection goes on), and service contexts this
// ORB does not know are skipped. Requests are written octet by octet so a
// test can put any contexts, in any order, into them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TransportFixture.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/ref/IOR.h"

namespace wire_test {
namespace {

using giop_test::kV10;
using giop_test::kV11;
using giop_test::kV12;

constexpr std::uint32_t kLatin1 = IOR::kCodeSetISO8859_1;
constexpr std::uint32_t kUTF8 = IOR::kCodeSetUTF8;
constexpr std::uint32_t kUTF16 = IOR::kCodeSetUTF16;
constexpr std::uint32_t kASCII = 0x00010020;
constexpr std::uint32_t kUCS4 = 0x00010106;
constexpr std::uint32_t kUnknownContext = 0x4F4D0099;

struct Context {
  std::uint32_t id;
  Octets data;
};

// CONV_FRAME::CodeSetContext in an encapsulation of the given byte order.
Context CodeSets(std::uint32_t char_set, std::uint32_t wchar_set,
                 CDR::ByteOrder order = CDR::ByteOrder::kBigEndian) {
  CDROutputStream e(order);
  e.WriteOctet(static_cast<std::uint8_t>(order));
  e.WriteULong(char_set);
  e.WriteULong(wchar_set);
  return Context{GIOP::kServiceCodeSets, Octets(e.Data(), e.Data() + e.Size())};
}

Context Unknown(std::uint32_t id = kUnknownContext) {
  return Context{id, Octets{0xDE, 0xAD, 0xBE}};
}

void WriteContexts(CDROutputStream& o, const std::vector<Context>& contexts) {
  o.WriteULong(static_cast<std::uint32_t>(contexts.size()));
  for (const Context& c : contexts) {
    o.WriteULong(c.id);
    o.WriteOctetSequence(c.data.data(), static_cast<std::uint32_t>(c.data.size()));
  }
}

// A Request carrying `contexts` as given (the encoder writes one CodeSets
// context at most), in the layout of its version.
Octets RequestWith(CDR::Version v, std::uint32_t id, const std::string& key, const char* op,
                   const std::vector<Context>& contexts, bool oneway = false) {
  const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto key_length = static_cast<std::uint32_t>(key.size());
  return giop_test::Raw(v, CDR::ByteOrder::kBigEndian, 0, [&](CDROutputStream& o) {
    if (GIOP::IsVersion12(v)) {
      o.WriteULong(id);
      const std::uint8_t flags[4] = {static_cast<std::uint8_t>(oneway ? 0 : 3), 0, 0, 0};
      o.WriteOctetArray(flags, sizeof flags);
      o.WriteShort(0);  // KeyAddr
      o.WriteOctetSequence(k, key_length);
      o.WriteString(op);
      WriteContexts(o, contexts);
      return;
    }
    WriteContexts(o, contexts);
    o.WriteULong(id);
    o.WriteOctet(oneway ? 0 : 1);
    if (v.minor == 1) {
      const std::uint8_t reserved[3] = {0, 0, 0};
      o.WriteOctetArray(reserved, sizeof reserved);
    }
    o.WriteOctetSequence(k, key_length);
    o.WriteString(op);
    o.WriteOctetSequence(nullptr, 0);  // requesting_principal
  });
}

// One request of a case and what must come of it.
struct Step {
  std::vector<Context> contexts;
  bool oneway = false;
  // Expected when a reply comes: the repository id ("" for a normal reply,
  // whose body then holds the sets the servant saw).
  const char* exception = "";
  std::uint32_t seen_char = 0;
  std::uint32_t seen_wchar = 0;
};

struct Case {
  const char* name;
  CDR::Version version;
  std::vector<Step> steps;
};

const char* const kIncompatible = CORBA::CODESET_INCOMPATIBLE::kRepositoryId;
const char* const kMarshal = CORBA::MARSHAL::kRepositoryId;

class WireCodeSetsTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    // The reply says which transmission code sets the servant was told.
    m_processor->m_on_request = [](ServerRequestImpl* request, ErrorInfo&) {
      request->GetDataOutputStream()->WriteULong(request->GetCharCodeSet());
      request->GetDataOutputStream()->WriteULong(request->GetWCharCodeSet());
    };
  }

  // Runs the steps on one new connection. A oneway gets no reply: the next
  // reply read must then be the following request's.
  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    WireClient client(m_port);
    ASSERT_TRUE(client.Connected());
    std::uint32_t id = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(id + 1);
      ASSERT_TRUE(client.Send(RequestWith(c.version, ++id, m_key, "op", step.contexts, step.oneway)));
      if (step.oneway) continue;
      Message m;
      GIOPReplyView reply;
      ASSERT_TRUE(client.Read(m));
      ASSERT_TRUE(AsReply(m, reply));
      EXPECT_EQ(reply.request_id, id);
      std::uint32_t minor = 0;
      EXPECT_EQ(SystemExceptionId(reply, &minor), step.exception);
      if (std::string(step.exception) == kIncompatible) {
        EXPECT_EQ(minor, IOPStatus::kCodeSetIncompatible);
        CDRInputStream in = reply.BodyStream();
        const char* rid = nullptr;
        std::uint32_t length = 0;
        std::uint32_t completed = 99;
        ASSERT_TRUE(in.ReadStringView(rid, length) && in.ReadULong(minor) && in.ReadULong(completed));
        EXPECT_EQ(completed, static_cast<std::uint32_t>(CORBA::COMPLETED_NO));
      }
      if (step.exception[0] != '\0') continue;
      CDRInputStream in = reply.BodyStream();
      std::uint32_t seen_char = 1;
      std::uint32_t seen_wchar = 1;
      ASSERT_TRUE(in.ReadULong(seen_char) && in.ReadULong(seen_wchar));
      EXPECT_EQ(seen_char, step.seen_char);
      EXPECT_EQ(seen_wchar, step.seen_wchar);
    }
  }
};

TEST_F(WireCodeSetsTest, TheFirstCodeSetsContextHoldsForTheConnection) {
  const Case cases[] = {
      {"no context: nothing negotiated", kV12, {{{}}, {{Unknown()}}}},
      {"latin-1 and utf-16, then kept without a context and against a later one",
       kV12,
       {{{CodeSets(kLatin1, kUTF16)}, false, "", kLatin1, kUTF16},
        {{}, false, "", kLatin1, kUTF16},
        {{CodeSets(kUTF8, kUTF16)}, false, "", kLatin1, kUTF16}}},
      {"utf-8 in a little-endian encapsulation", kV12,
       {{{CodeSets(kUTF8, kUTF16, CDR::ByteOrder::kLittleEndian)}, false, "", kUTF8, kUTF16}}},
      {"utf-8 without a wchar set", kV12,
       {{{CodeSets(kUTF8, 0)}, false, "", kUTF8, 0}, {{}, false, "", kUTF8, 0}}},
      {"giop 1.1", kV11,
       {{{CodeSets(kUTF8, kUTF16)}, false, "", kUTF8, kUTF16}, {{}, false, "", kUTF8, kUTF16}}},
      {"giop 1.0", kV10, {{{CodeSets(kLatin1, kUTF16)}, false, "", kLatin1, kUTF16}}},
      {"unknown contexts around it are skipped", kV12,
       {{{Unknown(), Unknown(0), CodeSets(kUTF8, kUTF16), Unknown(0xFFFFFFFF)},
         false, "", kUTF8, kUTF16}}},
      {"only the first of two in one request counts", kV12,
       {{{CodeSets(kUTF8, kUTF16), CodeSets(kASCII, kUCS4)}, false, "", kUTF8, kUTF16}}},
      {"an unannounced set after negotiation is ignored", kV12,
       {{{CodeSets(kLatin1, kUTF16)}, false, "", kLatin1, kUTF16},
        {{CodeSets(kASCII, kUCS4)}, false, "", kLatin1, kUTF16}}},
  };
  for (const Case& c : cases) Run(c);
}

TEST_F(WireCodeSetsTest, AnUnannouncedSetIsRefusedAndTheConnectionGoesOn) {
  const Case cases[] = {
      {"unannounced char set", kV12,
       {{{CodeSets(kASCII, kUTF16)}, false, kIncompatible},
        // Nothing was recorded: the next context still negotiates.
        {{}, false, "", 0, 0},
        {{CodeSets(kUTF8, kUTF16)}, false, "", kUTF8, kUTF16}}},
      {"unannounced wchar set", kV12,
       {{{CodeSets(kLatin1, kUCS4)}, false, kIncompatible},
        {{CodeSets(kLatin1, kUTF16)}, false, "", kLatin1, kUTF16}}},
      {"no char set", kV11, {{{CodeSets(0, kUTF16)}, false, kIncompatible}}},
      {"a refused oneway runs nothing and sends nothing", kV12,
       {{{CodeSets(kASCII, kUTF16)}, true}, {{}, false, "", 0, 0}}},
      {"a truncated context is malformed", kV12,
       {{{Context{GIOP::kServiceCodeSets, Octets{0, 0, 1, 0, 1}}}, false, kMarshal},
        {{CodeSets(kUTF8, kUTF16)}, false, "", kUTF8, kUTF16}}},
  };
  for (const Case& c : cases) Run(c);
  // The refused oneway never reached the servant: every served request
  // answered, and the table's only oneway was the refused one.
  std::size_t served = 0;
  for (const Case& c : cases) {
    for (const Step& s : c.steps) served += s.exception[0] == '\0' && !s.oneway;
  }
  EXPECT_EQ(m_processor->m_processed.load(), static_cast<int>(served));
}

TEST_F(WireCodeSetsTest, ConnectionsNegotiateEachOnTheirOwn) {
  WireClient first(m_port);
  WireClient second(m_port);
  ASSERT_TRUE(first.Connected() && second.Connected());
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(first.Send(RequestWith(kV12, 1, m_key, "op", {CodeSets(kUTF8, kUTF16)})));
  ASSERT_TRUE(first.Read(m) && AsReply(m, reply));
  ASSERT_TRUE(second.Send(RequestWith(kV12, 1, m_key, "op", {CodeSets(kLatin1, 0)})));
  ASSERT_TRUE(second.Read(m) && AsReply(m, reply));
  for (WireClient* client : {&first, &second}) {
    ASSERT_TRUE(client->Send(RequestWith(kV12, 2, m_key, "op", {})));
    ASSERT_TRUE(client->Read(m) && AsReply(m, reply));
    CDRInputStream in = reply.BodyStream();
    std::uint32_t c = 0;
    std::uint32_t w = 0;
    ASSERT_TRUE(in.ReadULong(c) && in.ReadULong(w));
    EXPECT_EQ(c, client == &first ? kUTF8 : kLatin1);
    EXPECT_EQ(w, client == &first ? kUTF16 : 0u);
  }
}

}  // namespace
}  // namespace wire_test
