// The ORB: ORB_init's option handling, one ORB per id, bootstrapping the POA
// library through its entry point, the Current registry and thread-exit
// notices, the endpoint registry and protocol answers, and run /
// perform_work / shutdown / destroy over a fake adapter manager.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/ThreadExitNotifier.h"
#include "orbcore/corba/BidirectionalPolicyImpl.h"
#include "orbcore/corba/CORBA.h"
#include "orbcore/corba/CorbelMinorCodes.h"
#include "orbcore/corba/KAJServantBase.h"
#include "orbcore/event/Event.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/orb/CORBAORB.h"
#include "orbcore/orb/CurrentHolder.h"
#include "orbcore/orb/EndpointRegistry.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "orbcore/orb/KAJCurrentImpl.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/orb/ORBOptions.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "support/TraceCapture.h"

namespace {

using namespace std::chrono_literals;

// An argv the ORB may rewrite, with the strings kept alive.
class Args {
 public:
  // The strings are copied first and their buffers' addresses taken afterwards, so m_strings must
  // not change once m_argv is filled. The array ends in a null pointer that argc leaves out, as in
  // main: {"prog", "x"} gives argc 2 and three pointers.
  Args(std::initializer_list<const char*> args) : m_strings(args.begin(), args.end()) {
    for (auto& s : m_strings) m_argv.push_back(s.data());
    m_argv.push_back(nullptr);
    argc = static_cast<int>(m_strings.size());
  }
  char** argv() { return m_argv.data(); }
  // Reads through m_argv up to the current argc, not through m_strings, so it shows what the
  // parser left behind. m_strings still holds every original argument.
  std::vector<std::string> Left() const {
    return std::vector<std::string>(m_argv.begin(), m_argv.begin() + argc);
  }
  // Public and not const because ORB_init and Parse take it by reference and lower it as they
  // consume options.
  int argc;

 private:
  std::vector<std::string> m_strings;
  std::vector<char*> m_argv;
};

// The cast is unchecked: it holds only for a non-null pointer that really is an ORBImpl, which is
// what ORB_init hands out in these tests.
ORBImpl* Impl(CORBA::ORB_ptr orb) { return static_cast<ORBImpl*>(orb); }

// The argument array lives only for this call, so a test that wants to see the rewritten argv must
// build its own Args and call ORB_init directly. The caller owns the returned reference and here
// puts it in an ORB_var.
CORBA::ORB_ptr MakeORB(std::initializer_list<const char*> args) {
  Args a(args);
  return CORBA::ORB_init(a.argc, a.argv(), "");
}

// The environment variable wins; without it the directory of the running test binary is used,
// found through /proc/self/exe.
std::string SupportDir() {
  if (const char* dir = std::getenv("CORBEL_TEST_SUPPORT_DIR")) return dir;
  char exe[PATH_MAX] = {};
  // readlink writes no terminating zero, so the path is built from the returned length. If the
  // call fails the path is empty, rfind finds no slash, and the result is an empty directory name.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string path(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

std::string StandInLibrary() { return SupportDir() + "/libstandin_rootpoa.so"; }

// ---------------------------------------------------------------------------
// ORB_init options

struct OptionCase {
  // One row of the option table. The arguments include argv[0]. A row with ok false leaves the
  // last two members empty, since a refusal is checked the same way for all such rows.
  std::initializer_list<const char*> args;
  bool ok;
  std::initializer_list<const char*> left;  // argv afterwards (when ok)
  // A plain function pointer, which the captureless lambdas below convert to; null means there are
  // no parsed values to look at.
  bool (*check)(const ORBOptions&);
};

// The rows test limits from both sides: port 65535 is taken and 65536 refused, 256 pollers are
// taken and 257 refused, 1000 spin microseconds are taken and 1001 refused. They also mix the two
// spellings, a value in the next argument and a value after an equals sign.
const OptionCase kOptionCases[] = {
    {{"prog"},
     true,
     {"prog"},
     [](const ORBOptions& o) {
       // The defaults when no option is given. A requested trace level of -1 means nobody asked
       // for one, which differs from 0, the level that turns the trace off.
       return o.ProfileHost().empty() && o.m_listen_port == 0 && o.m_dispatch_threads == 1 &&
              o.m_spin_micros == 20 && o.m_pollers == 0 && !o.m_tessera_keys && o.RequestedTraceLevel() == -1 && o.m_port_ranges.empty();
     }},
    {{"prog", "-ORBListenPort", "5000", "x"},
     true,
     {"prog", "x"},
     [](const ORBOptions& o) { return o.m_listen_port == 5000 && o.HasFixedPort(); }},
    {{"prog", "a", "-ORBListenPort=65535", "b"},
     true,
     {"prog", "a", "b"},
     [](const ORBOptions& o) { return o.m_listen_port == 65535; }},
    {{"prog", "-ORBPortRange", "4000-4010,5000", "-x"},
     true,
     {"prog", "-x"},
     [](const ORBOptions& o) {
       // A range list is split at the commas, and a single port becomes a range of one:
       // "4000-4010,5000" gives 4000 to 4010 and then 5000 to 5000.
       return o.m_port_ranges.size() == 2 && o.m_port_ranges[0].low == 4000 &&
              o.m_port_ranges[0].high == 4010 && o.m_port_ranges[1].low == 5000 &&
              o.m_port_ranges[1].high == 5000;
     }},
    {{"prog", "-ORBSpinMicros", "0", "x"},
     true,
     {"prog", "x"},
     [](const ORBOptions& o) { return o.m_spin_micros == 0; }},
    {{"prog", "-ORBSpinMicros=1000"},
     true,
     {"prog"},
     [](const ORBOptions& o) { return o.m_spin_micros == 1000; }},
    {{"prog", "-ORBPollers", "1", "-ORBPollers=256"},
     true,
     {"prog"},
     [](const ORBOptions& o) { return o.m_pollers == 256; }},
    {{"prog", "-ORBPollers=0"}, true, {"prog"}, [](const ORBOptions& o) { return o.m_pollers == 0; }},
    {{"prog", "-ORBDispatchThreads=3", "-ORBTesseraKeys", "1"},
     true,
     {"prog"},
     [](const ORBOptions& o) { return o.m_dispatch_threads == 3 && o.m_tessera_keys; }},
    {{"prog", "-ORBEndpointHost=corbel.example", "-ORBListenHost", "::1"},
     true,
     {"prog"},
     [](const ORBOptions& o) {
       // With both hosts given, the endpoint host goes into profiles and the listen host stays
       // separate. The next row shows the fallback: with only a listen host, that address is the
       // profile host too.
       return o.ProfileHost() == "corbel.example" && o.m_listen_host == "::1";
     }},
    {{"prog", "-ORBListenHost=10.0.0.1"},
     true,
     {"prog"},
     [](const ORBOptions& o) { return o.ProfileHost() == "10.0.0.1"; }},
    // -ORBTrace, the switch of old, is an alias: 0 leaves the errors on, 1
    // is the whole trace; a trace file alone asks for the whole trace too.
    {{"prog", "-ORBTrace=0", "-ORBTraceFile", "/tmp/t"},
     true,
     {"prog"},
     [](const ORBOptions& o) {
       return o.RequestedTraceLevel() == TraceLevel::kErrors && o.m_trace_file == "/tmp/t";
     }},
    {{"prog", "-ORBTrace", "1"},
     true,
     {"prog"},
     [](const ORBOptions& o) { return o.RequestedTraceLevel() == TraceLevel::kTables; }},
    {{"prog", "-ORBTraceFile=/tmp/t"},
     true,
     {"prog"},
     [](const ORBOptions& o) { return o.RequestedTraceLevel() == TraceLevel::kTables; }},
    {{"prog", "-ORBTraceLevel", "0", "-ORBTraceFile=/tmp/t"},
     true,
     {"prog"},
     [](const ORBOptions& o) { return o.RequestedTraceLevel() == TraceLevel::kOff; }},
    {{"prog", "-ORBTraceLevel=100"},
     true,
     {"prog"},
     [](const ORBOptions& o) { return o.RequestedTraceLevel() == 100; }},
    // The later of the two spellings wins, as with any repeated option.
    {{"prog", "-ORBTrace=1", "-ORBTraceLevel=5"},
     true,
     {"prog"},
     [](const ORBOptions& o) { return o.RequestedTraceLevel() == TraceLevel::kConnections; }},
    {{"prog", "-ORBid", "second", "-ORBPOALibrary=/opt/libpoa.so"},
     true,
     {"prog"},
     [](const ORBOptions& o) {
       return o.m_orb_id_given && o.m_orb_id == "second" && o.m_poa_library == "/opt/libpoa.so";
     }},
    // The later occurrence wins; argv[0] and look-alikes stay.
    {{"-ORBListenPort=1", "-ORBListenPort=2", "-ORBListenPort=3", "-orblistenport=4", "--ORB"},
     true,
     {"-ORBListenPort=1", "-orblistenport=4", "--ORB"},
     [](const ORBOptions& o) { return o.m_listen_port == 3; }},
    // Malformed values and unknown options.
    {{"prog", "-ORBListenPort", "65536"}, false, {}, nullptr},
    {{"prog", "-ORBListenPort=-1"}, false, {}, nullptr},
    {{"prog", "-ORBListenPort=12a"}, false, {}, nullptr},
    {{"prog", "-ORBListenPort= 12"}, false, {}, nullptr},
    {{"prog", "-ORBListenPort="}, false, {}, nullptr},
    {{"prog", "-ORBListenPort"}, false, {}, nullptr},
    {{"prog", "-ORBListenPort=99999999999999999999"}, false, {}, nullptr},
    {{"prog", "-ORBPortRange=10-5"}, false, {}, nullptr},
    {{"prog", "-ORBPortRange=0-5"}, false, {}, nullptr},
    {{"prog", "-ORBPortRange=5-"}, false, {}, nullptr},
    {{"prog", "-ORBPortRange=5-70000"}, false, {}, nullptr},
    {{"prog", "-ORBPortRange=1,"}, false, {}, nullptr},
    {{"prog", "-ORBDispatchThreads=0"}, false, {}, nullptr},
    {{"prog", "-ORBDispatchThreads=257"}, false, {}, nullptr},
    {{"prog", "-ORBSpinMicros=1001"}, false, {}, nullptr},
    {{"prog", "-ORBSpinMicros=-1"}, false, {}, nullptr},
    {{"prog", "-ORBSpinMicros=5us"}, false, {}, nullptr},
    {{"prog", "-ORBPollers=257"}, false, {}, nullptr},
    {{"prog", "-ORBPollers=-1"}, false, {}, nullptr},
    {{"prog", "-ORBPollers="}, false, {}, nullptr},
    {{"prog", "-ORBTesseraKeys=2"}, false, {}, nullptr},
    {{"prog", "-ORBTrace=yes"}, false, {}, nullptr},
    {{"prog", "-ORBTrace=5"}, false, {}, nullptr},
    {{"prog", "-ORBTraceLevel=101"}, false, {}, nullptr},
    {{"prog", "-ORBTraceLevel=-1"}, false, {}, nullptr},
    {{"prog", "-ORBTraceLevel=high"}, false, {}, nullptr},
    {{"prog", "-ORBTraceFile="}, false, {}, nullptr},
    {{"prog", "-ORBListenHost=bad host"}, false, {}, nullptr},
    {{"prog", "-ORBListenHost=-x"}, false, {}, nullptr},
    {{"prog", "-ORBEndpointHost="}, false, {}, nullptr},
    {{"prog", "-ORBFoo=1"}, false, {}, nullptr},
    {{"prog", "-ORB", "x"}, false, {}, nullptr},
};

TEST(ORBOptionsTest, ConsumesKnownOptionsAndRejectsTheRest) {
  for (const OptionCase& c : kOptionCases) {
    Args args(c.args);
    SCOPED_TRACE(::testing::PrintToString(args.Left()));
    // Taken before the call because Parse rewrites the array in place; a refused row is compared
    // with this copy.
    const std::vector<std::string> before = args.Left();
    ORBOptions options;
    ErrorInfo err;
    std::string message;
    const bool ok = options.Parse(args.argc, args.argv(), err, message);
    // Stops the test at the first mismatch, because the checks below choose their expectations by
    // the outcome.
    ASSERT_EQ(ok, c.ok) << message;
    if (ok) {
      EXPECT_FALSE(err.IsSet());
      // Consumed options vanish together with their values, and the rest closes up in its old
      // order. In the row starting with "-ORBListenPort=1", that first entry stays because it is
      // argv[0], the entries for 2 and 3 are consumed, and the port ends as 3.
      EXPECT_EQ(args.Left(), std::vector<std::string>(c.left.begin(), c.left.end()));
      // The shortened array must still end in a null pointer at the new argc, so code that walks
      // argv to the null instead of counting also stops in the right place.
      EXPECT_EQ(args.argv()[args.argc], nullptr);
      if (c.check != nullptr) {
        EXPECT_TRUE(c.check(options));
      }
    } else {
      EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
      EXPECT_FALSE(message.empty());
      EXPECT_EQ(args.Left(), before);  // argv untouched
    }
  }
}

TEST(ORBOptionsTest, NullArgvEntriesAreRefused) {
  // argc claims two entries but the second is null. Parse must refuse this without touching argc.
  // An argc of 0 with a null argv is fine, since there is no entry to read.
  char prog[] = "prog";
  char* argv[] = {prog, nullptr, nullptr};
  int argc = 2;
  ORBOptions options;
  ErrorInfo err;
  std::string message;
  EXPECT_FALSE(options.Parse(argc, argv, err, message));
  EXPECT_EQ(argc, 2);
  int zero = 0;
  ErrorInfo ok;
  EXPECT_TRUE(options.Parse(zero, nullptr, ok, message));
}

// The refusal's trace line quotes the refused value, escaped: a value
// cannot forge trace lines either.
TEST(ORBInitTest, RefusedValueIsQuotedEscapedInTheTrace) {
  TraceCapture trace;
  // The argument holds a real newline, while the text expected below holds a backslash followed by
  // the letter n. The value thus has to come out escaped, on a single trace line.
  Args args({"prog", "-ORBListenHost=evil\nforged line"});
  EXPECT_THROW(CORBA::ORB_init(args.argc, args.argv(), ""), CORBA::BAD_PARAM);
  const std::vector<std::string> lines = trace.TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(\"evil\\nforged line\")"), std::string::npos) << lines[0];
}

// Every refusal at ORB_init raises its exception and, with the state trace
// off (the default), writes one error line naming the option, the value,
// the reason and the minor code's name.
TEST(ORBInitTest, RefusalRaisesItsExceptionAndPrintsOneErrorLine) {
  // One refusal: the offending argument, the repository id of the exception it must raise, its
  // minor code, and the complete text of the line written about it.
  struct Case {
    const char* arg;
    const char* exception;
    CORBA::ULong minor;
    const char* line;  // the whole error line
  };
  // The malformed values and the unknown option raise BAD_PARAM. The last row is different: "/" is
  // a well-formed value, but a directory cannot be opened for writing, so it raises INITIALIZE
  // with another minor code.
  const Case kCases[] = {
      {"-ORBNoSuchOption=7", "IDL:omg.org/CORBA/BAD_PARAM:1.0", Corbel::Minor::BadArgument,
       "error: ORB_init: -ORBNoSuchOption: unknown option (\"7\"): BAD_PARAM minor 98618 "
       "(BadArgument)"},
      {"-ORBDispatchThreads=two", "IDL:omg.org/CORBA/BAD_PARAM:1.0", Corbel::Minor::BadArgument,
       "error: ORB_init: -ORBDispatchThreads: not a count 1..256 (\"two\"): BAD_PARAM minor 98618 "
       "(BadArgument)"},
      {"-ORBListenPort=65536", "IDL:omg.org/CORBA/BAD_PARAM:1.0", Corbel::Minor::BadArgument,
       "error: ORB_init: -ORBListenPort: not a port 0..65535 (\"65536\"): BAD_PARAM minor 98618 "
       "(BadArgument)"},
      {"-ORBMaxMessageSize=8", "IDL:omg.org/CORBA/BAD_PARAM:1.0", Corbel::Minor::BadArgument,
       "error: ORB_init: -ORBMaxMessageSize: not a number 64..4294967295 (\"8\"): BAD_PARAM minor "
       "98618 (BadArgument)"},
      {"-ORBendPoint=giop:udp:host:1", "IDL:omg.org/CORBA/BAD_PARAM:1.0",
       Corbel::Minor::BadArgument,
       "error: ORB_init: -ORBendPoint: not giop:tcp:HOST:PORT (\"giop:udp:host:1\"): BAD_PARAM "
       "minor 98618 (BadArgument)"},
      {"-ORBTraceFile=/", "IDL:omg.org/CORBA/INITIALIZE:1.0", Corbel::Minor::Initialize,
       "error: ORB_init: -ORBTraceFile: cannot be opened for writing (\"/\"): INITIALIZE minor "
       "97070 (Initialize)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    // A new capture for each case, so that the lines compared at the end of the loop body belong
    // to this case alone.
    TraceCapture trace(TraceCapture::kErrorsOnly);
    Args args({"prog", "-ORBid", "refused", c.arg});
    try {
      CORBA::ORB_var orb = CORBA::ORB_init(args.argc, args.argv(), "");
      // Should the option be accepted by mistake, the ORB is destroyed before the failure is
      // recorded. Otherwise it would stay registered under the id "refused" and the following
      // cases would meet it.
      orb->destroy();
      ADD_FAILURE() << "accepted";
    } catch (const CORBA::SystemException& e) {
      EXPECT_STREQ(e.get_id(), c.exception);
      EXPECT_EQ(e.minor(), c.minor);
    }
    // Comparing whole vectors checks the number of lines as well as the text: a second line or a
    // missing one fails too.
    EXPECT_EQ(trace.TakeLines(), std::vector<std::string>{c.line});
  }
}

TEST(ORBInitTest, MalformedOptionRaisesBadParamAndLeavesArgv) {
  TraceCapture quiet(TraceCapture::kErrorsOnly);
  // The valid -ORBid comes before the malformed option. It must still be in argv after the
  // refusal, which shows that options are not removed one at a time as they are read.
  Args args({"prog", "-ORBid", "never", "-ORBDispatchThreads=many", "keep"});
  const auto before = args.Left();
  EXPECT_THROW(CORBA::ORB_init(args.argc, args.argv(), ""), CORBA::BAD_PARAM);
  EXPECT_EQ(args.Left(), before);
}

TEST(ORBInitTest, SameIdGivesTheSameORBUntilDestroyed) {
  Args a({"prog", "-ORBid", "same", "keep"});
  CORBA::ORB_var first = CORBA::ORB_init(a.argc, a.argv(), "");
  EXPECT_EQ(a.Left(), (std::vector<std::string>{"prog", "keep"}));
  Args b({"prog"});
  // The id comes from the third parameter this time, and from -ORBid in the call before. Both ways
  // of naming an ORB must lead to the same object.
  CORBA::ORB_var second = CORBA::ORB_init(b.argc, b.argv(), "same");
  CORBA::ORB_var other = CORBA::ORB_init(b.argc, b.argv(), "other");
  EXPECT_EQ(first.in(), second.in());
  EXPECT_NE(first.in(), other.in());
  EXPECT_STREQ(Impl(first)->GetId(), "same");

  // Destroying through one reference ends the ORB for every holder, so calls through the second
  // reference now raise OBJECT_NOT_EXIST.
  first->destroy();
  EXPECT_THROW(second->destroy(), CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(second->run(), CORBA::OBJECT_NOT_EXIST);
  CORBA::ORB_var fresh = CORBA::ORB_init(b.argc, b.argv(), "same");
  // The first variable still holds its reference to the destroyed ORB, so that object's memory is
  // not reused and different addresses really mean different ORBs.
  EXPECT_NE(fresh.in(), first.in());
  fresh->destroy();
  other->destroy();
}

TEST(ORBInitTest, DefaultORBIsTheEmptyId) {
  // GetDefaultORB hands its caller a reference, which is why it is released here and again below.
  // The test needs a process without a default ORB, so it skips itself if one is already there.
  if (ORBImpl* left = ORBImpl::GetDefaultORB()) {
    left->Release();
    GTEST_SKIP() << "another test left the default ORB alive";
  }
  CORBA::ORB_var orb = MakeORB({"prog"});
  ORBImpl* found = ORBImpl::GetDefaultORB();
  EXPECT_EQ(found, Impl(orb));
  found->Release();
  orb->destroy();
  // destroy takes the ORB out of the look-up at once, although the variable above still holds a
  // reference to it.
  EXPECT_EQ(ORBImpl::GetDefaultORB(), nullptr);
}

TEST(ORBInitTest, TraceFileIsOpenedSafely) {
  TraceCapture quiet(TraceCapture::kErrorsOnly);  // the refusals' error lines
  // TempDir ends in a slash, so file names are appended to it directly.
  const std::string dir = ::testing::TempDir();
  const std::string link = dir + "corbel-trace-link";
  ::unlink(link.c_str());
  // The link's target, /dev/null, can be written without trouble. The refusal expected below can
  // therefore only come from the path being a symbolic link.
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  for (const std::string& path : {link, dir}) {
    SCOPED_TRACE(path);
    std::string option = "-ORBTraceFile=" + path;
    Args bad({"prog", "-ORBid", "tracefile", option.c_str()});
    EXPECT_THROW(CORBA::ORB_init(bad.argc, bad.argv(), ""), CORBA::INITIALIZE);
  }
  ::unlink(link.c_str());

  // A FIFO is refused too, without waiting for a reader to open it. Should
  // ORB_init wait, the test opens a reader itself to set it free and fails.
  const std::string fifo = dir + "corbel-trace-fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_option = "-ORBTraceFile=" + fifo;
  // Opening a FIFO for writing normally blocks until a reader appears, so the attempt runs on its
  // own thread and the test can limit how long it waits.
  auto refused = std::async(std::launch::async, [&] {
    Args args({"prog", "-ORBid", "tracefile", fifo_option.c_str()});
    try {
      CORBA::ORB_var made = CORBA::ORB_init(args.argc, args.argv(), "");
      made->destroy();
      return false;
    } catch (const CORBA::INITIALIZE&) {
      return true;
    }
  });
  if (refused.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "ORB_init waited for a reader of the FIFO";
    // A non-blocking open for reading returns at once and lets a blocked writer go on. Without it
    // the test would hang instead of failing, because the future made by std::async waits for its
    // task when it is destroyed. The reader stays open until the task has finished.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    refused.wait();
    if (reader >= 0) ::close(reader);
  } else {
    EXPECT_TRUE(refused.get());
  }
  ::unlink(fifo.c_str());

  // A good path gets the ORB's trace until the ORB is destroyed.
  const std::string file = dir + "corbel-trace-" + std::to_string(::getpid());
  ::unlink(file.c_str());
  const std::string option = "-ORBTraceFile=" + file;
  // The trace level and stream belong to the whole process, and the trace file option changes
  // them. They are saved here and put back below so that later tests see the trace as it was.
  const int trace_before = IOPTrace::GetLevel();
  std::ostream* const stream_before = IOPTrace::GetTraceStream();
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "tracefile", option.c_str()});
  orb->destroy();
  orb = CORBA::ORB::_nil();  // the last reference: the file is closed
  EXPECT_EQ(IOPTrace::GetTraceStream(), &std::cerr);  // the trace's default again
  IOPTrace::SetLevel(trace_before);
  IOPTrace::SetTraceStream(stream_before);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ORB_init \"tracefile\""), std::string::npos) << text;
  EXPECT_NE(text.find("ORB shutdown"), std::string::npos) << text;
  ::unlink(file.c_str());
}

// ---------------------------------------------------------------------------
// Protocol answers and the endpoint registry

struct PersistenceCase {
  // One set of options and the answers expected from the objects built with them. A port range
  // never counts as a fixed port here, not even the range of one port in "-ORBPortRange=80".
  std::initializer_list<const char*> args;
  int tessera;
  int fixed_port;
  bool listening;
  int first_range_high;  // -1: no list
};

constexpr PersistenceCase kPersistenceCases[] = {
    {{"prog"}, 0, 0, false, -1},
    {{"prog", "-ORBListenPort=7000"}, 0, 1, true, -1},
    {{"prog", "-ORBListenPort=0"}, 0, 0, false, -1},
    {{"prog", "-ORBPortRange=4000-4010"}, 0, 0, false, 4010},
    {{"prog", "-ORBTesseraKeys=1", "-ORBPortRange=80"}, 1, 0, false, 80},
    // Endpoints are fixed only when every one names its port.
    {{"prog", "-ORBendPoint=giop:tcp:127.0.0.1:7001"}, 0, 1, true, -1},
    {{"prog", "-ORBendPoint=giop:tcp:127.0.0.1:0"}, 0, 0, false, -1},
    {{"prog", "-ORBendPoint=giop:tcp:127.0.0.1:7001", "-ORBendPoint=giop:tcp:[::1]:0"}, 0, 0, false, -1},
    {{"prog", "-ORBendPoint=giop:tcp:127.0.0.1:7001", "-ORBendPoint=giop:tcp:[::1]:7002"}, 0, 1, true, -1},
};

TEST(ProtocolTowerTest, AnswersFollowTheOptions) {
  for (const PersistenceCase& c : kPersistenceCases) {
    Args args(c.args);
    SCOPED_TRACE(::testing::PrintToString(args.Left()));
    ORBOptions options;
    ErrorInfo err;
    std::string message;
    ASSERT_TRUE(options.Parse(args.argc, args.argv(), err, message));
    // Both objects are built straight from the parsed options, so the answers can be checked
    // without creating an ORB or registering an id.
    IOPRef<GIOPProtocolTower> tower(new GIOPProtocolTower(options));
    IOPRef<KAJCurrentImpl> current(new KAJCurrentImpl(options));
    EXPECT_EQ(tower->UsesTesseraKeys(), c.tessera);
    EXPECT_EQ(tower->UsesFixedPort(), c.fixed_port);
    EXPECT_EQ(tower->IsListeningOnFixedPort(), c.listening);
    // Without a range option the answer is a null pointer, not an empty list, and callers must
    // test for it before they read a range.
    const IPPortRangeList* ranges = current->GetIPPortRangeList();
    if (c.first_range_high < 0) {
      EXPECT_EQ(ranges, nullptr);
    } else {
      ASSERT_NE(ranges, nullptr);
      EXPECT_EQ(ranges->front().high, c.first_range_high);
    }
  }
}

TEST(ProtocolTowerTest, ActiveWaitProtocolFollowsTheLiveORBs) {
  // The answer is shared by the whole process, so an ORB left over from another test would be
  // found first and spoil the comparisons below.
  if (GIOPProtocolTower::GetActiveWaitProtocol() != nullptr) {
    GTEST_SKIP() << "another test left an ORB alive";
  }
  CORBA::ORB_var first = MakeORB({"prog", "-ORBid", "tower1"});
  CORBA::ORB_var second = MakeORB({"prog", "-ORBid", "tower2", "-ORBTesseraKeys=1"});
  RequestProtocol* active = GIOPProtocolTower::GetActiveWaitProtocol();
  // With two live ORBs, the tower of the one made first is the active one. When that ORB is
  // destroyed the role passes to the second, and after the last one there is none.
  EXPECT_EQ(active, Impl(first)->GetProtocolTower());
  first->destroy();
  active = GIOPProtocolTower::GetActiveWaitProtocol();
  EXPECT_EQ(active, Impl(second)->GetProtocolTower());
  EXPECT_EQ(active->UsesTesseraKeys(), 1);
  second->destroy();
  EXPECT_EQ(GIOPProtocolTower::GetActiveWaitProtocol(), nullptr);
}

// A port free on every interface just now: a fixed port of the test's own
// that no other process on the machine is likely to hold.
std::uint16_t FreePort() {
  // The zeroed address means every interface and port 0, which makes the kernel choose a free
  // port. getsockname reads the choice back in network byte order, hence ntohs. If any step fails
  // the result is 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

class EndpointTest : public ::testing::Test {
 protected:
  // Frees the id "endpoints", so the next test of this fixture gets an ORB of its own with a new
  // registry and not the one used here.
  void TearDown() override { m_orb->destroy(); }

  // A reference with a plain key, as an adapter would have made it.
  IOPRef<ObjRef> MakeRef() {
    ErrorInfo err;
    // The key is binary, so its length is passed explicitly. The hex escape stops at the letter k,
    // which is no hex digit, so the key is the byte 1 followed by "key", four bytes in all.
    IOPRef<ObjKey> key(new ObjKey("\x01key", 4, err));
    IOPRef<ObjRef> ref(new ObjRef(Impl(m_orb), err));
    ref->SetObjKey(key.get(), err);
    ref->SetInterfaceId("IDL:Test/Thing:1.0", err);
    EXPECT_FALSE(err.IsSet());
    return ref;
  }

  // The order of these members matters, since they are initialised from top to bottom: the port
  // goes into the option text, the text into the ORB, and the ORB supplies the last two pointers.
  const std::uint16_t m_port = FreePort();
  const std::string m_port_option = "-ORBListenPort=" + std::to_string(m_port);
  CORBA::ORB_var m_orb = MakeORB(
      {"prog", "-ORBid", "endpoints", "-ORBEndpointHost=corbel.test", m_port_option.c_str()});
  // This pointer and the next are borrowed from the ORB and are not released here, so they may be
  // used only while the ORB lives.
  EndpointRegistry* m_registry = Impl(m_orb)->GetEndpointRegistry();
  KAJCurrentImpl* m_current = Impl(m_orb)->GetKAJCurrentImpl();
};

TEST_F(EndpointTest, ProfilesCarryTheConfiguredAddressAndTheKey) {
  ErrorInfo err;
  std::uint32_t endpoint = 0;
  // Hands out the handle that AddProfiles needs later. Zero is not a valid handle, so it works as
  // the starting value that shows whether anything was written.
  m_registry->RegisterEndpoint(m_current, &endpoint, 0, err);
  ASSERT_FALSE(err.IsSet());
  ASSERT_NE(endpoint, 0u);
  IOPRef<ObjRef> ref = MakeRef();
  ASSERT_TRUE(m_registry->AddProfiles(ref.get(), m_current, endpoint, 0, err));
  IOR* ior = ref->GetIOR();
  ASSERT_NE(ior, nullptr);
  EXPECT_STREQ(ior->GetTypeId(), "IDL:Test/Thing:1.0");
  EXPECT_STREQ(ior->GetIIOPHost(), "corbel.test");
  // No listening port has been announced yet, so the profile carries the port from the option.
  EXPECT_EQ(ior->GetIIOPPort(), m_port);
  ASSERT_EQ(ior->GetIIOPObjectKeyLength(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ior->GetIIOPObjectKey()), 4), "\x01key");

  // The listener's port, once there is one, takes over.
  m_registry->SetListeningPort(9000);
  // Adding profiles a second time to the same reference makes its IOR show the new port. A null
  // Current is accepted in this call.
  ASSERT_TRUE(m_registry->AddProfiles(ref.get(), nullptr, endpoint, 0, err));
  EXPECT_EQ(ref->GetIOR()->GetIIOPPort(), 9000);

  // The stringified form leads back to the same address and key.
  CORBA::Object_var obj = CORBA::Object::KAJ__Create(ref.get());
  CORBA::String_var text = m_orb->object_to_string(obj);
  CORBA::Object_var back = m_orb->string_to_object(text);
  ASSERT_NE(back.in(), nullptr);
  IOR* parsed = back->KAJ__GetObjRef()->GetIOR();
  EXPECT_STREQ(parsed->GetIIOPHost(), "corbel.test");
  EXPECT_EQ(parsed->GetIIOPPort(), 9000);
  EXPECT_EQ(parsed->GetIIOPObjectKeyLength(), 4u);
  m_registry->ReleaseEndpoint(endpoint);
}

TEST_F(EndpointTest, BadHandlesAndReferencesFailWithAStatus) {
  ErrorInfo err;
  unsigned long a = 0;
  unsigned long b = 0;
  m_registry->RegisterEndpoint(m_current, &a, 0, err);
  m_registry->RegisterEndpoint(m_current, &b, 1, err);
  ASSERT_FALSE(err.IsSet());
  EXPECT_NE(a, b);
  EXPECT_EQ(m_registry->GetEndpointCount(), 2u);
  m_registry->ReleaseEndpoint(a);
  m_registry->ReleaseEndpoint(a);  // twice: ignored
  EXPECT_EQ(m_registry->GetEndpointCount(), 1u);

  IOPRef<ObjRef> ref = MakeRef();
  // Three ways for a handle to be wrong: zero, one already released, and one that needs more than
  // 32 bits. The last would turn into 0 if it were cut down to 32 bits without a check.
  const unsigned long bad_handles[] = {0, a, 0x100000000ul};
  for (unsigned long handle : bad_handles) {
    SCOPED_TRACE(handle);
    ErrorInfo e;
    EXPECT_FALSE(m_registry->AddProfiles(ref.get(), m_current, handle, 0, e));
    EXPECT_EQ(e.GetStatus(), IOPStatus::kBadArgument);
    // A refused call must not leave a half-built IOR on the reference.
    EXPECT_EQ(ref->GetIOR(), nullptr);
  }
  ErrorInfo e;
  EXPECT_FALSE(m_registry->AddProfiles(nullptr, m_current, b, 0, e));
  EXPECT_EQ(e.GetStatus(), IOPStatus::kBadArgument);
  ErrorInfo no_key;
  IOPRef<ObjRef> keyless(new ObjRef(Impl(m_orb), no_key));
  EXPECT_FALSE(m_registry->AddProfiles(keyless.get(), m_current, b, 0, no_key));
  EXPECT_EQ(no_key.GetStatus(), IOPStatus::kBadArgument);
  ErrorInfo null_out;
  // The cast picks one of the two overloads, one for 32-bit handles and one for unsigned long; a
  // bare nullptr would fit both. A missing place for the handle is reported through the status.
  m_registry->RegisterEndpoint(m_current, static_cast<std::uint32_t*>(nullptr), 0, null_out);
  EXPECT_EQ(null_out.GetStatus(), IOPStatus::kBadArgument);
  m_registry->ReleaseEndpoint(b);
}

TEST_F(EndpointTest, StringifiedReferencesAreValidated) {
  // A nil reference has a string form of its own, which reads back as nil. That is different from
  // a null string, which raises BAD_PARAM, and from text that is no reference, which raises
  // INV_OBJREF.
  CORBA::String_var nil_text = m_orb->object_to_string(nullptr);
  EXPECT_EQ(m_orb->string_to_object(nil_text), nullptr);
  EXPECT_THROW(m_orb->string_to_object(nullptr), CORBA::BAD_PARAM);
  EXPECT_THROW(m_orb->string_to_object("IOR:0"), CORBA::INV_OBJREF);
  // corbaloc: is a reference form now (tests/transport); other URL forms
  // are still not references.
  EXPECT_THROW(m_orb->string_to_object("corbaname::host#key"), CORBA::INV_OBJREF);
  // A local object has no reference to give.
  CORBA::Policy_var policy = new BidirectionalPolicyImpl(BiDirPolicy::BOTH);
  EXPECT_THROW(m_orb->object_to_string(policy.in()), CORBA::MARSHAL);
}

// ---------------------------------------------------------------------------
// Bootstrap and the Current registry

class BootstrapTest : public ::testing::Test {
 protected:
  static int StandInCalls() {
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking for the
    // count never loads it. The result is 0 when it is not loaded and -1 when the counter function
    // is missing. The dlclose gives back the handle taken here.
    void* lib = ::dlopen(StandInLibrary().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return 0;
    auto calls = reinterpret_cast<int (*)()>(::dlsym(lib, "StandInRootPOA_Calls"));
    const int n = calls != nullptr ? calls() : -1;
    ::dlclose(lib);
    return n;
  }
};

TEST_F(BootstrapTest, RootPOAComesFromTheLibraryLoadedByName) {
  // If the entry point were visible in the process already, the ORB would use that one and the
  // library path would not be tested at all.
  ASSERT_EQ(::dlsym(RTLD_DEFAULT, "KAJ__CreateRootPOA"), nullptr)
      << "the test binary must not contain the entry point";
  const std::string option = "-ORBPOALibrary=" + StandInLibrary();
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "bootstrap", option.c_str()});
  // The library may still be loaded from another test, so the calls are compared as a difference
  // from this starting value.
  const int calls_before = StandInCalls();
  CORBA::Object_var poa = orb->resolve_initial_references("RootPOA");
  ASSERT_NE(poa.in(), nullptr);
  EXPECT_STREQ(poa->KAJ__GetObjectType(), "StandInRootPOA");
  EXPECT_STREQ(Impl(orb)->GetBootstrapPathForTest(), "library");
  EXPECT_EQ(StandInCalls(), calls_before + 1);

  // Cached: the same object, a reference per call, no second bootstrap.
  CORBA::Object_var again = orb->resolve_initial_references("RootPOA");
  EXPECT_EQ(again.in(), poa.in());
  EXPECT_EQ(StandInCalls(), calls_before + 1);

  // The entry point registered the POA Current.
  CORBA::Object_var current = orb->resolve_initial_references("POACurrent");
  ASSERT_NE(current.in(), nullptr);
  EXPECT_STREQ(current->KAJ__GetObjectType(), CORBA::POACURRENT_INITNAME);
  ErrorInfo err;
  EXPECT_EQ(Impl(orb)->GetPOACurrent(err), current.in());
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(Impl(orb)->GetOAManager(), nullptr);  // the stand-in makes none
  orb->destroy();
}

// An application that links only liborb names the POA library without a
// directory; it lies beside liborb, where the loader itself would not look.
TEST_F(BootstrapTest, BareLibraryNameIsFoundBesideLiborb) {
  CORBA::ORB_var orb =
      MakeORB({"prog", "-ORBid", "beside", "-ORBPOALibrary=libstandin_rootpoa_beside.so"});
  CORBA::Object_var poa = orb->resolve_initial_references("RootPOA");
  ASSERT_NE(poa.in(), nullptr);
  EXPECT_STREQ(poa->KAJ__GetObjectType(), "StandInRootPOA");
  EXPECT_STREQ(Impl(orb)->GetBootstrapPathForTest(), "library");
  orb->destroy();
}

TEST_F(BootstrapTest, POACurrentFirstBootstrapsToo) {
  const std::string option = "-ORBPOALibrary=" + StandInLibrary();
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "current-first", option.c_str()});
  // The entry point is what registers the Current, so asking for the Current first has to run the
  // same bootstrap as asking for the root POA.
  CORBA::Object_var current = orb->resolve_initial_references("POACurrent");
  EXPECT_NE(current.in(), nullptr);
  EXPECT_STREQ(Impl(orb)->GetBootstrapPathForTest(), "library");
  orb->destroy();
}

TEST_F(BootstrapTest, UnknownNamesAndMissingLibrariesAreRefused) {
  CORBA::ORB_var orb =
      MakeORB({"prog", "-ORBid", "no-library", "-ORBPOALibrary=/nonexistent/libpoa.so"});
  EXPECT_THROW(orb->resolve_initial_references("NameService"), CORBA::ORB::InvalidName);
  EXPECT_THROW(orb->resolve_initial_references(""), CORBA::ORB::InvalidName);
  EXPECT_THROW(orb->resolve_initial_references(nullptr), CORBA::BAD_PARAM);
  // The second round must fail like the first. A failure that left a partial result behind would
  // show here as a different answer.
  for (int i = 0; i < 2; ++i) {  // nothing half-made is kept
    EXPECT_THROW(orb->resolve_initial_references("RootPOA"), CORBA::INITIALIZE);
  }
  EXPECT_STREQ(Impl(orb)->GetBootstrapPathForTest(), "");
  ErrorInfo err;
  EXPECT_EQ(Impl(orb)->GetPOACurrent(err), nullptr);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kInternal);
  // After shutdown the same request raises BAD_INV_ORDER where it raised INITIALIZE before,
  // although the library is as absent as ever.
  orb->shutdown(0);
  EXPECT_THROW(orb->resolve_initial_references("RootPOA"), CORBA::BAD_INV_ORDER);
  orb->destroy();
}

TEST_F(BootstrapTest, EntryPointInTheProcessIsFoundFirst) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking a
  // process that may have had threads. The child exits with 2 if the library does not load, 1 if
  // the POA came by another path, and 0 on success. Its library option names no existing file, so
  // only the process itself can supply the entry point.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: once loaded globally the entry point stays visible.
  EXPECT_EXIT(
      {
        if (::dlopen(StandInLibrary().c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) std::_Exit(2);
        CORBA::ORB_var orb =
            MakeORB({"prog", "-ORBid", "in-process", "-ORBPOALibrary=/nonexistent/libpoa.so"});
        CORBA::Object_var poa = orb->resolve_initial_references("RootPOA");
        const bool ok =
            poa.in() != nullptr && std::string(Impl(orb)->GetBootstrapPathForTest()) == "process";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A Current with an IOPRoot part that records thread-exit notices.
class RecordingCurrent : public CORBA::Current, public IOPRoot {
 public:
  // Reference calls made through the CORBA side are passed to the count kept by IOPRoot, so
  // holders on either side share one count and the last release ends the object.
  void KAJ__AddRef() override { AddReference(); }
  void KAJ__Release() override { Release(); }
  // Called for a thread that is ending, while the test asks Saw from another one, so the set is
  // guarded by the mutex on both sides.
  void InformThreadExit(std::uint32_t thread_id) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_exited.insert(thread_id);
  }
  bool Saw(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_exited.count(id) != 0;
  }

 private:
  // A private destructor prevents instances on the stack and a direct delete from outside; the
  // object can end only through its reference count.
  ~RecordingCurrent() override = default;
  std::mutex m_mutex;
  std::set<std::uint32_t> m_exited;
};

TEST(CurrentHolderTest, RegistrationHoldsOneReference) {
  IOPRef<CurrentHolder> holder(new CurrentHolder());
  IOPRef<RecordingCurrent> current(new RecordingCurrent());
  // The notifier is one object for the whole process and may have other entries, so the test
  // counts relative to this value.
  const std::size_t notified_before = ThreadExitNotifier::Instance().GetRegisteredCountForTest();
  ErrorInfo err;
  holder->RegisterCurrent("A", current.get(), err);
  ASSERT_FALSE(err.IsSet());
  EXPECT_EQ(current->GetReferenceCount(), 3u);  // ours, the holder's, the notifier's
  EXPECT_EQ(holder->GetCurrent("A"), current.get());
  EXPECT_EQ(holder->GetCurrent("B"), nullptr);
  EXPECT_EQ(holder->GetCurrent(nullptr), nullptr);
  EXPECT_EQ(ThreadExitNotifier::Instance().GetRegisteredCountForTest(), notified_before + 1);

  struct Bad {
    const char* name;
    CORBA::Object* object;
  };
  // A name already taken, a null name and a null object. Each must be refused without leaving a
  // reference behind, which the unchanged counts after the loop confirm.
  const Bad bad_registrations[] = {{"A", current.get()}, {nullptr, current.get()}, {"C", nullptr}};
  for (const Bad& b : bad_registrations) {
    ErrorInfo e;
    holder->RegisterCurrent(b.name, b.object, e);
    EXPECT_EQ(e.GetStatus(), IOPStatus::kBadArgument);
  }
  EXPECT_EQ(holder->GetCount(), 1u);
  EXPECT_EQ(current->GetReferenceCount(), 3u);

  for (const char* unknown : {"B", static_cast<const char*>(nullptr)}) {
    ErrorInfo e;
    holder->RemoveCurrent(unknown, e);
    EXPECT_EQ(e.GetStatus(), IOPStatus::kBadArgument);
  }
  holder->RemoveCurrent("A", err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(holder->GetCount(), 0u);
  EXPECT_EQ(current->GetReferenceCount(), 1u);
  EXPECT_EQ(ThreadExitNotifier::Instance().GetRegisteredCountForTest(), notified_before);

  // What is still registered when the holder goes is released with it.
  holder->RegisterCurrent("A", current.get(), err);
  // Dropping the last reference to the holder must give back both the holder's and the notifier's
  // reference, so 3 goes down to 1 without a RemoveCurrent call.
  holder.reset();
  EXPECT_EQ(current->GetReferenceCount(), 1u);
}

TEST(ThreadExitNotifierTest, ThreadsThatUsedTheCurrentAreReportedOnExit) {
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "thread-exit"});
  IOPRef<RecordingCurrent> current(new RecordingCurrent());
  ErrorInfo err;
  Impl(orb)->GetCurrentHolder()->RegisterCurrent(CORBA::POACURRENT_INITNAME, current.get(), err);
  ASSERT_FALSE(err.IsSet());

  std::uint32_t user = 0;
  std::uint32_t bystander = 0;
  std::thread([&] {
    ErrorInfo e;
    // Looking up the POA Current is what marks this thread as one whose end has to be reported.
    // The bystander below only reads its own id and so stays unreported.
    EXPECT_EQ(Impl(orb)->GetPOACurrent(e), current.get());
    user = GetCurrentThreadId();
  }).join();
  std::thread([&] { bystander = GetCurrentThreadId(); }).join();
  EXPECT_TRUE(current->Saw(user));
  EXPECT_FALSE(current->Saw(bystander));

  // Once unregistered, a Current hears of no more thread ends.
  Impl(orb)->GetCurrentHolder()->RemoveCurrent(CORBA::POACURRENT_INITNAME, err);
  std::uint32_t later = 0;
  std::thread([&] {
    // This thread does mark itself as a user, so its absence from the record is due to the removal
    // above and not to the thread being of no interest.
    ThreadExitNotifier::NoteThreadUse();
    later = GetCurrentThreadId();
  }).join();
  EXPECT_FALSE(current->Saw(later));
  EXPECT_EQ(current->GetReferenceCount(), 1u);
  orb->destroy();
}

// An urgent request is dispatched on the thread that queues it, which need
// never have called run(), perform_work or the ORB's Current look-ups; the
// POA Current still keeps a record for it, so its end must be reported too.
TEST(ThreadExitNotifierTest, ThreadsThatDispatchARequestAreReportedOnExit) {
  IOPRef<RecordingCurrent> current(new RecordingCurrent());
  // Registered with the notifier directly, without an ORB or a holder, so the matching Unregister
  // at the end of the test has to be made by hand.
  ThreadExitNotifier::Instance().Register(current.get());
  IOPRef<InProcessChannel> channel(new InProcessChannel());
  std::uint32_t dispatcher = 0;
  // Neither NoteThreadUse nor a Current look-up is called on this thread, so the notice has to
  // come from the calls made on the request itself.
  std::thread([&] {
    ServerRequestImpl::Header h;
    h.operation = "urgent";
    ErrorInfo err;
    ServerRequestImpl* r = channel->CreateRequest(h, err);
    ASSERT_NE(r, nullptr);
    // What the adapter does around its request processor.
    r->SetState(ServerRequestImpl::kInDispatch);
    r->Reply(err);
    dispatcher = GetCurrentThreadId();
  }).join();
  EXPECT_TRUE(current->Saw(dispatcher));
  ThreadExitNotifier::Instance().Unregister(current.get());
}

TEST(ThreadExitNotifierTest, ConcurrentRegistrationAndThreadEndsStayBalanced) {
  IOPRef<RecordingCurrent> current(new RecordingCurrent());
  std::vector<std::thread> threads;
  // Four threads make 200 rounds each, so 800 registrations of the same object overlap with each
  // other and with 800 ending threads. A final count of 1 shows that every reference taken on the
  // way was given back.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ThreadExitNotifier::Instance().Register(current.get());
        std::thread([] { ThreadExitNotifier::NoteThreadUse(); }).join();
        ThreadExitNotifier::Instance().Unregister(current.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(current->GetReferenceCount(), 1u);
}

// ---------------------------------------------------------------------------
// run / perform_work / shutdown / destroy over a fake adapter manager

// Dispatches "requests" that are just a count; waits in the ORB's engine
// as the real request loop does. Records which threads looped.
class FakeManager : public OAManager {
 public:
  explicit FakeManager(ORBImpl* orb) : m_orb(orb) {}

  void TraceState(unsigned long) override {}
  ORBImpl* GetORB() override { return m_orb; }
  CORBA::Object* GetActivationObserver() override { return nullptr; }
  // The flag is set by the ORB through SetShutdownRequested. The dispatch loop and its wait event
  // both read it, so it is the one signal that ends a loop.
  bool IsShutdownRequested() override { return m_shutdown.load(); }
  bool IsDestroyPending() override { return false; }
  void SetActivationObserver(CORBA::Object*) override {}
  void SetShutdownRequested(bool requested) override { m_shutdown.store(requested); }
  void SetDestroyPending(bool) override {}
  ObjectAdapterImpl* CreateOA(const char*, RequestProcessor*, ObjectAdapter*, ImplDescriptor*,
                              ErrorInfo&) override {
    return nullptr;
  }
  ObjectAdapter* FindOA(const char*, ErrorInfo&) override { return nullptr; }
  ObjectAdapter* FindOAForObjKey(ObjKey*, ErrorInfo&) override { return nullptr; }
  ObjectAdapter* FindOAForObjRef(ObjRef*, ErrorInfo&) override { return nullptr; }
  void RegisterOA(ObjectAdapter*, ErrorInfo&) override {}
  void UnregisterOA(const char*, ErrorInfo&) override {}
  bool IsOARegistered(const char*) override { return false; }
  bool WaitForNonEmptyQueue(ErrorInfo&) override { return m_pending.load() > 0; }
  bool HasPendingRequests(ErrorInfo&) override { return m_pending.load() > 0; }
  // Only counts the calls, so the tests can check that the ORB shuts the adapters down once even
  // when shutdown is followed by destroy.
  void Shutdown(bool, ErrorInfo&) override { m_adapter_shutdowns.fetch_add(1); }

  // With bit 8 in the flags the thread serves until shutdown, sleeping in the wait engine when
  // nothing is queued. Without it the call makes one pass: it takes at most one request and
  // returns at once if there is none. With two queued, one such pass leaves one behind. Requests
  // still queued at shutdown are not dispatched.
  void ProcessRequests(unsigned long flags, ErrorInfo& err) override {
    m_inside.fetch_add(1);
    // Lowers the count on every way out, including the early returns below, so that m_inside
    // reaches 0 only when no thread is left in this method.
    struct Leave {
      std::atomic<int>& inside;
      ~Leave() { inside.fetch_sub(1); }
    } leave{m_inside};
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_threads.insert(GetCurrentThreadId());
    }
    m_cond.notify_all();
    // The exchange clears the flag as it reads it, so exactly one pass fails. The thread has been
    // recorded by then, which lets a test see that the failing pass has begun.
    if (m_fail_next.exchange(false)) {
      err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
      return;
    }
    // Remembered at entry so that only a thread that was in the loop when shutdown came counts as
    // a destruction pass; one arriving afterwards does not.
    const bool was_shut_down = m_shutdown.load();
    while (!m_shutdown.load()) {
      if (!TakeOne()) {
        if ((flags & 8) == 0) return;
        PendingOrShutdown event(*this);
        m_orb->GetWaitEngine()->WaitForEvent(m_orb, &event, err);
        if (err.IsSet()) return;
        continue;
      }
      // Runs without the mutex held, so an upcall may shut the ORB down while other threads go on
      // recording their own progress.
      if (m_upcall) m_upcall();
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_dispatched;
      }
      m_cond.notify_all();
      if ((flags & 8) == 0) return;
    }
    if (!was_shut_down) m_destruction_passes.fetch_add(1);
  }

  void Queue(int n) {
    // The count is raised before the ORB is notified, so that a thread woken by the notice finds
    // the new work when it evaluates its event.
    m_pending.fetch_add(n);
    m_orb->NotifyWork();
  }
  // Waits (bounded, as a failure guard) for a state; false on timeout.
  bool WaitFor(const std::function<bool()>& ready) {
    // The condition runs with m_mutex held, which is why the two accessors below take no lock
    // themselves; locking the mutex again inside the condition would deadlock.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, 10s, ready);
  }
  std::size_t ThreadCount() { return m_threads.size(); }  // call under WaitFor
  int Dispatched() { return m_dispatched; }               // call under WaitFor

  std::function<void()> m_upcall;
  std::atomic<int> m_destruction_passes{0};
  std::atomic<int> m_adapter_shutdowns{0};
  std::atomic<int> m_inside{0};  // threads inside ProcessRequests now
  std::atomic<bool> m_fail_next{false};

 private:
  class PendingOrShutdown : public Event {
   public:
    explicit PendingOrShutdown(FakeManager& m) : m_manager(m) {}
    int Evaluate() override {
      // Shutdown has to satisfy the event too, or a thread with an empty queue would sleep through
      // it. The event claims nothing: several threads may wake for one request, and TakeOne
      // decides which gets it.
      return (m_manager.m_pending.load() > 0 || m_manager.m_shutdown.load()) ? kSatisfied : kWait;
    }
    void Notify(int) override {}

   private:
    FakeManager& m_manager;
  };

  bool TakeOne() {
    int n = m_pending.load();
    while (n > 0) {
      // On failure the exchange reloads n, so the loop retries with the current value and gives up
      // at 0. With one request and two threads, one gets it and the other sees 0; a plain
      // decrement would have taken the count to -1.
      if (m_pending.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  ORBImpl* const m_orb;
  std::atomic<bool> m_shutdown{false};
  std::atomic<int> m_pending{0};
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::set<std::uint32_t> m_threads;  // guarded by m_mutex
  int m_dispatched = 0;               // guarded by m_mutex
};

class RunTest : public ::testing::Test {
 protected:
  void Install(CORBA::ORB_ptr orb) {
    // The fixture keeps a reference of its own beside the ORB's, so the counters can still be read
    // after the ORB has been destroyed.
    m_manager.reset(new FakeManager(Impl(orb)));
    ErrorInfo err;
    Impl(orb)->SetOAManagerForTest(m_manager.get(), err);
    ASSERT_FALSE(err.IsSet());
  }
  static void ExpectReturns(std::future<void>& f) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "run() did not return";
    // get passes on any exception that run raised on its thread, so a run that ended in an error
    // fails the test as well.
    f.get();
  }
  IOPRef<FakeManager> m_manager;
};

TEST_F(RunTest, ThreeDispatchingThreadsServeAndStopOnShutdown) {
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "run3", "-ORBDispatchThreads=3"});
  Install(orb);
  auto runner = std::async(std::launch::async, [&] { orb->run(); });
  // Waits until three different threads have entered the loop, which shows that the option's count
  // was met before any work is queued.
  ASSERT_TRUE(m_manager->WaitFor([&] { return m_manager->ThreadCount() == 3; }));
  m_manager->Queue(50);
  ASSERT_TRUE(m_manager->WaitFor([&] { return m_manager->Dispatched() == 50; }));

  // An argument of 0 does not wait for the dispatching threads, so the test has to wait for run
  // itself before it reads the counters.
  std::thread([&] { orb->shutdown(0); }).join();
  ExpectReturns(runner);
  EXPECT_GE(m_manager->m_destruction_passes.load(), 1);
  EXPECT_TRUE(m_manager->IsShutdownRequested());
  EXPECT_THROW(orb->run(), CORBA::BAD_INV_ORDER);
  EXPECT_THROW(orb->perform_work(), CORBA::BAD_INV_ORDER);

  orb->destroy();
  EXPECT_EQ(m_manager->m_adapter_shutdowns.load(), 1);
  EXPECT_EQ(m_manager->GetReferenceCount(), 1u);  // the ORB let its reference go
}

TEST_F(RunTest, SeveralCallersOfRunAllReturnOnShutdown) {
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "run-many", "-ORBDispatchThreads=2"});
  Install(orb);
  std::vector<std::future<void>> runners;
  for (int i = 0; i < 3; ++i)
    runners.push_back(std::async(std::launch::async, [&] { orb->run(); }));
  // Each of the three callers of run gets two dispatching threads, so six different threads must
  // show up.
  ASSERT_TRUE(m_manager->WaitFor([&] { return m_manager->ThreadCount() == 6; }));
  orb->shutdown(1);
  EXPECT_EQ(m_manager->m_inside.load(), 0);  // it waited for every dispatching thread
  for (auto& r : runners) ExpectReturns(r);
  // Checked before destroy, which shows that the waiting shutdown has already shut the adapters
  // down.
  EXPECT_EQ(m_manager->m_adapter_shutdowns.load(), 1);
  orb->destroy();
}

TEST_F(RunTest, RunWithoutAPOAWaitsForOneOrForShutdown) {
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "run-late"});
  // No adapter manager is installed yet. The loop on the next line holds the test until run is
  // really waiting, so the hand-over below has to wake it and cannot simply be found at the start.
  auto runner = std::async(std::launch::async, [&] { orb->run(); });
  while (Impl(orb)->GetWaitEngine()->GetWaiterCountForTest() == 0) std::this_thread::yield();
  Install(orb);  // the bootstrap's hand-over: run starts dispatching
  ASSERT_TRUE(m_manager->WaitFor([&] { return m_manager->ThreadCount() == 1; }));
  orb->shutdown(1);
  ExpectReturns(runner);

  CORBA::ORB_var idle = MakeORB({"prog", "-ORBid", "run-idle"});
  auto idle_runner = std::async(std::launch::async, [&] { idle->run(); });
  while (Impl(idle)->GetWaitEngine()->GetWaiterCountForTest() == 0) std::this_thread::yield();
  // This ORB never gets a manager, so shutdown alone must wake the waiting run.
  idle->shutdown(0);
  ExpectReturns(idle_runner);
  idle->destroy();
  orb->destroy();
}

TEST_F(RunTest, ShutdownFromAnUpcallMayNotWaitForItself) {
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "run-upcall", "-ORBDispatchThreads=2"});
  Install(orb);
  std::atomic<int> refused{0};
  // Set before run starts, because nothing guards the function object against threads that are
  // already dispatching. It runs on a dispatching thread, where a waiting shutdown would wait for
  // that very thread; this must be refused, and the plain shutdown after it must still work.
  m_manager->m_upcall = [&] {
    try {
      orb->shutdown(1);
    } catch (const CORBA::BAD_INV_ORDER&) {
      refused.fetch_add(1);
    }
    orb->shutdown(0);
  };
  auto runner = std::async(std::launch::async, [&] { orb->run(); });
  m_manager->Queue(1);
  ExpectReturns(runner);
  EXPECT_EQ(refused.load(), 1);
  orb->destroy();
}

TEST_F(RunTest, ALoopThatFailsServesAgainAfterTheNextWake) {
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "run-fail"});
  Install(orb);
  m_manager->m_fail_next = true;
  auto runner = std::async(std::launch::async, [&] { orb->run(); });
  // The thread is recorded just before it takes the failure, so seeing it means the failing pass
  // is under way. The request queued next supplies the wake, and its dispatch proves that the loop
  // was entered again.
  ASSERT_TRUE(m_manager->WaitFor([&] { return m_manager->ThreadCount() == 1; }));
  m_manager->Queue(1);
  EXPECT_TRUE(m_manager->WaitFor([&] { return m_manager->Dispatched() == 1; }));
  orb->shutdown(1);
  ExpectReturns(runner);
  orb->destroy();
}

TEST_F(RunTest, PerformWorkMakesOnePassWithoutWaiting) {
  CORBA::ORB_var orb = MakeORB({"prog", "-ORBid", "perform"});
  EXPECT_EQ(orb->work_pending(), 0);  // no POA yet: nothing to do
  orb->perform_work();
  Install(orb);
  EXPECT_EQ(orb->work_pending(), 0);
  orb->perform_work();  // returns at once
  m_manager->Queue(2);
  // The answer is yes or no, not a count: two requests are queued and it still reports 1.
  EXPECT_EQ(orb->work_pending(), 1);
  orb->perform_work();
  // The dispatch happened on this thread before perform_work returned, so nothing is waited for in
  // practice; WaitFor is used for the lock that Dispatched requires.
  EXPECT_TRUE(m_manager->WaitFor([&] { return m_manager->Dispatched() == 1; }));
  orb->shutdown(0);
  EXPECT_THROW(orb->work_pending(), CORBA::BAD_INV_ORDER);
  orb->shutdown(1);  // again: no effect
  orb->destroy();
}

// ---------------------------------------------------------------------------
// Servant numbers and the bidirectional policy

class Servant : public KAJ::ServantBase {
 public:
  Servant() = default;
  // Hands the source to the base's copy constructor, which is where the copy gets a number of its
  // own and starts without a POA.
  Servant(const Servant& other) : KAJ::ServantBase(other) {}
};

TEST(ServantBaseTest, NumbersAreUniqueAmongLiveServants) {
  std::vector<std::unique_ptr<Servant>> live;
  std::set<unsigned long> ids;
  for (int i = 0; i < 100; ++i) {
    live.push_back(std::make_unique<Servant>());
    // insert reports false for a number already in the set, so each live servant must bring a new
    // one.
    EXPECT_TRUE(ids.insert(live.back()->KAJ__id()).second);
  }
  int poa = 0;
  // Only the address matters here: a plain int serves as a POA that can be recognised later, and
  // the copy must not take it over.
  live[0]->KAJ__poa(&poa);
  Servant copy(*live[0]);
  EXPECT_TRUE(ids.insert(copy.KAJ__id()).second);
  EXPECT_EQ(copy.KAJ__poa(), nullptr);
  EXPECT_EQ(live[0]->KAJ__poa(), &poa);
  // A released number may come back, but never while its servant lives.
  const unsigned long freed = live[50]->KAJ__id();
  live[50].reset();
  Servant next;
  // With one number free below the highest in use, the next servant gets exactly that one, so
  // numbers are reused instead of growing without end.
  EXPECT_EQ(next.KAJ__id(), freed);
  EXPECT_LE(next.KAJ__id(), 0xFFFFFFFFul);
}

TEST(BidirectionalPolicyTest, NarrowsOnlyItsOwnKind) {
  CORBA::Policy_var both = new BidirectionalPolicyImpl(BiDirPolicy::BOTH);
  EXPECT_EQ(both->GetPolicyKind(), 5u);
  EXPECT_EQ(both->policy_type(), BiDirPolicy::BIDIRECTIONAL_POLICY_TYPE);
  BidirectionalPolicyImpl* narrowed = BidirectionalPolicyImpl::narrow(both.in());
  ASSERT_NE(narrowed, nullptr);
  EXPECT_EQ(narrowed->value(), BiDirPolicy::BOTH);
  EXPECT_EQ(BidirectionalPolicyImpl::narrow(nullptr), nullptr);

  // Reports the same kind number as the real policy but is a different class. Narrowing must
  // therefore go by the object's actual type, since trusting the number would yield a pointer to
  // the wrong class.
  class Impostor : public CORBA::Policy {
   public:
    CORBA::ULong GetPolicyKind() override { return 5; }
  };
  CORBA::Policy_var impostor = new Impostor();
  EXPECT_EQ(BidirectionalPolicyImpl::narrow(impostor.in()), nullptr);
}

}  // namespace
