#include <gtest/gtest.h>

#include "support/TraceCapture.h"

#include <sstream>
#include <string>
#include <vector>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPTrace.h"

namespace {

class Traced : public IOPRoot {
 public:
  void TraceState(unsigned long indent) override {
    if (!IsTraceOn()) return;
    TraceBlock block;
    IOPTrace::Line(indent, "Traced:");
    IOPTrace::Line(indent + 1, "value = ", 42u);
    IOPRoot::TraceState(indent + 1);
  }

 protected:
  ~Traced() override = default;
};

// Points the trace at a string stream for one test and restores it after.
class TraceFixture : public ::testing::Test {
 protected:
  void TearDown() override { IOPTrace::SetEnabled(true); }
  TraceCapture m_trace;
};

TEST_F(TraceFixture, PrintsIndentedLinesWhenAllSwitchesAreOn) {
  IOPRef<Traced> obj(new Traced);
  obj->TraceState(1);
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
    unsigned char process;
    bool object;
    bool instrument;
  };
  constexpr Case kCases[] = {
      {"process switch off", 0, true, true},
      {"object switch off", 1, false, true},
      {"instrument switch off", 1, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IOPRoot::TraceEnabled = c.process;
    obj->SetTraceEnabled(c.object);
    IOPTrace::SetEnabled(c.instrument);
    obj->TraceState(0);
    EXPECT_EQ(m_trace.Text(), "");
  }
}

TEST_F(TraceFixture, NoStreamMeansNotEnabled) {
  EXPECT_EQ(IOPTrace::LockedIsTraceEnabled(), 1);
  std::ostream* captured = IOPTrace::GetTraceStream();
  IOPTrace::SetTraceStream(nullptr);
  EXPECT_EQ(IOPTrace::LockedIsTraceEnabled(), 0);
  IOPTrace::SetTraceStream(captured);
}

TEST(TraceIndent, TwoBlanksPerLevelCappedAtTheDeepest) {
  EXPECT_STREQ(IOPTrace::Indent(0), "");
  EXPECT_STREQ(IOPTrace::Indent(3), "      ");
  EXPECT_EQ(std::string(IOPTrace::Indent(1000)).size(), std::string(IOPTrace::Indent(64)).size());
}

TEST(TraceClassId, SameNameSameIdNullGivesMinusOne) {
  IOPTrace* names = IOPTrace::GetInstrument(0);
  const int a = IOPTrace::GetClassId(names, "TraceClassIdA");
  const int b = IOPTrace::GetClassId(names, "TraceClassIdB");
  EXPECT_NE(a, b);
  EXPECT_EQ(IOPTrace::GetClassId(names, "TraceClassIdA"), a);
  EXPECT_EQ(IOPTrace::GetClassId(nullptr, "x"), -1);
  EXPECT_EQ(IOPTrace::GetClassId(names, nullptr), -1);
}

}  // namespace
