// Stringified references against a real CORBA peer: omniORB's catior must
// decode what IOR writes, and IOR must read what omniORB's genior writes.
// Both tools only encode or decode (no network); the tests skip when the
// tools are not installed (Debian package omniorb).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/ref/ExpirationPolicy.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ORBObjKey.h"

namespace {

using Octets = std::vector<std::uint8_t>;

constexpr const char* kTypeId = "IDL:corbel.test/Echo:1.0";
constexpr const char* kHost = "peer.example.org";
constexpr std::uint16_t kPort = 40123;

// The tool's absolute path on PATH, or "" when it is not installed.
std::string FindTool(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs the tool with arguments that need no quoting (hex, ids, host names)
// and gives its standard output and error; `status` gets the exit code.
std::string RunTool(const std::string& tool, const std::string& args, int& status) {
  const std::string command = tool + " " + args + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int raw = ::pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < size; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

// An object key of ours with every field set, as the adapter layer makes it.
Octets MakeKeyOctets() {
  ErrorInfo err;
  IOPRef<ORBObjKey> key(new ORBObjKey(err));
  key->SetKeyType(6);
  EXPECT_TRUE(key->SetOAId("\\child\\grandchild"));
  IOPRef<OID> oid(new OID("object-7", 8, 1));
  key->SetOID(oid.get());
  EXPECT_TRUE(key->SetInterfaceId(kTypeId));
  IOPRef<ExpirationPolicy> policy(new ExpirationPolicy());
  policy->SetKind(1);
  policy->SetFirstValue(0x01020304);
  policy->SetSecondValue(42);
  key->SetExpirationPolicy(policy.get());
  key->Encode(err);
  EXPECT_FALSE(err.IsSet()) << err.GetStatus();
  const Encapsulation* encoded = key->GetEncapsulation();
  return Octets(encoded->Data(), encoded->Data() + encoded->Length());
}

// What catior -x prints for the first IIOP profile: "1. IIOP 1.2 host port
// 0x<key>  (n bytes)".
struct CatiorProfile {
  bool found = false;
  std::string version;
  std::string host;
  std::string port;
  std::string key;
};

CatiorProfile FirstIIOPProfile(const std::string& output) {
  CatiorProfile profile;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number;
    std::string protocol;
    if (!(words >> number >> protocol) || protocol != "IIOP") continue;
    profile.found = static_cast<bool>(words >> profile.version >> profile.host >> profile.port >>
                                      profile.key);
    return profile;
  }
  return profile;
}

// What follows `label` on the first catior line holding it, spaces
// trimmed; "?" without such a line. "char native" does not match "wchar
// native": the label must start the line's text or follow a space.
std::string CatiorLine(const std::string& output, const std::string& label) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(label);
    if (at == std::string::npos || (at != 0 && line[at - 1] != ' ')) continue;
    std::string rest = line.substr(at + label.size());
    const std::size_t first = rest.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    const std::size_t last = rest.find_last_not_of(" \r");
    return rest.substr(first, last - first + 1);
  }
  return "?";
}

TEST(InteropIORTest, CatiorDecodesWhatWeWrite) {
  const std::string catior = FindTool("catior");
  if (catior.empty()) GTEST_SKIP() << "omniORB's catior is not installed";
  const Octets key = MakeKeyOctets();
  ErrorInfo err;
  IOPRef<IOR> ior(new IOR());
  ASSERT_TRUE(ior->SetTypeId(kTypeId));
  ior->AddIIOPProfile(kHost, kPort, key.data(), key.size(), err);
  IOPString text;
  ASSERT_TRUE(ior->ToString(text, err)) << err.GetStatus();

  int status = 0;
  const std::string output = RunTool(catior, std::string("-x ") + text.Get(), status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find(std::string("Type ID: \"") + kTypeId + "\""), std::string::npos) << output;
  const CatiorProfile profile = FirstIIOPProfile(output);
  ASSERT_TRUE(profile.found) << output;
  EXPECT_EQ(profile.version, "1.2");
  EXPECT_EQ(profile.host, kHost);
  EXPECT_EQ(profile.port, std::to_string(kPort));
  EXPECT_EQ(profile.key, "0x" + Hex(key.data(), key.size())) << output;
  // The code-sets component decodes to the sets we announce, each on the
  // line catior gives its role.
  EXPECT_NE(output.find("TAG_CODE_SETS"), std::string::npos) << output;
  EXPECT_EQ(CatiorLine(output, "char native code set:"), "ISO-8859-1") << output;
  EXPECT_EQ(CatiorLine(output, "char conversion code sets:"), "UTF-8") << output;
  EXPECT_EQ(CatiorLine(output, "wchar native code set:"), "UTF-16") << output;
  EXPECT_EQ(CatiorLine(output, "wchar conversion code sets:"), "") << output;
}

TEST(InteropIORTest, WeReadWhatGeniorWrites) {
  const std::string genior = FindTool("genior");
  if (genior.empty()) GTEST_SKIP() << "omniORB's genior is not installed";
  const Octets our_key = MakeKeyOctets();
  const Octets binary_key = {0x00, 0xFF, 0x10, 0x00, 0x7F};
  for (const Octets& key : {our_key, binary_key}) {
    SCOPED_TRACE(Hex(key.data(), key.size()));
    int status = 0;
    std::string output = RunTool(genior,
                             std::string("-x ") + kTypeId + " " + kHost + " " +
                                 std::to_string(kPort) + " 0x" + Hex(key.data(), key.size()),
                             status);
    ASSERT_EQ(status, 0) << output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    ErrorInfo err;
    IOPRef<IOR> ior(IOR::FromString(output.c_str(), err));
    ASSERT_TRUE(ior) << err.GetStatus() << " for " << output;
    EXPECT_STREQ(ior->GetTypeId(), kTypeId);
    ASSERT_TRUE(ior->HasIIOPProfile());
    EXPECT_EQ(ior->GetIIOPVersion().major, 1);
    EXPECT_STREQ(ior->GetIIOPHost(), kHost);
    EXPECT_EQ(ior->GetIIOPPort(), kPort);
    EXPECT_EQ(Octets(ior->GetIIOPObjectKey(),
                     ior->GetIIOPObjectKey() + ior->GetIIOPObjectKeyLength()),
              key);
  }
}

}  // namespace
