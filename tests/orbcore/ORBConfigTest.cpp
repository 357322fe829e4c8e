// ORB_init's option sources: the configuration file, the environment, the
// option list and argv, their precedence, their refusals, and omniORB's
// spellings of Corbel's options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/corba/CORBA.h"
#include "orbcore/orb/CORBAORB.h"
#include "orbcore/orb/ConfigFile.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/orb/ORBOptions.h"
#include "orbcore/orb/OptionSpellings.h"
#include "support/TraceCapture.h"

namespace {

// A folder of its own under the test temp dir, for configuration files,
// with a FIFO in it (a file that must not hang ORB_init); removed when the
// tests end.
bool g_scratch_made = false;

// The folder is made on the first call and its path kept for the rest of the process, since the
// static's initialiser runs once. Expand calls this even for text without a mark, so building a
// Sources with any string in it is enough to create the folder.
std::string ScratchDir() {
  static const std::string dir = [] {
    g_scratch_made = true;
    // The process id keeps test processes that run at the same time out of each other's folder, so
    // one cleanup cannot delete files another still reads.
    std::string path = ::testing::TempDir() + "corbel-config-" + std::to_string(::getpid());
    ::mkdir(path.c_str(), 0700);
    ::mkfifo((path + "/fifo").c_str(), 0600);
    return path;
  }();
  return dir;
}

class ScratchCleanup : public ::testing::Environment {
 public:
  // googletest calls this once after the last test has run, which is why the files written by one
  // test may stay on disk while later tests run.
  void TearDown() override {
    // Without this check the ScratchDir call below would create the folder just to delete it.
    if (!g_scratch_made) return;  // most test processes never made it
    // The error_code overload reports a failed removal here instead of throwing, so a leftover
    // folder does not fail the run.
    std::error_code ignored;
    std::filesystem::remove_all(ScratchDir(), ignored);
  }
};
// The variable exists for its initialiser, which registers the environment before main starts the
// tests. googletest takes ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const kScratchCleanup =
    ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

// "@FILE" and "@DIR" in a case's strings stand for the case's file and the
// scratch folder, which have no fixed path.
std::string Expand(std::string text, const std::string& file) {
  // An empty file argument is allowed: "@FILE" then becomes nothing, which suits cases that write
  // no file and do not use the mark.
  for (const auto& [mark, with] : {std::pair<std::string, std::string>{"@FILE", file},
                                   std::pair<std::string, std::string>{"@DIR", ScratchDir()}}) {
    // The search starts again from the front after each replacement, so several marks in one
    // string are all replaced. The loop ends because the inserted path does not itself contain the
    // mark; keep that true if the folder's name changes.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), with);
    }
  }
  return text;
}

// The text is expanded with the file's own path, so a configuration file can name itself, as the
// "configFile = @FILE" refusal case does.
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = ScratchDir() + "/" + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // parser opens the path. Binary mode keeps the "\r\n" of a case as written, and truncation lets
  // a name be reused, as the spelling test does with "spelling.cfg".
  std::ofstream(path, std::ios::binary | std::ios::trunc) << Expand(text, path);
  return path;
}

// argv, an environ-style array and an option list built from a case's
// strings, kept alive for one Parse.
class Sources {
 public:
  // Strings are stored first and pointers taken afterwards. If a vector grew after a pointer was
  // taken, its strings would move, and a short string's characters move with it, leaving the
  // pointer dangling. Names in the option list are not expanded, while their values are.
  Sources(std::vector<std::string> args, std::vector<std::string> env,
          std::vector<std::pair<std::string, std::string>> list, const std::string& file)
      : m_args(Expanded(std::move(args), file)), m_env(Expanded(std::move(env), file)) {
    for (auto& [name, value] : list) m_list_strings.emplace_back(name, Expand(value, file));
    for (auto& s : m_args) m_argv.push_back(s.data());
    // The closing null follows the C convention for argv and is not counted in argc, which is set
    // from m_args below.
    m_argv.push_back(nullptr);
    for (auto& s : m_env) m_envp.push_back(s.data());
    m_envp.push_back(nullptr);
    // One row more than there are pairs leaves room for the {null, null} pair that ends the list.
    // With two options the array has three rows.
    m_list.reset(new const char* [m_list_strings.size() + 1][2]);
    std::size_t i = 0;
    for (auto& [name, value] : m_list_strings) {
      m_list[i][0] = name.c_str();
      m_list[i++][1] = value.c_str();
    }
    m_list[i][0] = m_list[i][1] = nullptr;
    argc = static_cast<int>(m_args.size());
  }
  char** argv() { return m_argv.data(); }
  char** envp() { return m_envp.data(); }
  // A case without options passes a null list rather than a list holding just the end pair. The
  // declaration reads as a const method returning a pointer to rows of two strings, the form that
  // Parse and ORB_init take.
  const char* const (*list() const)[2] { return m_list_strings.empty() ? nullptr : m_list.get(); }
  // Reads the first argc pointers of the array as it stands now. Called before a parse it gives
  // the original arguments; called after, it gives what the parser left, in order.
  std::vector<std::string> Left() const {
    return std::vector<std::string>(m_argv.begin(), m_argv.begin() + argc);
  }
  // Public and not const because the parser lowers it in place when it takes options out of argv.
  // Left depends on the updated value.
  int argc = 0;

 private:
  static std::vector<std::string> Expanded(std::vector<std::string> v, const std::string& file) {
    for (auto& s : v) s = Expand(s, file);
    return v;
  }
  std::vector<std::string> m_args;
  std::vector<std::string> m_env;
  std::vector<std::pair<std::string, std::string>> m_list_strings;
  // These pointers, like those in m_envp and m_list, refer to strings owned by the vectors above,
  // so those must not change after construction. The unique_ptr member makes the class
  // non-copyable, so a copy cannot end up pointing into another object's strings.
  std::vector<char*> m_argv;
  std::vector<char*> m_envp;
  std::unique_ptr<const char* [][2]> m_list;
};

// Everything an option can change, as text: two parses that agree on it
// configured the same ORB.
std::string Fingerprint(const ORBOptions& o) {
  std::string endpoints;
  // Order and number of the endpoints both show in the text, so two parses that collect the same
  // endpoints in a different order do not compare equal.
  for (const TCPEndpoint& e : o.m_endpoints) endpoints += e.host + ":" + std::to_string(e.port) + ",";
  std::string ranges;
  // A range of 5000 to 5010 becomes "5000-5010,", and an empty list becomes no text between its
  // two bars.
  for (const IPPortRange& r : o.m_port_ranges) {
    ranges += std::to_string(r.low) + "-" + std::to_string(r.high) + ",";
  }
  const TransportLimits& l = o.m_limits;
  // An option whose field is missing here is invisible to the tests that compare fingerprints: a
  // refused parse could change it, or a spelling could fail to set it, unnoticed. Extend this when
  // an option is added.
  return o.m_orb_id + "|" + o.m_listen_host + "|" + o.m_endpoint_host + "|" +
         std::to_string(o.m_listen_port) + "|" + ranges + "|" +
         std::to_string(o.m_dispatch_threads) + "|" + std::to_string(o.m_spin_micros) + "|" +
         std::to_string(o.m_pollers) + "|" + std::to_string(o.m_tessera_keys) + "|" +
         std::to_string(o.RequestedTraceLevel()) + "|" + o.m_trace_file + "|" + o.m_poa_library + "|" +
         endpoints + "|" + std::to_string(l.giop.max_message_size) + "|" +
         std::to_string(l.giop.max_reassembled_size) + "|" +
         std::to_string(l.giop.max_open_fragmented) + "|" + std::to_string(l.max_connections) +
         "|" + std::to_string(l.max_outstanding) + "|" + std::to_string(l.idle_timeout_ms) + "|" +
         std::to_string(l.read_timeout_ms) + "|" + std::to_string(l.write_timeout_ms) + "|" +
         std::to_string(l.max_queued_output) + "|" + std::to_string(l.max_peer_memory);
}

struct Outcome {
  bool ok;
  std::string message;
  std::uint32_t status;
  std::string fingerprint;
  std::vector<std::string> left;
};

// Parses into fresh options, so the fingerprint shows the defaults plus what this one parse
// changed. The sources are used up by it: their argv is altered on success, so a second parse
// needs a new Sources.
Outcome ParseAll(Sources& sources) {
  ORBOptions options;
  ErrorInfo err;
  Outcome out{};
  out.ok = options.Parse(sources.argc, sources.argv(), sources.list(), sources.envp(), err,
                         out.message);
  out.status = err.GetStatus();
  out.fingerprint = Fingerprint(options);
  out.left = sources.Left();
  return out;
}

// ---------------------------------------------------------------------------
// Precedence: each source alone, then each over the ones below it.

struct SourceCase {
  const char* what;
  const char* file;  // the configuration file's text; null: no file written
  // Whatever options a case adds, "prog" and "x" must be its only other arguments, since the test
  // expects exactly these two to be left.
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::pair<std::string, std::string>> list;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  bool (*check)(const ORBOptions&);
};

const std::vector<SourceCase>& SourceCases() {
  static const std::vector<SourceCase> cases = {
      {"file alone, named on the command line",
       "# a comment\n\n  MaxConnections =  100 \r\n\tListenPort\t=5000\n",
       {"prog", "-ORBconfigFile", "@FILE", "x"},
       {},
       {},
       [](const ORBOptions& o) {
         // The file text mixes a comment, a blank line, leading blanks, a tab before the equals
         // sign and a carriage return at a line's end. Both values must still come out as bare
         // numbers.
         return o.m_limits.max_connections == 100 && o.m_listen_port == 5000;
       }},
      {"file alone, named by CORBEL_CONFIG",
       "MaxConnections = 100",
       {"prog", "x"},
       {"CORBEL_CONFIG=@FILE"},
       {},
       [](const ORBOptions& o) { return o.m_limits.max_connections == 100; }},
      {"environment alone; other variables, ORB-prefixed or not, are not options",
       nullptr,
       {"prog", "x"},
       {"PATH=/bin", "ORBIT_SOCKETDIR=/x", "ORB=1", "ORBMaxConnections=200", "XORBListenPort=1"},
       {},
       [](const ORBOptions& o) { return o.m_limits.max_connections == 200 && o.m_listen_port == 0; }},
      {"option list alone",
       nullptr,
       {"prog", "x"},
       {},
       {{"MaxConnections", "300"}, {"id", "listed"}},
       [](const ORBOptions& o) {
         return o.m_limits.max_connections == 300 && o.m_orb_id_given && o.m_orb_id == "listed";
       }},
      {"environment over file",
       "MaxConnections = 100\nListenPort = 5000\n",
       {"prog", "x"},
       {"CORBEL_CONFIG=@FILE", "ORBMaxConnections=200"},
       {},
       [](const ORBOptions& o) {
         // Precedence works option by option, not source by source: the environment's 200 replaces
         // the file's 100, while port 5000, which the environment does not mention, stays.
         return o.m_limits.max_connections == 200 && o.m_listen_port == 5000;
       }},
      {"command line over environment over file",
       "MaxConnections = 100\nListenPort = 5000\nDispatchThreads = 2\n",
       {"prog", "-ORBMaxConnections=400", "x", "-ORBconfigFile=@FILE"},
       {"ORBMaxConnections=200", "ORBListenPort=6000"},
       {},
       [](const ORBOptions& o) {
         // MaxConnections is in all three sources and argv's 400 wins over 200 and 100. ListenPort
         // takes the environment's 6000 over the file's 5000, and DispatchThreads comes from the
         // file alone. Here -ORBconfigFile stands after the plain argument "x", so options are
         // still read past it.
         return o.m_limits.max_connections == 400 && o.m_listen_port == 6000 &&
                o.m_dispatch_threads == 2;
       }},
      {"the list over the environment, argv over the list",
       nullptr,
       {"prog", "-ORBMaxConnections", "400", "x"},
       {"ORBMaxConnections=200", "ORBListenPort=6000", "ORBDispatchThreads=2"},
       {{"MaxConnections", "300"}, {"ListenPort", "7000"}},
       [](const ORBOptions& o) {
         // Here 400 comes from argv over the list's 300 and the environment's 200, 7000 from the
         // list over the environment's 6000, and 2 from the environment, which no higher source
         // contradicts.
         return o.m_limits.max_connections == 400 && o.m_listen_port == 7000 &&
                o.m_dispatch_threads == 2;
       }},
      {"-ORBconfigFile over CORBEL_CONFIG",
       "MaxConnections = 100",
       {"prog", "-ORBConfigFile", "@FILE", "x"},
       {"CORBEL_CONFIG=@DIR/does-not-exist.cfg"},
       {},
       [](const ORBOptions& o) { return o.m_limits.max_connections == 100; }},
      {"the file's endpoints add up",
       "endPoint = giop:tcp:127.0.0.1:5001\nendPoint = giop:tcp:127.0.0.1:5002\n",
       {"prog", "-ORBconfigFile", "@FILE", "x"},
       {},
       {},
       [](const ORBOptions& o) { return o.m_endpoints.size() == 2; }},
      {"a higher source's endpoints replace the file's",
       "endPoint = giop:tcp:127.0.0.1:5001\nendPoint = giop:tcp:127.0.0.1:5002\n",
       {"prog", "-ORBconfigFile", "@FILE", "x"},
       {"ORBendPoint=giop:tcp:127.0.0.1:6001"},
       {},
       [](const ORBOptions& o) { return o.m_endpoints.size() == 1 && o.m_endpoints[0].port == 6001; }},
      {"the list's and argv's endpoints add up, the list's first",
       nullptr,
       {"prog", "-ORBendPoint", "giop:tcp:127.0.0.1:7002", "x"},
       {"ORBendPoint=giop:tcp:127.0.0.1:6001"},
       {{"endPoint", "giop:tcp:127.0.0.1:7001"}},
       [](const ORBOptions& o) {
         // The list and argv count as one level for endpoints: 7001 and 7002 are both kept, while
         // together they drop the environment's 6001.
         return o.m_endpoints.size() == 2 && o.m_endpoints[0].port == 7001 &&
                o.m_endpoints[1].port == 7002;
       }},
  };
  return cases;
}

TEST(OptionSourcesTest, EachSourceAloneAndHigherSourcesWin) {
  // Counts just the cases that write a file, giving each a name of its own so that no case reads
  // another's text.
  int n = 0;
  for (const SourceCase& c : SourceCases()) {
    SCOPED_TRACE(c.what);
    const std::string file =
        c.file != nullptr ? WriteFile("case" + std::to_string(n++) + ".cfg", c.file) : "";
    Sources sources(c.args, c.env, c.list, file);
    ORBOptions options;
    ErrorInfo err;
    std::string message;
    ASSERT_TRUE(options.Parse(sources.argc, sources.argv(), sources.list(), sources.envp(), err,
                              message))
        << message;
    // An option leaves argv together with its value, in the two-word form as well as the "=" form,
    // and the remaining arguments keep their order.
    EXPECT_EQ(sources.Left(), (std::vector<std::string>{"prog", "x"}));
    EXPECT_TRUE(c.check(options)) << Fingerprint(options);
  }
}

// ---------------------------------------------------------------------------
// Refusals: every source says where, which option, what value and why, and
// nothing changes.

struct RefusalCase {
  const char* file;  // as in SourceCase
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::pair<std::string, std::string>> list;
  std::uint32_t status;
  const char* message;  // the whole message, "@FILE" and "@DIR" expanded
};

const std::vector<RefusalCase>& RefusalCases() {
  // The 12 characters of "TraceFile = " come on top of a value that already has the maximum
  // length, so the line is 12 over the limit. The string is static because the table keeps a
  // pointer to its characters.
  static const std::string long_line = "TraceFile = " + std::string(ConfigFile::kMaxLineLength, 'x');
  // Short comment lines, so that only the file's size is wrong.
  static const std::string oversized = [] {
    // Each added line is 10 octets. With the limit of 1048576 the loop stops after 104858 lines,
    // at 1048580 octets, just 4 over.
    std::string text;
    while (text.size() <= ConfigFile::kMaxFileSize) text += "# padding\n";
    return text;
  }();
  static const std::vector<RefusalCase> cases = {
      {"MaxConnections = 100\nNoSuchOption = 1\n", {"prog", "-ORBconfigFile", "@FILE"}, {}, {},
       IOPStatus::kBadArgument, "@FILE:2: NoSuchOption: unknown option (\"1\")"},
      {"# fine\nMaxConnections 100\n", {"prog", "-ORBconfigFile", "@FILE"}, {}, {},
       IOPStatus::kBadArgument, "@FILE:2: not name = value (\"MaxConnections 100\")"},
      {"-ORBMaxConnections = 100\n", {"prog"}, {"CORBEL_CONFIG=@FILE"}, {},
       IOPStatus::kBadArgument, "@FILE:1: not name = value (\"-ORBMaxConnections = 100\")"},
      {"= more\n", {"prog"}, {"CORBEL_CONFIG=@FILE"}, {}, IOPStatus::kBadArgument,
       "@FILE:1: not name = value (\"= more\")"},
      {"\n\ngiopMaxMsgSize = 8\n", {"prog", "-ORBconfigFile", "@FILE"}, {}, {},
       IOPStatus::kBadArgument, "@FILE:3: giopMaxMsgSize: not a number 64..4294967295 (\"8\")"},
      {"configFile = @FILE\n", {"prog", "-ORBconfigFile", "@FILE"}, {}, {},
       IOPStatus::kBadArgument,
       "@FILE:1: configFile: names the configuration file only on the command line or in "
       "CORBEL_CONFIG (\"@FILE\")"},
      {long_line.c_str(), {"prog", "-ORBconfigFile", "@FILE"}, {}, {}, IOPStatus::kBadArgument,
       "@FILE:1: line longer than 8192 characters"},
      {nullptr, {"prog", "-ORBconfigFile", "@DIR/missing.cfg"}, {}, {}, IOPStatus::kInitialize,
       "-ORBconfigFile: cannot be opened: No such file or directory (\"@DIR/missing.cfg\")"},
      {nullptr, {"prog"}, {"CORBEL_CONFIG=@DIR/missing.cfg"}, {}, IOPStatus::kInitialize,
       "CORBEL_CONFIG: cannot be opened: No such file or directory (\"@DIR/missing.cfg\")"},
      {nullptr, {"prog", "-ORBConfigFile=@DIR"}, {}, {}, IOPStatus::kInitialize,
       "-ORBConfigFile: not a regular file (\"@DIR\")"},
      {nullptr, {"prog", "-ORBConfigFile=@DIR/fifo"}, {}, {}, IOPStatus::kInitialize,
       "-ORBConfigFile: not a regular file (\"@DIR/fifo\")"},
      {oversized.c_str(), {"prog", "-ORBconfigFile", "@FILE"}, {}, {}, IOPStatus::kBadArgument,
       "@FILE: larger than 1048576 octets"},
      {nullptr, {"prog", "-ORBconfigFile="}, {}, {}, IOPStatus::kBadArgument,
       "-ORBconfigFile: not a usable path (\"\")"},
      {nullptr, {"prog"}, {"ORBNoSuchOption=1"}, {}, IOPStatus::kBadArgument,
       "environment: ORBNoSuchOption: unknown option (\"1\")"},
      {nullptr, {"prog"}, {"ORBtraceFile="}, {}, IOPStatus::kBadArgument,
       "environment: ORBtraceFile: not a usable path (\"\")"},
      {nullptr, {"prog"}, {"ORBconfigFile=x.cfg"}, {}, IOPStatus::kBadArgument,
       "environment: ORBconfigFile: names the configuration file only on the command line or in "
       "CORBEL_CONFIG (\"x.cfg\")"},
      {nullptr, {"prog"}, {}, {{"NoSuchOption", "1"}}, IOPStatus::kBadArgument,
       "option list: NoSuchOption: unknown option (\"1\")"},
      {nullptr, {"prog", "-ORBgiopMaxMsgSize", "8"}, {}, {}, IOPStatus::kBadArgument,
       "-ORBgiopMaxMsgSize: not a number 64..4294967295 (\"8\")"},
      // A bad command line is refused before the file is even looked for.
      {nullptr, {"prog", "-ORBconfigFile", "@DIR/missing.cfg", "-ORBNoSuchOption", "1"}, {}, {},
       IOPStatus::kBadArgument, "-ORBNoSuchOption: unknown option (\"1\")"},
  };
  return cases;
}

TEST(OptionSourcesTest, RefusalsNameTheSourceTheOptionTheValueAndTheReason) {
  int n = 0;
  for (const RefusalCase& c : RefusalCases()) {
    const std::string file =
        c.file != nullptr ? WriteFile("refusal" + std::to_string(n++) + ".cfg", c.file) : "";
    SCOPED_TRACE(Expand(c.message, file));
    Sources sources(c.args, c.env, c.list, file);
    // Taken before the parse, because ParseAll works on this same argv.
    const std::vector<std::string> before = sources.Left();
    const Outcome out = ParseAll(sources);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, Expand(c.message, file));
    EXPECT_EQ(out.left, before);                         // argv untouched
    // The first case has a good line, MaxConnections = 100, before the bad one. Matching the
    // defaults here shows that the good line was not applied either.
    EXPECT_EQ(out.fingerprint, Fingerprint(ORBOptions()));  // nothing applied
  }
}

// The option list's pair without a value ends the list's reading with a
// refusal rather than a null dereference.
TEST(OptionSourcesTest, ListPairWithoutValueIsRefused) {
  // Written by hand because Sources stores each value as a string and so cannot express a null
  // one.
  const char* const list[][2] = {{"MaxConnections", nullptr}, {nullptr, nullptr}};
  char prog[] = "prog";
  char* argv[] = {prog, nullptr};
  int argc = 1;
  ORBOptions options;
  ErrorInfo err;
  std::string message;
  // The environment is passed as null, so the option list is the one source that can cause this
  // refusal.
  EXPECT_FALSE(options.Parse(argc, argv, list, nullptr, err, message));
  EXPECT_EQ(message, "option list: MaxConnections: missing value");
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
}

// ---------------------------------------------------------------------------
// omniORB's spellings: every row of the table, in every source, does what
// Corbel's own name does.

std::string SampleValue(const std::string& corbel_name) {
  // Each value must be accepted by its option and differ from the default, because the test
  // requires the fingerprint to change. A new target name in the table needs a line here;
  // otherwise the empty result stops the test.
  if (corbel_name == "TraceLevel") return "10";
  if (corbel_name == "TraceFile") return "corbel-trace.log";  // not opened by Parse
  if (corbel_name == "MaxMessageSize") return "4096";
  // The path itself is not in the fingerprint, so the option shows its effect through the 77
  // connections the file sets. The file has its own name because the test rewrites "spelling.cfg"
  // for each outcome.
  if (corbel_name == "ConfigFile") return WriteFile("spelled.cfg", "MaxConnections = 77\n");
  return "";
}

TEST(OptionSpellingsTest, EachOmniORBSpellingEqualsCorbelsOption) {
  std::size_t count = 0;
  const OptionSpellings::Row* rows = OptionSpellings::Rows(count);
  // An empty table would let the loop below pass without checking anything.
  ASSERT_GT(count, 0u);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string other = rows[i].other;
    const std::string corbel = rows[i].corbel;
    const std::string value = SampleValue(corbel);
    SCOPED_TRACE(other + " -> " + corbel);
    ASSERT_FALSE(value.empty()) << "a row without a sample value";
    EXPECT_EQ(OptionSpellings::Canonical(other), corbel);
    // Canonical must leave Corbel's own names as they are, so it can be applied to a name without
    // knowing which spelling it is.
    EXPECT_EQ(OptionSpellings::Canonical(corbel), corbel);
    // argv, the environment and the file; the same outcome under both names.
    auto outcome = [&](const std::string& name, int source) {
      // Written for all three sources but named to the parser just for source 2. Both spellings
      // use the same path, so messages that quote it stay comparable.
      const std::string file = WriteFile("spelling.cfg", name + " = " + value + "\n");
      std::vector<std::string> args = {"prog"};
      std::vector<std::string> env;
      if (source == 0) args = {"prog", "-ORB" + name, value};
      if (source == 1) env = {"ORB" + name + "=" + value};
      if (source == 2) env = {"CORBEL_CONFIG=" + file};
      Sources sources(args, env, {}, file);
      Outcome out = ParseAll(sources);
      // A refusal names the option as it was written; compare the rest.
      if (const std::size_t at = out.message.find(name + ":"); at != std::string::npos) {
        // For example, "environment: ORBconfigFile: names the..." and its ConfigFile twin both
        // become "environment: ORBNAME: names the...", so the two can be compared as whole
        // strings.
        out.message.replace(at, name.size(), "NAME");
      }
      return out;
    };
    for (int source = 0; source < 3; ++source) {
      SCOPED_TRACE(source);
      const Outcome mine = outcome(corbel, source);
      const Outcome theirs = outcome(other, source);
      EXPECT_EQ(theirs.ok, mine.ok) << theirs.message << " / " << mine.message;
      EXPECT_EQ(theirs.message, mine.message);
      EXPECT_EQ(theirs.fingerprint, mine.fingerprint);
      // On the command line each of Corbel's own options works.
      if (source == 0) {
        // Success is required for argv alone because ConfigFile is refused in the environment and
        // inside a file. There the test asks just that both names are refused alike.
        EXPECT_TRUE(mine.ok) << mine.message;
        // Without this, two names that are both accepted and then ignored would count as equal.
        EXPECT_NE(mine.fingerprint, Fingerprint(ORBOptions()));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// ORB_init itself: the 4-argument form, and the process environment.

// Sets an environment variable for the holder's lifetime and restores what
// was there before (set or unset).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : m_name(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may not stay valid
    // once the variable changes.
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    // An empty optional means the variable was not set, which differs from being set to an empty
    // string. The first case must end in unsetenv.
    if (m_old) {
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  // A copy would restore the variable a second time, possibly after another holder had changed it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

TEST(ORBInitOptionsTest, FourArgumentFormTakesTheListBelowArgv) {
  const char* options[][2] = {
      {"id", "listed"}, {"MaxConnections", "50"}, {"DispatchThreads", "2"}, {nullptr, nullptr}};
  Sources sources({"prog", "-ORBMaxConnections", "60", "rest"}, {}, {}, "");
  CORBA::ORB_var orb = CORBA::ORB_init(sources.argc, sources.argv(), "", options);
  EXPECT_EQ(sources.Left(), (std::vector<std::string>{"prog", "rest"}));
  // This is a reference into the ORB, so its values are read before destroy. The cast relies on
  // ORB_init returning an ORBImpl.
  const ORBOptions& got = static_cast<ORBImpl*>(orb.in())->GetOptions();
  EXPECT_STREQ(static_cast<ORBImpl*>(orb.in())->GetId(), "listed");
  // argv's 60 wins over the list's 50, while the 2 threads below come from the list because argv
  // does not name them.
  EXPECT_EQ(got.m_limits.max_connections, 60u);
  EXPECT_EQ(got.m_dispatch_threads, 2u);
  orb->destroy();

  Sources none({"prog"}, {}, {}, "");
  // A null list must be accepted as a call without options.
  CORBA::ORB_var plain = CORBA::ORB_init(none.argc, none.argv(), "nulllist", nullptr);
  plain->destroy();
}

// ORB_init reads the process environment; its refusals print one error
// line as the command line's do.
TEST(ORBInitOptionsTest, EnvironmentAndFileRefusalsPrintOneErrorLine) {
  struct Case {
    const char* variable;
    const char* value;
    const char* exception;
    const char* line;  // "@DIR" expanded
  };
  const Case kCases[] = {
      {"ORBMaxConnections", "many", "IDL:omg.org/CORBA/BAD_PARAM:1.0",
       "error: ORB_init: environment: ORBMaxConnections: not a number 1..1000000 (\"many\"): "
       "BAD_PARAM minor 98618 (BadArgument)"},
      {"CORBEL_CONFIG", "@DIR/absent.cfg", "IDL:omg.org/CORBA/INITIALIZE:1.0",
       "error: ORB_init: CORBEL_CONFIG: cannot be opened: No such file or directory "
       "(\"@DIR/absent.cfg\"): INITIALIZE minor 97070 (Initialize)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.variable);
    // Declared inside the loop so that the variable is restored before the next case. Otherwise
    // the bad ORBMaxConnections would still be set when the CORBEL_CONFIG case runs, and could be
    // refused in its place.
    ScopedVariable variable(c.variable, Expand(c.value, "").c_str());
    // Capturing must begin before ORB_init, which prints the line while it refuses the options.
    TraceCapture trace(TraceCapture::kErrorsOnly);
    Sources sources({"prog", "-ORBid", "refused"}, {}, {}, "");
    try {
      CORBA::ORB_var orb = CORBA::ORB_init(sources.argc, sources.argv(), "");
      // Reached just when ORB_init accepts the bad value. The ORB is then shut down before the
      // failure is recorded, so that it does not live on into the next case.
      orb->destroy();
      ADD_FAILURE() << "accepted";
    } catch (const CORBA::SystemException& e) {
      EXPECT_STREQ(e.get_id(), c.exception);
    }
    // Comparing the whole vector checks the number of lines as well as the text: a second error
    // line fails the test just as a missing one does.
    EXPECT_EQ(trace.TakeLines(), std::vector<std::string>{Expand(c.line, "")});
  }
}

}  // namespace
