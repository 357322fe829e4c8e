// GIOPFragmentAssembler: fragmented messages come out whole and decode as
// if sent in one piece; orphan, mismatched, too many and endless fragments
// are refused within the limits, before anything is kept for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/giop/GIOPFragmentAssembler.h"
#include "orbcore/giop/GIOPMessageDecoder.h"
#include "orbcore/giop/GIOPMessageEncoder.h"
#include "support/AllocationFailure.h"
#include "support/GIOPTestMessages.h"

namespace {

using namespace giop_test;
using Result = GIOPFragmentAssembler::Result;

const std::uint8_t kKey[] = {'k', 'e', 'y'};

// A request whose body is `body_length` counting octets.
Octets BigRequest(CDR::Version version, CDR::ByteOrder order, std::uint32_t id, std::size_t body_length) {
  // The octets step by 7, so the pattern repeats only after 256 of them, and they start at the id.
  // A lost, repeated or swapped piece therefore shows up when messages are compared, and so do
  // octets that strayed in from a message with another id.
  Octets body(body_length);
  for (std::size_t i = 0; i < body_length; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + id);
  GIOPRequest r = KeyedRequest(version, order, id, kKey, sizeof kKey, "put");
  // The request only points at the local vector, so it has to be encoded by Request before this
  // function returns.
  r.body = body.data();
  r.body_length = body.size();
  return Request(r);
}

// Splits a whole message into a first part (fragment bit set) and
// Fragment messages of at most `chunk` data octets each. 1.2 parts after
// the first keep 8-octet multiples, as senders must.
std::vector<Octets> Split(const Octets& whole, std::size_t first_body, std::size_t chunk) {
  // The first part must hold at least the 4 octets that follow the header, since the id is read
  // from there, and first_body must not pass the end of the body. With first_body 4 the first part
  // is 12 + 4 = 16 octets long.
  const GIOPHeader header = Header(whole);
  std::vector<Octets> parts;
  Octets first(whole.begin(), whole.begin() + GIOP::kHeaderSize + first_body);
  // The first part keeps the original message type and version. Only the fragment bit and the size
  // change, and the size now counts this part's body alone.
  GIOPHeader h = header;
  h.more_fragments = true;
  h.body_size = static_cast<std::uint32_t>(first_body);
  h.Write(first.data());
  parts.push_back(first);
  GIOPMessageEncoder encoder;
  std::uint32_t id = 0;
  std::memcpy(&id, whole.data() + GIOP::kHeaderSize, 4);  // 1.2: the raw id octets
  // The id was copied as it lies in the message, so it is swapped when the message order is not
  // the machine's; EncodeFragment takes it as a number and writes it in the given order. For 1.1
  // these octets are not the id, which does no harm because a 1.1 Fragment carries none.
  if (header.order != CDR::NativeByteOrder()) id = __builtin_bswap32(id);
  // The last piece takes what is left, which may be less than chunk. The more-fragments argument
  // turns false just when at + n reaches the end, so exactly one part closes the message. If
  // first_body covered the whole body, no closing part would be made.
  for (std::size_t at = GIOP::kHeaderSize + first_body; at < whole.size(); at += chunk) {
    const std::size_t n = std::min(chunk, whole.size() - at);
    GIOPOutgoing out;
    ErrorInfo err;
    EXPECT_TRUE(encoder.EncodeFragment(header.version, header.order, id, at + n < whole.size(),
                                       whole.data() + at, n, out, err));
    parts.push_back(Flatten(out));
  }
  return parts;
}

// Takes the same two steps for each part: parse the header, then hand the header and all octets,
// header included, to the assembler. The limits here serve the header parse only; the assembler
// has its own from construction, so tests that set limits pass them to both. An unfragmented
// result points into the part, which must then outlive it.
Result Feed(GIOPFragmentAssembler& assembler, const Octets& part, GIOPAssembledMessage& out, ErrorInfo& err,
            const GIOPLimits& limits = GIOPLimits{}) {
  GIOPHeader header;
  // A header that does not parse also counts as refused, so callers tell the two apart by the
  // status in err.
  if (!GIOPHeader::Parse(part.data(), part.size(), limits, header, err)) return Result::kRefused;
  return assembler.Accept(header, part.data(), part.size(), out, err);
}

TEST(GIOPReassembly, FragmentedRequestsComeOutAsTheWholeMessage) {
  struct Case {
    CDR::Version version;
    std::size_t body;
    std::size_t first_body;
    std::size_t chunk;
  };
  // For 1.2 the first parts are 12 + 4 = 16, 12 + 60 = 72 and 12 + 1020 = 1032 octets long, each a
  // multiple of 8, as are the chunks 8, 64 and 1000. The 1.1 rows need no such sizes, and the last
  // one cuts at odd offsets, in the middle of values.
  const Case cases[] = {
      {kV12, 200, 4, 8},     // the first part holds only the request id
      {kV12, 200, 60, 64},
      {kV12, 5000, 1020, 1000},
      {kV11, 200, 8, 24},    // 1.1: no request id in the Fragment header
      {kV11, 3000, 100, 1},  // one octet per fragment
  };
  for (const Case& c : cases) {
    for (CDR::ByteOrder order : {kBig, kLittle}) {
      SCOPED_TRACE(testing::Message() << "1." << int(c.version.minor) << " body " << c.body << " chunk " << c.chunk);
      const Octets whole = BigRequest(c.version, order, 31, c.body);
      const std::vector<Octets> parts = Split(whole, c.first_body, c.chunk);
      ASSERT_GT(parts.size(), 1u);
      GIOPFragmentAssembler assembler{GIOPLimits{}};
      GIOPAssembledMessage out;
      ErrorInfo err;
      // Each part but the last must be held and none may complete early; the last one is fed
      // separately below.
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        ASSERT_EQ(Feed(assembler, parts[i], out, err), Result::kHeld) << i << " " << err.GetStatus();
      }
      EXPECT_EQ(assembler.OpenCount(), 1u);
      ASSERT_EQ(Feed(assembler, parts.back(), out, err), Result::kComplete) << err.GetStatus();
      EXPECT_EQ(assembler.OpenCount(), 0u);
      // On completion the octets go over to the result, so nothing of the message may still count
      // against the assembler.
      EXPECT_EQ(assembler.HeldBytes(), 0u);
      ASSERT_TRUE(out.owned);
      // The comparison covers the header too: it passes only if the fragment bit is cleared again,
      // the size is that of the joined body, and the 12-octet headers and repeated ids of the
      // later parts are gone.
      EXPECT_EQ(Octets(out.data, out.data + out.length), whole);
      EXPECT_EQ(out.header.body_size, whole.size() - 12);
      EXPECT_FALSE(out.header.more_fragments);
      GIOPRequestView view;
      // Decoding shows that alignment survived the joining, since CDR pads values by their offset
      // in the whole message and not in a part.
      ASSERT_TRUE(GIOPMessageDecoder::DecodeRequest(out.header, out.data, out.length, view, err));
      EXPECT_EQ(view.request_id, 31u);
      EXPECT_EQ(view.BodyLength(), c.body);
    }
  }
}

TEST(GIOPReassembly, UnfragmentedMessagesPassThroughUncopied) {
  const Octets whole = BigRequest(kV12, kLittle, 1, 16);
  GIOPFragmentAssembler assembler{GIOPLimits{}};
  GIOPAssembledMessage out;
  ErrorInfo err;
  // Starts as true so that only a reading from Fired can let the test pass.
  bool fired = true;
  {
    // The first allocation inside this scope would fail and be recorded, so an unset flag shows
    // that the message passed through without one.
    AllocationFailure armed(0);
    EXPECT_EQ(Feed(assembler, whole, out, err), Result::kComplete);
    fired = armed.Fired();
  }
  EXPECT_FALSE(fired);
  // The result is the caller's own buffer and not a copy, so that buffer must stay alive as long
  // as the result is used.
  EXPECT_EQ(out.data, whole.data());
  EXPECT_FALSE(out.owned);
}

TEST(GIOPReassembly, InterleavedRequestsOfOneConnectionKeepApart) {
  const Octets a = BigRequest(kV12, kBig, 1, 300);
  const Octets b = BigRequest(kV12, kBig, 2, 100);
  const Octets ping = BigRequest(kV12, kBig, 3, 0);
  const auto pa = Split(a, 12, 64), pb = Split(b, 4, 16);
  GIOPFragmentAssembler assembler{GIOPLimits{}};
  GIOPAssembledMessage out;
  ErrorInfo err;
  std::vector<Octets> done;
  std::size_t i = 0, j = 0;
  while (i < pa.size() || j < pb.size()) {
    // Each round takes one part of either message while it has any. The elements of a braced list
    // are evaluated in order, so the indexes move once per round, and a message that has run out
    // gives a null that is skipped.
    for (const Octets* part : {i < pa.size() ? &pa[i++] : nullptr, j < pb.size() ? &pb[j++] : nullptr}) {
      if (part == nullptr) continue;
      const Result r = Feed(assembler, *part, out, err);
      ASSERT_NE(r, Result::kRefused) << err.GetStatus();
      // The next Feed writes to the same out, so a finished message is copied at once.
      if (r == Result::kComplete) done.emplace_back(out.data, out.data + out.length);
    }
    // A whole message in between is untouched by the open ones.
    ASSERT_EQ(Feed(assembler, ping, out, err), Result::kComplete);
    EXPECT_EQ(out.data, ping.data());
  }
  // The two messages have different lengths and part sizes, so the order in which they finish is
  // left open and both are looked up.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(std::find(done.begin(), done.end(), a), done.end());
  EXPECT_NE(std::find(done.begin(), done.end(), b), done.end());
}

TEST(GIOPReassembly, RefusesOrphanMismatchedAndDuplicateFragments) {
  const Octets whole12 = BigRequest(kV12, kBig, 5, 64);
  const Octets whole11 = BigRequest(kV11, kBig, 6, 64);
  const auto p12 = Split(whole12, 4, 16);
  const auto p11 = Split(whole11, 16, 16);
  GIOPMessageEncoder encoder;
  GIOPOutgoing out_msg;
  ErrorInfo e;
  const std::uint8_t data[8] = {};
  // Builds a Fragment with the more-fragments bit set and 8 octets of data. The outgoing message
  // is shared between calls, which works because Flatten returns a copy of the octets before the
  // next call reuses it.
  auto fragment = [&](CDR::Version v, CDR::ByteOrder o, std::uint32_t id) {
    EXPECT_TRUE(encoder.EncodeFragment(v, o, id, true, data, sizeof data, out_msg, e));
    return Flatten(out_msg);
  };
  struct Case {
    const char* what;
    std::vector<Octets> before;
    Octets part;
    // Tells whether the refusal also costs the message that was open.
    bool drops_open;
  };
  // Only a fragment that names the open message and contradicts it, here by its byte order, drops
  // that message. The others match nothing or repeat a first part, and the open message stays as
  // it was. A second open 1.1 message is refused because 1.1 fragments name no id, so there would
  // be no telling which message they continue.
  const Case cases[] = {
      {"1.2 fragment with no message", {}, fragment(kV12, kBig, 5), false},
      {"1.1 fragment with no message", {}, fragment(kV11, kBig, 0), false},
      {"1.2 fragment of another id", {p12[0]}, fragment(kV12, kBig, 6), false},
      {"1.2 fragment in the other byte order", {p12[0]}, fragment(kV12, kLittle, 5), true},
      {"1.1 fragment of a 1.2 message", {p12[0]}, fragment(kV11, kBig, 0), false},
      {"1.2 fragment too short for its id", {p12[0]}, Raw(kV12, kBig, 7, [](CDROutputStream& o) { o.WriteOctet(0); }, 2), false},
      {"a second first part of the same id", {p12[0]}, p12[0], false},
      {"a second open 1.1 message", {p11[0]}, p11[0], false},
      {"a 1.2 first part without its id", {}, Raw(kV12, kBig, 0, [](CDROutputStream& o) { o.WriteOctet(0); }, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GIOPFragmentAssembler assembler{GIOPLimits{}};
    GIOPAssembledMessage out;
    ErrorInfo err;
    for (const Octets& b : c.before) ASSERT_EQ(Feed(assembler, b, out, err), Result::kHeld);
    const std::size_t open = assembler.OpenCount();
    EXPECT_EQ(Feed(assembler, c.part, out, err), Result::kRefused);
    EXPECT_EQ(StatusOf(err), IOPStatus::kGIOPBadFragment);
    // With one message held before, a dropping case must go from 1 to 0 and the others must stay
    // at 1 or, with nothing held before, at 0.
    EXPECT_EQ(assembler.OpenCount(), c.drops_open ? open - 1 : open);
  }
}

TEST(GIOPReassembly, LimitsRefuseBeforeAnythingIsKept) {
  GIOPLimits limits;
  limits.max_open_fragmented = 2;
  limits.max_reassembled_size = 256;
  GIOPFragmentAssembler assembler{limits};
  GIOPAssembledMessage out;
  ErrorInfo err;
  const auto a = Split(BigRequest(kV12, kBig, 1, 64), 4, 8);
  const auto b = Split(BigRequest(kV12, kBig, 2, 64), 4, 8);
  const auto c = Split(BigRequest(kV12, kBig, 3, 64), 4, 8);
  ASSERT_EQ(Feed(assembler, a[0], out, err, limits), Result::kHeld);
  ASSERT_EQ(Feed(assembler, b[0], out, err, limits), Result::kHeld);
  // Two first parts are held now, which fills both slots. The figure is kept to show that the
  // refusal below changes nothing.
  const std::size_t held = assembler.HeldBytes();
  // A third open message is one too many: refused before a slot or buffer.
  bool fired = true;
  {
    AllocationFailure armed(0);
    EXPECT_EQ(Feed(assembler, c[0], out, err, limits), Result::kRefused);
    fired = armed.Fired();
  }
  EXPECT_FALSE(fired);
  EXPECT_EQ(StatusOf(err), IOPStatus::kGIOPTooManyFragmented);
  EXPECT_EQ(assembler.HeldBytes(), held);
  // The status of an expected refusal is cleared so that the next one checked cannot be a
  // leftover.
  err.Clear();

  // Fragments of `a` that would pass 256 octets drop it: 16 + 121 fit,
  // 16 + 2 * 121 do not.
  GIOPMessageEncoder encoder;
  GIOPOutgoing msg;
  const Octets chunk(121, 1);
  ASSERT_TRUE(encoder.EncodeFragment(kV12, kBig, 1, true, chunk.data(), chunk.size(), msg, err));
  // The same octets can be fed again and again, because a Fragment has no sequence number and each
  // copy reads as the next piece of message 1.
  const Octets more = Flatten(msg);
  ASSERT_EQ(Feed(assembler, more, out, err, limits), Result::kHeld);
  // The message would grow from 137 to 258 octets, over the limit of 256 even without what the
  // second message holds.
  EXPECT_EQ(Feed(assembler, more, out, err, limits), Result::kRefused);
  EXPECT_EQ(StatusOf(err), IOPStatus::kGIOPMessageTooLarge);
  EXPECT_EQ(assembler.OpenCount(), 1u);
  // What follows for the dropped message is an orphan.
  err.Clear();
  EXPECT_EQ(Feed(assembler, more, out, err, limits), Result::kRefused);
  EXPECT_EQ(StatusOf(err), IOPStatus::kGIOPBadFragment);
  // A first part bigger than the reassembly limit is refused at once.
  err.Clear();
  // The first part alone is 12 + 300 = 312 octets, so it is refused whatever else is open, and the
  // one message still open is left alone.
  const auto big = Split(BigRequest(kV12, kBig, 9, 400), 300, 8);
  EXPECT_EQ(Feed(assembler, big[0], out, err, limits), Result::kRefused);
  EXPECT_EQ(StatusOf(err), IOPStatus::kGIOPMessageTooLarge);
  EXPECT_EQ(assembler.OpenCount(), 1u);
}

// A peer that never sends the last fragment cannot make the connection
// hold more than the reassembly limit, however long it goes on.
TEST(GIOPReassembly, EndlessFragmentsStopAtTheLimit) {
  GIOPLimits limits;
  limits.max_reassembled_size = 64 * 1024;
  GIOPFragmentAssembler assembler{limits};
  GIOPAssembledMessage out;
  ErrorInfo err;
  ASSERT_EQ(Feed(assembler, Split(BigRequest(kV12, kLittle, 4, 8), 4, 8)[0], out, err, limits), Result::kHeld);
  GIOPMessageEncoder encoder;
  GIOPOutgoing msg;
  const Octets chunk(1000, 2);
  ASSERT_TRUE(encoder.EncodeFragment(kV12, kLittle, 4, true, chunk.data(), chunk.size(), msg, err));
  const Octets more = Flatten(msg);
  int accepted = 0;
  Result r = Result::kHeld;
  // The bound of 1000 rounds is far above what fits, so if the limit did not hold, the loop would
  // still end and the checks after it would fail.
  for (int i = 0; i < 1000 && r == Result::kHeld; ++i) {
    r = Feed(assembler, more, out, err, limits);
    if (r == Result::kHeld) ++accepted;
    // Checked after each step, the refused one included, so the limit may not be passed even for a
    // moment between fragments.
    EXPECT_LE(assembler.HeldBytes(), limits.max_reassembled_size);
  }
  EXPECT_EQ(r, Result::kRefused);
  EXPECT_EQ(StatusOf(err), IOPStatus::kGIOPMessageTooLarge);
  EXPECT_EQ(accepted, 65);  // 16 + 4 + 65 * 1000 octets fit; one more does not
  EXPECT_EQ(assembler.HeldBytes(), 0u);
}

// The limit is the connection's: open messages share it, so many of them
// cannot each grow to the limit.
TEST(GIOPReassembly, OpenMessagesShareOneBudget) {
  GIOPLimits limits;
  limits.max_reassembled_size = 4096;
  limits.max_open_fragmented = 8;
  GIOPFragmentAssembler assembler{limits};
  GIOPAssembledMessage out;
  ErrorInfo err;
  GIOPMessageEncoder encoder;
  const Octets chunk(600, 3);
  // Each message brings 16 octets and then 600 more. Counting those alone, six make 3696; the
  // seventh opens at 3712 and would reach 4312, over 4096, though no single message comes near the
  // limit.
  std::size_t refused = 0;
  for (std::uint32_t id = 1; id <= 8; ++id) {
    ASSERT_EQ(Feed(assembler, Split(BigRequest(kV12, kBig, id, 8), 4, 8)[0], out, err, limits), Result::kHeld);
    GIOPOutgoing msg;
    ASSERT_TRUE(encoder.EncodeFragment(kV12, kBig, id, true, chunk.data(), chunk.size(), msg, err));
    if (Feed(assembler, Flatten(msg), out, err, limits) == Result::kRefused) {
      EXPECT_EQ(StatusOf(err), IOPStatus::kGIOPMessageTooLarge);
      err.Clear();
      ++refused;
    }
    EXPECT_LE(assembler.HeldBytes(), limits.max_reassembled_size);
  }
  EXPECT_GT(refused, 0u);
  // A refused fragment drops its own message and no other, so the open count falls by one for each
  // refusal.
  EXPECT_EQ(assembler.OpenCount(), 8u - refused);
  // Finishing a message gives its octets back to the budget.
  const std::size_t held = assembler.HeldBytes();
  GIOPOutgoing last;
  // Message 1 was fed while the budget was still empty, so it is open, and 8 closing octets are
  // enough to finish it.
  ASSERT_TRUE(encoder.EncodeFragment(kV12, kBig, 1, false, chunk.data(), 8, last, err));
  ASSERT_EQ(Feed(assembler, Flatten(last), out, err, limits), Result::kComplete);
  EXPECT_LT(assembler.HeldBytes(), held);
}

TEST(GIOPReassembly, CancelAndClearDropOpenMessages) {
  GIOPFragmentAssembler assembler{GIOPLimits{}};
  GIOPAssembledMessage out;
  ErrorInfo err;
  const auto a = Split(BigRequest(kV12, kBig, 10, 64), 4, 8);
  const auto b = Split(BigRequest(kV11, kBig, 11, 64), 20, 8);  // 1.1 id within the first part
  ASSERT_EQ(Feed(assembler, a[0], out, err), Result::kHeld);
  ASSERT_EQ(Feed(assembler, b[0], out, err), Result::kHeld);
  // An id that no open message has is reported as false and drops nothing.
  EXPECT_FALSE(assembler.Cancel(12));
  EXPECT_TRUE(assembler.Cancel(11));
  EXPECT_EQ(assembler.OpenCount(), 1u);
  // The cancelled message is forgotten, so its next fragment has nothing to continue, while the
  // 1.2 message beside it goes on.
  EXPECT_EQ(Feed(assembler, b[1], out, err), Result::kRefused);
  err.Clear();
  EXPECT_EQ(Feed(assembler, a[1], out, err), Result::kHeld);
  assembler.Clear();
  EXPECT_EQ(assembler.OpenCount(), 0u);
  EXPECT_EQ(assembler.HeldBytes(), 0u);
}

TEST(GIOPReassembly, OutOfMemoryDropsTheMessageAndSaysSo) {
  // The parts are built before the runs, so the failing allocations fall on the assembler's work
  // and not on the test's own messages.
  const auto parts = Split(BigRequest(kV12, kBig, 8, 200), 4, 50);
  const long runs = ForEachAllocationFailure(
      [&]() -> std::uint32_t {
        GIOPFragmentAssembler assembler{GIOPLimits{}};
        GIOPAssembledMessage out;
        for (const Octets& part : parts) {
          ErrorInfo err;
          if (Feed(assembler, part, out, err) == Result::kRefused) {
            // A refusal must leave nothing open; if something stays, the run returns 1 in place of
            // the status.
            if (assembler.OpenCount() != 0) return 1;
            return err.GetStatus();
          }
        }
        return 0;
      },
      [](long skip, std::uint32_t status) { EXPECT_EQ(status, IOPStatus::kNoMemory) << skip; });
  // Without this the test would pass even if no allocation had ever been made to fail.
  EXPECT_GT(runs, 0);
}

}  // namespace
