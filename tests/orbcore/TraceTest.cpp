/*
 * Checks what the state trace prints, when it stays silent and how it escapes text. An object
 * prints its own lines and then calls its base class one level deeper, so the output is a nested
 * listing. Printing needs the level, the object's switch and the global switch to allow it, plus a
 * stream. The fixture captures the stream, and a test reads the lines back to compare them whole.
 * The last test sends names with line breaks through a key, an IOR, an object reference and a
 * request, to see that each stays on its line.
 */
#include <gtest/gtest.h>

#include "support/TraceCapture.h"

#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/ref/TesseraObjKey.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/ServerRequestImpl.h"

namespace {

// The smallest traceable object: four lines in all, two of its own and two from IOPRoot.
class Traced : public IOPRoot {
 public:
  void TraceState(unsigned long indent) override {
    if (!IsTraceOn()) return;
    TraceBlock block;
    IOPTrace::Line(indent, "Traced:");
    IOPTrace::Line(indent + 1, "value = ", 42u);
    // The base part goes one level below the heading, beside the value line, and indents its own
    // fields once more.
    IOPRoot::TraceState(indent + 1);
  }

 protected:
  // Protected, so outside code cannot delete the object; the tests hold it through IOPRef, which
  // drops the reference.
  ~Traced() override = default;
};

// Points the trace at a string stream for one test and restores it after.
class TraceFixture : public ::testing::Test {
 protected:
  // The switch is static and outlasts a test; the last case of EachSwitchAloneSilencesTheTrace
  // leaves it off, which would silence the tests after it.
  void TearDown() override { IOPTrace::SetEnabled(true); }
  TraceCapture m_trace;
};

TEST_F(TraceFixture, PrintsIndentedLinesWhenAllSwitchesAreOn) {
  IOPRef<Traced> obj(new Traced);
  obj->TraceState(1);
  // Starting at indent 1 puts two blanks before the heading. The single reference is the one held
  // by obj.
  EXPECT_EQ(m_trace.TakeLines(), (std::vector<std::string>{
                                    "  Traced:",
                                    "    value = 42",
                                    "    IOPRoot:",
                                    "      references = 1",
                                }));
}

TEST_F(TraceFixture, EachSwitchAloneSilencesTheTrace) {
  IOPRef<Traced> obj(new Traced);
  struct Case {
    const char* name;
    int level;
    bool object;
    bool instrument;
  };
  // Each row turns off exactly one of the three conditions and leaves the other two on, so the
  // silence can only come from that one.
  constexpr Case kCases[] = {
      {"level below the tables", TraceLevel::kTables - 1, true, true},
      {"object switch off", TraceLevel::kTables, false, true},
      {"instrument switch off", TraceLevel::kTables, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three settings are written in each pass, so nothing carries over from the row before.
    IOPTrace::SetLevel(c.level);
    obj->SetTraceEnabled(c.object);
    IOPTrace::SetEnabled(c.instrument);
    obj->TraceState(0);
    EXPECT_EQ(m_trace.Text(), "");
  }
}

// Errors print from level 1 (the default), the state trace from 25; the
// level is clamped to 0..100.
TEST_F(TraceFixture, LevelsGateErrorsAndTheStateTrace) {
  IOPRef<Traced> obj(new Traced);
  struct Case {
    int set;
    int level;
    bool error;
    bool state;
  };
  // Covers both sides of each threshold and both clamps: -5 becomes kOff and 1000 becomes kMax.
  constexpr Case kCases[] = {
      {-5, TraceLevel::kOff, false, false},
      {TraceLevel::kOff, TraceLevel::kOff, false, false},
      {TraceLevel::kErrors, TraceLevel::kErrors, true, false},
      {TraceLevel::kTables - 1, TraceLevel::kTables - 1, true, false},
      {TraceLevel::kTables, TraceLevel::kTables, true, true},
      {1000, TraceLevel::kMax, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.set);
    IOPTrace::SetLevel(c.set);
    EXPECT_EQ(IOPTrace::GetLevel(), c.level);
    IOPTrace::Error("boom");
    obj->TraceState(0);
    const std::vector<std::string> lines = m_trace.TakeLines();
    // The error is printed before the state, so it must be the first line; the empty check has to
    // come first because front() on an empty vector is undefined.
    EXPECT_EQ(!lines.empty() && lines.front() == "error: boom", c.error);
    EXPECT_EQ(obj->IsTraceOn(), c.state);
    // One line for the error and four for the object: at kTables that makes 5, at kErrors 1, at
    // kOff 0.
    EXPECT_EQ(lines.size(), (c.error ? 1u : 0u) + (c.state ? 4u : 0u));
  }
}

TEST_F(TraceFixture, NoStreamMeansNotEnabled) {
  EXPECT_EQ(IOPTrace::LockedIsTraceEnabled(), 1);
  // Kept so that the capture's stream can be put back once the null stream has been tried.
  std::ostream* captured = IOPTrace::GetTraceStream();
  IOPTrace::SetTraceStream(nullptr);
  EXPECT_EQ(IOPTrace::LockedIsTraceEnabled(), 0);
  IOPTrace::SetTraceStream(captured);
}

TEST(TraceIndent, TwoBlanksPerLevelCappedAtTheDeepest) {
  EXPECT_STREQ(IOPTrace::Indent(0), "");
  EXPECT_STREQ(IOPTrace::Indent(3), "      ");
  // Level 1000 would be 2000 blanks uncapped. Only equal lengths are checked, so the cap may lie
  // at 64 or below.
  EXPECT_EQ(std::string(IOPTrace::Indent(1000)).size(), std::string(IOPTrace::Indent(64)).size());
}

TEST(TraceClassId, SameNameSameIdNullGivesMinusOne) {
  IOPTrace* names = IOPTrace::GetInstrument(0);
  const int a = IOPTrace::GetClassId(names, "TraceClassIdA");
  const int b = IOPTrace::GetClassId(names, "TraceClassIdB");
  EXPECT_NE(a, b);
  // Asked again after another name was added, so the id must be found by name and not just be the
  // latest one given out.
  EXPECT_EQ(IOPTrace::GetClassId(names, "TraceClassIdA"), a);
  EXPECT_EQ(IOPTrace::GetClassId(nullptr, "x"), -1);
  EXPECT_EQ(IOPTrace::GetClassId(names, nullptr), -1);
}

TEST(TraceTextTest, EscapesWhatCouldBreakALineOrPassForAnEscape) {
  struct Case {
    // A view with its own length, because one text holds a zero octet that would end a C string
    // early.
    std::string_view text;
    const char* printed;
  };
  // Octets outside printable ASCII come out one by one as two hex digits, so the two octets of an
  // accented letter give two escapes. A backslash followed by a line break prints as three
  // backslashes and an n.
  static constexpr Case kCases[] = {
      {"IDL:Echo/Plain:1.0 with _POA ~!", "IDL:Echo/Plain:1.0 with _POA ~!"},
      // A backslash is doubled: a peer's backslash followed by "n" prints
      // as \\n, never as the \n of a line break.
      {"\\_POA\\A", "\\\\_POA\\\\A"},
      {"literal \\n, not a break", "literal \\\\n, not a break"},
      {"\\\n", "\\\\\\n"},
      {"", ""},
      {"a\nforged line", "a\\nforged line"},
      {"\r\t\x1b[2J", "\\r\\t\\x1b[2J"},
      {"\x7f\x01\x1f", "\\x7f\\x01\\x1f"},
      {"caf\xc3\xa9 \xff", "caf\\xc3\\xa9 \\xff"},
      {{"in\0ner", 6}, "in\\x00ner"},
  };
  for (const Case& c : kCases) {
    std::ostringstream out;
    out << TraceText(c.text.data(), c.text.size());
    EXPECT_EQ(out.str(), c.printed);
    // The constructor without a length stops at the first zero octet and would print just the
    // start of such a text, so that case is left out here.
    if (c.text.find('\0') == std::string_view::npos) {
      std::ostringstream terminated;
      // The temporary string lives until the end of this statement, so the pointer stays valid
      // while it is printed.
      terminated << TraceText(std::string(c.text).c_str());
      EXPECT_EQ(terminated.str(), c.printed);
    }
  }
  std::ostringstream null_text;
  // Null prints nothing, even when a length of 3 is claimed for it.
  null_text << TraceText(nullptr) << TraceText(nullptr, 3);
  EXPECT_EQ(null_text.str(), "");
}

// What a peer sent (type id, host, key ids, operation name) is printed
// escaped: its line breaks cannot start lines of their own.
TEST_F(TraceFixture, PeerTextCannotForgeLines) {
  ErrorInfo err;
  IOPRef<TesseraObjKey> key(new TesseraObjKey());
  key->SetKeyType(6);
  ASSERT_TRUE(key->SetOAId("\\A\nforged oa id"));
  ASSERT_TRUE(key->SetInterfaceId("IDL:I:1.0\nforged interface"));
  IOPRef<OID> oid(new OID("id", 2, 1));
  key->SetOID(oid.get());
  // Must follow the setters and precede the profile, which is given the encoded octets as its key.
  key->Encode(err);
  IOPRef<IOR> ior(new IOR());
  ASSERT_TRUE(ior->SetTypeId("IDL:T:1.0\r\nforged type"));
  ior->AddIIOPProfile("host\nforged host", 5000, key->GetEncapsulation()->Data(),
                      key->GetEncapsulation()->Length(), err);
  IOPRef<ObjRef> ref(ObjRef::FromIOR(nullptr, ior.get(), err));
  // The same err went through the encoding, the profile and the reference, so one check covers all
  // three steps.
  ASSERT_FALSE(err.IsSet()) << err.GetStatus();
  // Drops whatever the set-up printed, so that the comparison sees the state trace alone.
  m_trace.TakeLines();
  ref->TraceState(0);
  const std::vector<std::string> lines = m_trace.TakeLines();
  // The IOR shows two references, the test's and the ObjRef's. The key shows one although the test
  // still holds its own, so the ObjRef has a separate key object. The octet counts are taken from
  // the encoded key rather than fixed here.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ObjRef:",
                       "  name = IDL:T:1.0\\r\\nforged type impl ",
                       "  TesseraObjKey:",
                       "    value = format 8 type 6 oa id \\\\A\\nforged oa id",
                       "    misc = object id 2 octets, app id 0 octets, interface "
                       "IDL:I:1.0\\nforged interface",
                       "    ObjKey:",
                       "      value = " + std::to_string(key->GetEncapsulation()->Length()) +
                           " octets",
                       "      IOPRoot:",
                       "        references = 1",
                       "  IOR:",
                       "    value = IDL:T:1.0\\r\\nforged type, 1 profiles",
                       "    misc = iiop 1.2 host\\nforged host:5000, key " +
                           std::to_string(key->GetEncapsulation()->Length()) + " octets",
                       "    IOPRoot:",
                       "      references = 2",
                       "  IOPRoot:",
                       "    references = 1",
                   }));

  IOPRef<InProcessChannel> channel(new InProcessChannel);
  ServerRequestImpl::Header header;
  header.operation = "op\nforged operation";
  ServerRequestImpl* request = channel->CreateRequest(header, err);
  ASSERT_NE(request, nullptr);
  request->TraceState(0);
  const std::vector<std::string> request_lines = m_trace.TakeLines();
  // Fatal, because the next check indexes the second line.
  ASSERT_GE(request_lines.size(), 2u);
  // Finding the text at position 0 with rfind is a starts-with test; the id that follows is left
  // open.
  EXPECT_EQ(request_lines[1].rfind("  name = op\\nforged operation, id ", 0), 0u)
      << request_lines[1];
  for (const std::string& line : request_lines) EXPECT_NE(line.rfind("forged", 0), 0u) << line;
  // The request came as a plain pointer, not in an IOPRef, so its reference has to be given back
  // by hand.
  request->Release();  // answers itself
}

}  // namespace
