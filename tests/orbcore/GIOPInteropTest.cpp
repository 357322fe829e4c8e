// Requests a real omniORB client sent (Debian's nameclt against a loopback
// listener; scripts/capture-omniorb-giop.py wrote them into the fuzz
// corpus) decode here field by field in GIOP 1.0, 1.1 and 1.2, padding
// octets that are not zero included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/giop/GIOPLimits.h"
#include "orbcore/giop/GIOPMessageDecoder.h"
#include "support/GIOPTestMessages.h"

namespace {

using namespace giop_test;
namespace fs = std::filesystem;

// The messages of one captured connection, each decoded.
std::vector<GIOPMessageView> DecodeCapture(const std::string& name, Octets& storage) {
  std::ifstream in(fs::path(CORBEL_GIOP_CORPUS_DIR) / name, std::ios::binary);
  // The whole file is loaded before the first decode and not changed afterwards, so pointers that
  // the views keep into it stay valid for as long as the caller keeps storage.
  storage.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::vector<GIOPMessageView> views;
  std::size_t at = 0;
  while (at < storage.size()) {
    GIOPHeader header;
    ErrorInfo err;
    // Without a header the start of the next message is unknown, so the walk ends here. A message
    // that fails to decode is only recorded, and its view is still pushed, which keeps the indices
    // in step with the messages.
    if (!GIOPHeader::Parse(storage.data() + at, storage.size() - at, GIOPLimits{}, header, err)) {
      ADD_FAILURE() << name << " at " << at << ": " << err.GetStatus();
      break;
    }
    GIOPMessageView view;
    EXPECT_TRUE(GIOPMessageDecoder::Decode(header, storage.data() + at, header.MessageSize(), view, err))
        << name << " at " << at << ": " << err.GetStatus();
    views.push_back(view);
    // MessageSize() counts the header too: a message at 0 with a body of 100 octets puts the next
    // one at 112.
    at += header.MessageSize();
  }
  return views;
}

// Object keys are counted octets without a terminator, so the copy goes by length.
std::string Key(const GIOPRequestView& r) {
  return std::string(reinterpret_cast<const char*>(r.target.object_key.data), r.target.object_key.length);
}

TEST(GIOPInterop, OmniORBRequestsDecodeInEveryVersion) {
  struct Case {
    const char* capture;
    const char* operation;
  };
  // File names use hyphens where the operation has underscores: the last case in 1.2 reads
  // "omni-nameclt-bind-new-context-12".
  const Case cases[] = {{"list", "list"}, {"resolve", "resolve"}, {"bind-new-context", "bind_new_context"}};
  for (int minor = 0; minor <= 2; ++minor) {
    for (const Case& c : cases) {
      const std::string name = std::string("omni-nameclt-") + c.capture + "-1" + std::to_string(minor);
      SCOPED_TRACE(name);
      // Declared out here so that it outlives the views used below.
      Octets storage;
      const auto views = DecodeCapture(name, storage);
      // Fatal, because views[0] and views[1] are read next.
      ASSERT_GE(views.size(), 2u);
      // First the client's _is_a on the bootstrap key, then its call.
      const GIOPRequestView& is_a = views[0].request;
      ASSERT_EQ(views[0].header.type, GIOP::MessageType::kRequest);
      EXPECT_EQ(views[0].header.version.minor, minor);
      EXPECT_EQ(views[0].header.order, kLittle);
      EXPECT_STREQ(is_a.operation, "_is_a");
      EXPECT_TRUE(is_a.response_expected);
      EXPECT_EQ(Key(is_a), "NameService");
      CDRInputStream body = is_a.BodyStream();
      const char* type_id = nullptr;
      std::uint32_t length = 0;
      ASSERT_TRUE(body.ReadStringView(type_id, length));
      // Comparing as a C string works because a CDR string carries its terminating NUL on the
      // wire.
      EXPECT_STREQ(type_id, "IDL:omg.org/CosNaming/NamingContext:1.0");

      const GIOPRequestView& call = views[1].request;
      ASSERT_EQ(views[1].header.type, GIOP::MessageType::kRequest);
      EXPECT_STREQ(call.operation, c.operation);
      EXPECT_EQ(Key(call), "NameService");
      // Both calls share a connection, where the request id is what ties a reply to its request.
      EXPECT_NE(call.request_id, is_a.request_id);
      if (minor == 2) {
        // GIOP 1.2 aligns a request body to 8 octets; in 1.0 and 1.1 it follows the header without
        // that padding, so nothing is checked there.
        EXPECT_EQ(call.body_offset % 8, 0u);
      }
      if (std::string(c.operation) == "bind_new_context") {
        // Name: sequence<NameComponent{string id; string kind}>, "a.kind/b".
        CDRInputStream in = call.BodyStream();
        std::uint32_t count = 0;
        const char* id = nullptr;
        const char* kind = nullptr;
        std::uint32_t n = 0;
        ASSERT_TRUE(in.ReadULong(count));
        ASSERT_EQ(count, 2u);
        // The members lie in declaration order, and && reads id before kind. The lengths in n are
        // not needed.
        ASSERT_TRUE(in.ReadStringView(id, n) && in.ReadStringView(kind, n));
        EXPECT_STREQ(id, "a");
        EXPECT_STREQ(kind, "kind");
        ASSERT_TRUE(in.ReadStringView(id, n) && in.ReadStringView(kind, n));
        EXPECT_STREQ(id, "b");
        // "b" has no kind, which is still sent as a string: length 1 and a lone NUL.
        EXPECT_STREQ(kind, "");
      }
      // A 1.2 client says goodbye with CloseConnection.
      if (minor == 2) {
        // Exactly three, so nothing else was sent after the call. Before 1.2 only the server side
        // may send CloseConnection, so those captures are not held to this.
        ASSERT_EQ(views.size(), 3u);
        EXPECT_EQ(views[2].header.type, GIOP::MessageType::kCloseConnection);
      }
    }
  }
}

}  // namespace
