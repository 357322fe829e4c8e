// The GIOP fuzz target's seed corpus and harness in the ordinary suite:
// the generated seeds are in the corpus as the encoder writes them today,
// and every corpus file (seeds, omniORB captures, findings) runs through
// the fuzz harness cleanly. CORBEL_WRITE_GIOP_CORPUS=<dir> rewrites the
// generated seeds into <dir>.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fuzz/GIOPFuzzHarness.h"
#include "orbcore/ref/IOR.h"
#include "support/GIOPTestMessages.h"

namespace {

using namespace giop_test;
namespace fs = std::filesystem;

const fs::path kCorpus = CORBEL_GIOP_CORPUS_DIR;
// The key holds zero octets, so it is passed with sizeof kKey; a C string length would stop after
// the first three.
const std::uint8_t kKey[] = {0x14, 0x01, 0x0F, 0x00, 'N', 'U', 'P', 0, 0, 0, 0x13, 0, 0, 0, 0, 0};

// Builds the corpus file name: "ping" in 1.2 and little endian gives "gen-ping-12-le". The "gen-"
// prefix is also what makes the harness test below insist that a file decodes.
std::string Name(const char* what, CDR::Version v, CDR::ByteOrder o) {
  return std::string("gen-") + what + "-1" + std::to_string(v.minor) + (o == kBig ? "-be" : "-le");
}

Octets Cat(const std::vector<Octets>& parts) {
  Octets all;
  for (const Octets& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Returns file name to octets. The inputs are fixed because the first test compares the result
// with the corpus octet for octet. One request object is changed step by step, so each seed
// depends on the assignments above it.
std::map<std::string, Octets> GeneratedSeeds() {
  std::map<std::string, Octets> seeds;
  IOPRef<IOR> ior(new IOR());
  ErrorInfo err;
  EXPECT_TRUE(ior->SetTypeId("IDL:Echo:1.0"));
  ior->AddIIOPProfile("127.0.0.1", 2809, kKey, sizeof kKey, err);
  const GIOPCodeSets code_sets{true, IOR::kCodeSetISO8859_1, IOR::kCodeSetUTF16};
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  for (CDR::Version v : {kV10, kV11, kV12}) {
    for (CDR::ByteOrder o : {kBig, kLittle}) {
      GIOPRequest r = KeyedRequest(v, o, 2, kKey, sizeof kKey, "_non_existent");
      // Encoded before the code sets and the body are set, so this seed has neither.
      const Octets ping = Request(r);
      seeds[Name("ping", v, o)] = ping;
      CDROutputStream body(o, v, 0);
      r.operation = "echo_string";
      r.code_sets = &code_sets;
      // The body is written before the message exists, so the stream must know at which offset it
      // will start. Operation and code sets have to be set first, since the offset is computed
      // from the request. The string takes 4 + 13 = 17 octets: starting on a multiple of 8, the
      // eight-octet number is padded to 24 and the body ends at 32; starting 4 past one, it needs
      // 3 octets of padding and ends at 28.
      body.Reset(o, GIOPMessageEncoder::RequestBodyAlignmentOffset(r));
      body.WriteString("Hello, world");
      body.WriteULongLong(0x0102030405060708ull);
      r.body = body.Data();
      r.body_length = body.Size();
      const Octets echo = Request(r);
      seeds[Name("echo", v, o)] = echo;
      r.response_flags = GIOP::kResponseNone;
      seeds[Name("oneway", v, o)] = Request(r);
      r.response_flags = GIOP::kResponseSyncWithTarget;
      // Only GIOP 1.2 can address a target by profile or reference; 1.0 and 1.1 carry the bare
      // object key. The disposition goes back to kKeyAddr because the locate request below is
      // encoded from the same r.
      if (GIOP::IsVersion12(v)) {
        r.target = ior.get();
        r.disposition = GIOP::AddressingDisposition::kProfileAddr;
        seeds[Name("profile-addr", v, o)] = Request(r);
        r.disposition = GIOP::AddressingDisposition::kReferenceAddr;
        seeds[Name("reference-addr", v, o)] = Request(r);
        r.disposition = GIOP::AddressingDisposition::kKeyAddr;
      }
      EXPECT_TRUE(encoder.EncodeLocateRequest(r, out, err));
      // Every message goes through the same out, so each is flattened into its own Octets before
      // the next Encode call.
      const Octets locate = Flatten(out);
      seeds[Name("locate-request", v, o)] = locate;
      EXPECT_TRUE(encoder.EncodeCancelRequest(v, o, 2, out, err));
      const Octets cancel = Flatten(out);
      EXPECT_TRUE(encoder.EncodeCloseConnection(v, o, out, err));
      const Octets close = Flatten(out);
      EXPECT_TRUE(encoder.EncodeMessageError(v, o, out, err));
      seeds[Name("message-error", v, o)] = Flatten(out);
      // The cancel and close messages get no seed of their own and are covered here only. Close
      // comes last, as it ends a connection.
      seeds[Name("stream", v, o)] = Cat({ping, echo, locate, cancel, close});

      GIOPReply reply;
      reply.request_id = 2;
      reply.version = v;
      reply.order = o;
      reply.body = body.Data();
      reply.body_length = body.Size();
      reply.repository_id = CORBA::OBJECT_NOT_EXIST::kRepositoryId;
      reply.minor = 97090;
      reply.forward = ior.get();
      // The fields for all three outcomes are filled in above; only the status changes from one
      // seed to the next.
      for (auto [status, what] : {std::pair{GIOP::ReplyStatus::kNoException, "reply"},
                                  std::pair{GIOP::ReplyStatus::kSystemException, "reply-system"},
                                  std::pair{GIOP::ReplyStatus::kLocationForward, "reply-forward"}}) {
        reply.status = status;
        EXPECT_TRUE(encoder.EncodeReply(reply, out, err));
        seeds[Name(what, v, o)] = Flatten(out);
      }
      GIOPLocateReply lr;
      lr.request_id = 2;
      lr.version = v;
      lr.order = o;
      lr.forward = ior.get();
      lr.status = GIOP::LocateStatus::kObjectForward;
      EXPECT_TRUE(encoder.EncodeLocateReply(lr, out, err));
      seeds[Name("locate-reply", v, o)] = Flatten(out);

      if (v.minor >= 1) {
        // The echo request in a first part and Fragment messages.
        std::vector<Octets> parts;
        const std::size_t first_body = 16;
        // The 12 octets are the GIOP header, so the first part is 28 octets long. Its copied
        // header still describes the whole message and is overwritten in place with the shorter
        // size and the fragment flag.
        Octets first(echo.begin(), echo.begin() + 12 + first_body);
        GIOPHeader h = Header(echo);
        h.more_fragments = true;
        h.body_size = first_body;
        h.Write(first.data());
        parts.push_back(first);
        // Pieces of up to 24 octets follow. An echo of 100 octets would be cut at 28, 52 and 76;
        // at 76 the sum reaches 100, so the flag for more fragments is false on that last piece
        // alone.
        for (std::size_t at = 12 + first_body; at < echo.size(); at += 24) {
          const std::size_t n = std::min<std::size_t>(24, echo.size() - at);
          EXPECT_TRUE(encoder.EncodeFragment(v, o, 2, at + n < echo.size(), echo.data() + at, n, out, err));
          parts.push_back(Flatten(out));
        }
        seeds[Name("fragmented", v, o)] = Cat(parts);
      }
    }
  }
  EXPECT_FALSE(err.IsSet());
  return seeds;
}

// A file that can't be opened reads as empty, which is why the first test asserts that it exists.
Octets ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Octets(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GIOPFuzzCorpus, HoldsTheGeneratedSeedsAsTheEncoderWritesThem) {
  const auto seeds = GeneratedSeeds();
  if (const char* dir = std::getenv("CORBEL_WRITE_GIOP_CORPUS")) {
    for (const auto& [name, bytes] : seeds) {
      // The temporary stream closes at the end of the statement, so the comparison below already
      // sees the new octets if <dir> is the corpus itself. The directory has to exist, because
      // ofstream does not create it.
      std::ofstream(fs::path(dir) / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(kCorpus / name));
    EXPECT_EQ(ReadFile(kCorpus / name), bytes);
  }
}

// Every seed is a stream of whole messages that all decode; captures and
// findings only have to run clean (the harness traps on a broken rule).
TEST(GIOPFuzzCorpus, EveryFileRunsCleanThroughTheHarness) {
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Octets bytes = ReadFile(entry.path());
    const giop_fuzz::Counts counts = giop_fuzz::RunStream(bytes.data(), bytes.size());
    ++files;
    if (name.rfind("gen-", 0) == 0 || name.rfind("omni-", 0) == 0) {
      // Without this an empty file would pass, having nothing to refuse.
      EXPECT_GT(counts.decoded, 0u);
      EXPECT_EQ(counts.refused, 0u);
    }
  }
  // Guards against a wrong or nearly empty directory. The generated seeds alone are 68: for each
  // of the two byte orders 10 in GIOP 1.0, 11 in 1.1 and 13 in 1.2.
  EXPECT_GT(files, 50u);
}

}  // namespace
