// Where the ORB listens and what its references say: -ORBendPoint parsing,
// IIOP 1.2 profiles with the bound addresses (further ones as
// TAG_ALTERNATE_IIOP_ADDRESS), a listener on a free port at the first
// reference by default, binds that fail (no reference, a line naming the
// endpoint and the reason), a fixed port that keeps references valid
// across a restart, readable keys forwarded on the wire, and corbaloc URLs
// in string_to_object.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "TransportFixture.h"
#include "support/TraceCapture.h"
#include "orbcore/corba/CORBA.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/orb/EndpointRegistry.h"
#include "orbcore/orb/KAJCurrentImpl.h"
#include "orbcore/orb/ORBOptions.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/ObjRef.h"

namespace wire_test {
namespace {

// Gives the parser an argv of its own. The vector is taken by value so that data() yields writable
// characters, and "prog" goes in before the pointers are collected, since a later insert could
// move the strings. Only success or failure is returned; the error and the message are dropped.
bool ParseOptions(std::vector<std::string> args, ORBOptions& options) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  ErrorInfo err;
  std::string message;
  return options.Parse(argc, argv.data(), err, message);
}

// Each row is parsed into an ORBOptions of its own, so no row inherits endpoints or limits from
// the one before. A second part then checks the parsed values themselves.
TEST(EndpointOptionTest, EndpointsAndLimitsParseOrAreRefused) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    // Compared only for rows that parse; the 0 in a refused row is never looked at.
    std::size_t endpoints;
  } cases[] = {
      {{"-ORBendPoint", "giop:tcp:127.0.0.1:0"}, true, 1},
      {{"-ORBendPoint=giop:tcp:[::1]:5000", "-ORBendPoint=giop:tcp:host-1.example:7"}, true, 2},
      {{"-ORBendPoint=giop:tcp::0"}, true, 1},  // every interface
      {{"-ORBendPoint=giop:udp:h:1"}, false, 0},
      {{"-ORBendPoint=giop:tcp:h"}, false, 0},
      {{"-ORBendPoint=giop:tcp:h:70000"}, false, 0},
      {{"-ORBendPoint=giop:tcp:h:-1"}, false, 0},
      {{"-ORBendPoint=giop:tcp:::1:5"}, false, 0},  // IPv6 without brackets
      {{"-ORBendPoint=giop:tcp:[::1]5"}, false, 0},
      {{"-ORBendPoint=giop:tcp:[]:5"}, false, 0},
      {{"-ORBendPoint=giop:tcp:a\nb:5"}, false, 0},
      {{"-ORBendpoint=giop:tcp:h:5"}, false, 0},  // names are case-sensitive
      {{"-ORBMaxMessageSize=4096", "-ORBReadTimeout=0", "-ORBMaxConnections=3"}, true, 0},
      {{"-ORBMaxMessageSize=10"}, false, 0},
      {{"-ORBReadTimeout=soon"}, false, 0},
      {{"-ORBMaxConnections=0"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ORBOptions options;
    EXPECT_EQ(ParseOptions(c.args, options), c.ok);
    if (c.ok) {
      EXPECT_EQ(options.m_endpoints.size(), c.endpoints);
    }
  }
  // The table only counts endpoints, so this part looks inside one. The brackets of [::1] belong
  // to the option syntax and are gone from the stored host, which is marked as IPv6 instead.
  ORBOptions options;
  ASSERT_TRUE(ParseOptions({"-ORBendPoint=giop:tcp:[::1]:5000", "-ORBMaxMessageSize=4096"}, options));
  EXPECT_EQ(options.m_endpoints[0].host, "::1");
  EXPECT_TRUE(options.m_endpoints[0].ipv6);
  EXPECT_EQ(options.m_endpoints[0].port, 5000);
  EXPECT_EQ(options.m_limits.giop.max_message_size, 4096u);
  ORBOptions defaults;
  // 2u << 20 is 2 * 1048576 = 2097152 bytes.
  EXPECT_EQ(defaults.m_limits.giop.max_message_size, 2u << 20);  // 2 MiB
}

// A reference to adapter "R" of `orb`, addressed by its endpoint registry
// as every reference an adapter makes is; the registry's status in `err`.
IOPRef<ObjRef> TryMakeRef(ORBImpl* orb, ErrorInfo& err) {
  IOPRef<ObjKey> key(request_test::KeyFor("\\R"));
  key->Encode(err);
  IOPRef<ObjRef> ref(new ObjRef(orb, err));
  ref->SetObjKey(key.get(), err);
  ref->SetInterfaceId("IDL:Bench/Echo:1.0", err);
  std::uint32_t endpoint = 0;
  orb->GetEndpointRegistry()->RegisterEndpoint(orb->GetKAJCurrentImpl(), &endpoint, 0, err);
  // Nothing may have failed up to here. An error that the caller finds in `err` afterwards
  // therefore comes from AddProfiles, the step that needs a listener, and the bind failure test
  // relies on that.
  EXPECT_FALSE(err.IsSet()) << err.GetStatus();
  (void)orb->GetEndpointRegistry()->AddProfiles(ref.get(), nullptr, endpoint, 0, err);
  // Pairs with RegisterEndpoint above and runs even when AddProfiles failed, so a failed attempt
  // does not leave the endpoint registered.
  orb->GetEndpointRegistry()->ReleaseEndpoint(endpoint);
  return ref;
}

// For tests in which listening has to work. The check is not fatal: after a failure the caller
// still gets the reference object, so a test that goes on to use the IOR should check it for null
// first.
IOPRef<ObjRef> MakeRef(ORBImpl* orb) {
  ErrorInfo err;
  IOPRef<ObjRef> ref = TryMakeRef(orb, err);
  EXPECT_FALSE(err.IsSet()) << err.GetStatus();
  return ref;
}

// Binding is the real test, because a machine can hand out IPv6 sockets without having ::1
// configured. The zeroed address leaves the port at 0, so the kernel picks one and a busy port
// cannot make the answer false.
bool IPv6LoopbackWorks() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Binds port 0 on the loopback address, asks getsockname which port the kernel chose, and closes
// the socket so that the ORB under test can bind that number itself. Use it where a port must be
// known before the ORB exists.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  // The port is stored in network byte order. Port 5000 is 0x1388, which a little-endian machine
  // would read as 0x8813, or 34835, without the conversion.
  return ntohs(a.sin_port);
}

// Starts the ORB with two endpoints on ports of the kernel's choosing. Without a usable ::1 the
// second one is another IPv4 loopback endpoint, so the tests can count on two listeners on any
// machine.
class TwoEndpointsTest : public TransportFixture {
 protected:
  TwoEndpointsTest()
      : TransportFixture({"-ORBendPoint=giop:tcp:127.0.0.1:0",
                          IPv6LoopbackWorks() ? "-ORBendPoint=giop:tcp:[::1]:0"
                                              : "-ORBendPoint=giop:tcp:127.0.0.1:0"}) {}
};

TEST_F(TwoEndpointsTest, ProfilesCarryTheBoundAddressesAndEachOneAnswers) {
  const std::vector<TCPEndpoint> listening =
      m_orb.Get()->GetProtocolTower()->GetListeningEndpoints();
  // Fatal, because the checks below index both entries. Their order matters too: the first
  // endpoint becomes the address of the profile and the second its alternate.
  ASSERT_EQ(listening.size(), 2u);
  IOPRef<ObjRef> ref = MakeRef(m_orb.Get());
  IOR* ior = ref->GetIOR();
  ASSERT_NE(ior, nullptr);
  EXPECT_EQ(ior->GetIIOPVersion().minor, 2);
  EXPECT_STREQ(ior->GetIIOPHost(), "127.0.0.1");
  EXPECT_EQ(ior->GetIIOPPort(), listening[0].port);
  ASSERT_EQ(ior->GetAlternateCount(), 1u);
  EXPECT_EQ(ior->GetAlternateHost(0), listening[1].host);
  EXPECT_EQ(ior->GetAlternatePort(0), listening[1].port);
  // The stringified reference keeps them.
  CORBA::Object_var obj = CORBA::Object::KAJ__Create(ref.get());
  CORBA::String_var text = m_orb.Get()->object_to_string(obj);
  // FromString needs an ErrorInfo it can refer to. The temporary lives until the end of the full
  // expression, which covers the call, and a failure shows as a null result in the next check.
  IOPRef<IOR> back(IOR::FromString(text, *std::make_unique<ErrorInfo>()));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->GetAlternateCount(), 1u);
  EXPECT_EQ(back->GetAlternatePort(0), listening[1].port);
  // Built from pointer and length because an object key is binary and may contain zero octets.
  const std::string key(reinterpret_cast<const char*>(ior->GetIIOPObjectKey()),
                        ior->GetIIOPObjectKeyLength());
  // The same key goes to each listener over a connection of its own, which shows that the
  // alternate address leads to the same object as the main one.
  for (const TCPEndpoint& e : listening) {
    SCOPED_TRACE(e.ToString());
    WireClient client(e.port, e.host.c_str());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(RequestFor(1, key, "ping")));
    Message m;
    GIOPReplyView reply;
    ASSERT_TRUE(client.Read(m));
    ASSERT_TRUE(AsReply(m, reply));
    EXPECT_EQ(reply.status, GIOP::ReplyStatus::kNoException);
  }
}

// Adapter "R" of `orb` answering on the ORB's own threads for as long as
// it lives.
class Served {
 public:
  // The order counts: the manager is made and installed in the ORB, then the adapter is created in
  // it, and only then does the thread enter run(), so no request is served before "R" exists. The
  // thread captures the ORB pointer by value and does not depend on this object's address.
  explicit Served(ORBImpl* orb) : m_orb(orb) {
    ErrorInfo err;
    m_manager.reset(new OAManagerImpl(orb, err));
    orb->SetOAManagerForTest(m_manager.get(), err);
    m_root.reset(m_manager->CreateOA("R", m_processor.get(), nullptr, nullptr, err));
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    m_runner = std::thread([orb] { orb->run(); });
  }
  // shutdown(false) asks the ORB to stop without waiting, and join then waits for run() to return.
  // The join has to happen here: destroying a std::thread that is still joinable ends the process,
  // and the adapter and processor must outlive the last request.
  ~Served() {
    m_orb->shutdown(false);
    m_runner.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

 private:
  // Not owned. Declare a Served after its ORB, so that it is destroyed first and can still call
  // shutdown on it.
  ORBImpl* const m_orb;
  IOPRef<OAManagerImpl> m_manager;
  // Made by the member initializer so that it is ready when the constructor body hands it to
  // CreateOA. Being declared before m_root, it is released after it.
  IOPRef<request_test::ScriptedProcessor> m_processor{new request_test::ScriptedProcessor};
  IOPRef<ObjectAdapterImpl> m_root;
  std::thread m_runner;
};

// A ping to the object of `ior`, sent to `address` (numeric) at its port.
bool Pings(const IOR* ior, const char* address) {
  // Only the port comes from the reference. Taking the address separately lets a test reach an
  // object whose published host name does not resolve on this machine.
  WireClient client(ior->GetIIOPPort(), address);
  const std::string key(reinterpret_cast<const char*>(ior->GetIIOPObjectKey()),
                        ior->GetIIOPObjectKeyLength());
  Message m;
  GIOPReplyView reply;
  // The chain stops at the first step that fails, so the status is read only from a reply that was
  // really decoded.
  return client.Send(RequestFor(1, key, "ping")) && client.Read(m) && AsReply(m, reply) &&
         reply.status == GIOP::ReplyStatus::kNoException;
}

std::string MachineName() {
  // Zero-filled and passed with one byte less than its size, so the name ends in a zero even if
  // gethostname cuts it short.
  char name[256] = {};
  EXPECT_EQ(::gethostname(name, sizeof(name) - 1), 0);
  return name;
}

// The first IPv4 address `host` resolves to, numeric ("" when none).
std::string NumericAddress(const std::string& host) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup leaves no list to free, so returning here leaks nothing.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof(text));
  ::freeaddrinfo(found);
  return text;
}

// The expected sequence is no listener after ORB_init, one after the first reference, and still
// one after the second, with both references carrying the same port.
TEST(ListeningTest, WithoutAnEndpointOptionTheFirstReferenceListensOnAFreePort) {
  request_test::TestORB orb("no-endpoint");
  // In-process uses open no socket: only a reference needs one.
  EXPECT_TRUE(orb.Get()->GetProtocolTower()->GetListeningEndpoints().empty());
  Served served(orb.Get());
  IOPRef<ObjRef> ref = MakeRef(orb.Get());
  const IOR* ior = ref->GetIOR();
  ASSERT_NE(ior, nullptr);
  // Port 0 would mean that the requested port was published instead of the one the kernel bound.
  EXPECT_NE(ior->GetIIOPPort(), 0);
  EXPECT_EQ(ior->GetIIOPHost(), MachineName());
  ASSERT_EQ(orb.Get()->GetProtocolTower()->GetListeningEndpoints().size(), 1u);
  // Every interface listens, so the published name reaches it.
  const std::string address = NumericAddress(ior->GetIIOPHost());
  ASSERT_FALSE(address.empty()) << "the machine's name does not resolve";
  EXPECT_TRUE(Pings(ior, address.c_str())) << address;
  // Later references share the listener.
  EXPECT_EQ(MakeRef(orb.Get())->GetIOR()->GetIIOPPort(), ior->GetIIOPPort());
  EXPECT_EQ(orb.Get()->GetProtocolTower()->GetListeningEndpoints().size(), 1u);
}

// Covers the two parts of a profile's address separately: first a host name given by option with a
// free port, then a fixed port. The inner block ends the first ORB and its thread before the
// second ORB is made.
TEST(ListeningTest, TheEndpointHostAndAFixedPortAreWhatProfilesCarry) {
  {
    request_test::TestORB orb("endpoint-host", {"-ORBEndpointHost=corbel.test"});
    Served served(orb.Get());
    IOPRef<ObjRef> ref = MakeRef(orb.Get());
    EXPECT_STREQ(ref->GetIOR()->GetIIOPHost(), "corbel.test");
    EXPECT_NE(ref->GetIOR()->GetIIOPPort(), 0);
    // The published name need not resolve. The listener is reached through the loopback address,
    // so only the text in the profile depends on the option.
    EXPECT_TRUE(Pings(ref->GetIOR(), "127.0.0.1"));
  }
  const std::uint16_t port = FreePort();
  request_test::TestORB orb("fixed-port", {"-ORBListenPort=" + std::to_string(port)});
  // The fixed port's listener, too, opens for the first reference.
  EXPECT_TRUE(orb.Get()->GetProtocolTower()->GetListeningEndpoints().empty());
  IOPRef<ObjRef> ref = MakeRef(orb.Get());
  EXPECT_EQ(ref->GetIOR()->GetIIOPPort(), port);
  ASSERT_EQ(orb.Get()->GetProtocolTower()->GetListeningEndpoints().size(), 1u);
  // No Served runs this ORB, so the test stops at the connection and sends no request.
  WireClient client(port);
  EXPECT_TRUE(client.Connected());
}

// A port of the loopback address that another socket listens on.
class BusyPort {
 public:
  // Holds the port for the lifetime of the object. The address starts with port 0, and getsockname
  // then reports the port that the kernel assigned.
  BusyPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // On Linux a listening socket keeps the address taken even against a socket that sets
    // SO_REUSEADDR, so the ORB's bind fails whether or not it uses that option.
    EXPECT_EQ(::listen(m_fd, 1), 0);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
    m_port = std::to_string(ntohs(a.sin_port));
  }
  ~BusyPort() { ::close(m_fd); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  const std::string& Port() const { return m_port; }

 private:
  const int m_fd;
  std::string m_port;
};

// Each row names the options, the moment at which the failure must show, the status and the text
// expected in the trace. Both busy ports stay held for the whole test, so a range made of the two
// has no free port to fall back on.
TEST(ListeningTest, ABindThatFailsMakesNoReferenceAndSaysWhy) {
  const BusyPort busy;
  const BusyPort other;
  // The expected reasons are built from the errno values rather than spelled out, so they follow
  // the wording of the platform's own messages.
  const std::string in_use = std::generic_category().message(EADDRINUSE);
  const std::string not_here = std::generic_category().message(EADDRNOTAVAIL);
  constexpr const char* kNotOurs = "203.0.113.9";  // TEST-NET-3: no machine has it
  // An -ORBendPoint is bound during ORB_init, which then throws. The listen host, listen port and
  // port range options are bound only when the first reference is made, so there ORB_init succeeds
  // and the error arrives through ErrorInfo. Malformed values fail at init whichever option they
  // belong to.
  enum When { kAtInit, kAtReference };
  const struct {
    std::vector<std::string> options;
    When when;
    std::uint32_t status;
    std::string line;  // what the trace line names, besides the reason
    std::string reason;
  } cases[] = {
      {{"-ORBListenPort=" + busy.Port()}, kAtReference, IOPStatus::kInitialize,
       "giop:tcp::" + busy.Port() + " (-ORBListenPort)", in_use},
      {{"-ORBListenHost=127.0.0.1", "-ORBListenPort", busy.Port()}, kAtReference,
       IOPStatus::kInitialize, "giop:tcp:127.0.0.1:" + busy.Port(), in_use},
      {{"-ORBPortRange=" + busy.Port() + "," + other.Port()}, kAtReference, IOPStatus::kInitialize,
       "(-ORBPortRange " + busy.Port() + "-" + busy.Port() + " " + other.Port() + "-" +
           other.Port() + ")",
       in_use},
      {{"-ORBendPoint=giop:tcp:127.0.0.1:" + busy.Port()}, kAtInit, IOPStatus::kInitialize,
       "giop:tcp:127.0.0.1:" + busy.Port() + " (-ORBendPoint)", in_use},
      {{"-ORBListenHost", kNotOurs}, kAtReference, IOPStatus::kInitialize,
       std::string("giop:tcp:") + kNotOurs + ":0 (any free port)", not_here},
      {{std::string("-ORBendPoint=giop:tcp:") + kNotOurs + ":0"}, kAtInit, IOPStatus::kInitialize,
       std::string("giop:tcp:") + kNotOurs + ":0", not_here},
      // Malformed values never reach a bind.
      {{"-ORBListenPort=65536"}, kAtInit, IOPStatus::kBadArgument, "", ""},
      {{"-ORBendPoint=giop:tcp:127.0.0.1:65536"}, kAtInit, IOPStatus::kBadArgument, "", ""},
      {{"-ORBPortRange=" + busy.Port() + "-70000"}, kAtInit, IOPStatus::kBadArgument, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    // Made anew for each row and before the ORB, so that it is already in place when ORB_init
    // itself reports the failure.
    TraceCapture trace(TraceCapture::kErrorsOnly);  // printed with the switch off
    std::uint32_t status = 0;
    try {
      request_test::TestORB orb("bind-failure", c.options);
      // Reaching this line means that the constructor did not throw, which is right only for rows
      // that fail at the first reference.
      EXPECT_EQ(c.when, kAtReference) << "ORB_init succeeded";
      ErrorInfo err;
      IOPRef<ObjRef> ref = TryMakeRef(orb.Get(), err);
      status = err.GetStatus();
      // The streamed message dereferences the IOR, but gtest evaluates it only when the check
      // fails, and then the IOR is not null.
      EXPECT_EQ(ref->GetIOR(), nullptr) << "a reference was made: " << ref->GetIOR()->GetIIOPPort();
      EXPECT_TRUE(orb.Get()->GetProtocolTower()->GetListeningEndpoints().empty());
      // EXPECT_THROW catches the exception itself, so it does not reach the handlers below, which
      // stand for a failing ORB_init.
      EXPECT_THROW(err.RaiseExceptionIfError(), CORBA::INITIALIZE);
      // Asked again, it tries again and fails the same way.
      ErrorInfo again;
      EXPECT_EQ(TryMakeRef(orb.Get(), again)->GetIOR(), nullptr);
      EXPECT_EQ(again.GetStatus(), c.status);
    } catch (const CORBA::INITIALIZE&) {
      EXPECT_EQ(c.when, kAtInit) << "ORB_init failed";
      // Turns the exception back into a status, so that both kinds of failure go through the one
      // comparison after the handlers.
      status = IOPStatus::kInitialize;
    } catch (const CORBA::BAD_PARAM&) {
      EXPECT_EQ(c.when, kAtInit) << "ORB_init failed";
      status = IOPStatus::kBadArgument;
    }
    EXPECT_EQ(status, c.status);
    const std::string text = trace.Text();
    // Rows without a line were refused while parsing. No bind was tried, so there is no listening
    // error to look for.
    if (c.line.empty()) continue;
    EXPECT_NE(text.find("cannot listen on "), std::string::npos) << text;
    // For a port range the line writes single ports as ranges too: with busy ports 4000 and 5000,
    // the option value 4000,5000 is named as 4000-4000 5000-5000.
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

// Here the port is held by another ORB rather than a plain socket. The first ORB stays alive to
// the end of the test, so the second cannot bind, and an exception of a type other than INITIALIZE
// escapes and fails the test.
TEST(ListeningTest, AnAddressInUseFailsORBInit) {
  const std::uint16_t port = FreePort();
  request_test::TestORB first("taken-1", {"-ORBendPoint=giop:tcp:127.0.0.1:" + std::to_string(port)});
  ASSERT_NE(first.Get(), nullptr);
  try {
    request_test::TestORB second("taken-2",
                                 {"-ORBendPoint=giop:tcp:127.0.0.1:" + std::to_string(port)});
    ADD_FAILURE() << "a second ORB listened on the same port";
  } catch (const CORBA::INITIALIZE&) {
  }
}

TEST(ListeningTest, APersistentReferenceOnAFixedPortStaysValidAcrossARestart) {
  // The port is chosen once, outside the loop, because both runs have to listen on the same one
  // for the old reference to stay usable.
  const std::string endpoint = "-ORBendPoint=giop:tcp:127.0.0.1:" + std::to_string(FreePort());
  std::string text;
  // Each pass destroys its Served and then its ORB, which frees the port for the next one. What
  // carries over is the text of the reference; the second run serves an adapter with the same name
  // "R", so the key in that text still finds it.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    request_test::TestORB orb("restart", {endpoint});
    Served served(orb.Get());
    // Only the first run makes a reference. The second relies on -ORBendPoint opening the listener
    // during ORB_init, without waiting for a reference.
    if (run == 0) {
      CORBA::Object_var obj = CORBA::Object::KAJ__Create(MakeRef(orb.Get()).get());
      CORBA::String_var s = orb.Get()->object_to_string(obj);
      // Copied into the outer string because the String_var frees its text at the end of this
      // block.
      text = s.in();
    }
    // The reference made by the first run reaches the second.
    CORBA::Object_var obj = orb.Get()->string_to_object(text.c_str());
    const IOR* ior = obj->KAJ__GetObjRef()->GetIOR();
    EXPECT_TRUE(Pings(ior, ior->GetIIOPHost()));
  }
}

// Follows one readable key through its life on a single connection: registered, it forwards both a
// Request and a LocateRequest to the real object; unregistered, it names nothing.
TEST_F(TransportFixture, AReadableKeyIsForwardedToItsObject) {
  IOPRef<ObjRef> ref = MakeRef(m_orb.Get());
  CORBA::Object_var target = CORBA::Object::KAJ__Create(ref.get());
  ErrorInfo err;
  m_orb.Get()->RegisterReadableKey("Echo", target, err);
  ASSERT_FALSE(err.IsSet());
  // An empty name is refused with a status, and the registration of "Echo" made before it stays in
  // effect, as the requests below show.
  m_orb.Get()->RegisterReadableKey("", target, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);

  WireClient client(m_port);
  ASSERT_TRUE(client.Send(RequestFor(1, "Echo", "ping")));
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(client.Read(m));
  ASSERT_TRUE(AsReply(m, reply));
  // Fatal, because the body holds an IOR only in a location forward; with another status the read
  // below would decode something else.
  ASSERT_EQ(reply.status, GIOP::ReplyStatus::kLocationForward);
  CDRInputStream body = reply.BodyStream();
  IOPRef<IOR> forward(IOR::Read(body, err));
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->GetIIOPPort(), m_port);
  const std::string key(reinterpret_cast<const char*>(forward->GetIIOPObjectKey()),
                        forward->GetIIOPObjectKeyLength());
  // The forward carries the adapter's encoded key and not the readable one, so a client that
  // follows it addresses the object directly.
  EXPECT_EQ(key, m_key);

  // A LocateRequest for the key is told where the object is too, and the
  // forward reaches the object.
  ASSERT_TRUE(client.Send(RequestFor(2, "Echo", nullptr, {1, 2}, 3, true)));
  ASSERT_TRUE(client.Read(m));
  GIOPLocateReplyView located;
  ASSERT_TRUE(GIOPMessageDecoder::DecodeLocateReply(m.header, m.bytes.data(), m.bytes.size(),
                                                    located, err));
  EXPECT_EQ(located.status, GIOP::LocateStatus::kObjectForward);
  ASSERT_TRUE(Call(client, 3, "ping", reply, m));
  EXPECT_EQ(reply.status, GIOP::ReplyStatus::kNoException);

  m_orb.Get()->UnregisterReadableKey("Echo");
  ASSERT_TRUE(client.Send(RequestFor(4, "Echo", "ping")));
  ASSERT_TRUE(client.Read(m));
  ASSERT_TRUE(AsReply(m, reply));
  // Once the name is gone, the same request that was forwarded before is answered with a system
  // exception, so the forward is looked up per request and not remembered for the connection.
  EXPECT_EQ(SystemExceptionId(reply), CORBA::OBJECT_NOT_EXIST::kRepositoryId);
}

// string_to_object only has to parse these URLs, so the hosts need not exist and nothing listens
// on the ports.
TEST(CorbalocTest, URLsBecomeReferencesAndMalformedOnesAreRefused) {
  request_test::TestORB orb("corbaloc");
  CORBA::ORB_ptr o = orb.Get();
  const struct {
    const char* url;
    const char* host;
    // A URL without a port gets 2809, as the host.example row shows.
    std::uint16_t port;
    // A URL without a version gets IIOP 1.0, hence the 0 in rows that have no "1.x@" part.
    std::uint8_t minor;
    // The key after %XX escapes are decoded: a%2Fb%00c becomes the five octets a, /, b, zero, c.
    // That row passes the length 5 explicitly, since a plain C string would end at the zero.
    std::string key;
    // Each address in the comma-separated list makes a profile of its own, so a:1, b:2 and c:3
    // give 3. The host, port and version fields describe the first one.
    std::size_t profiles;
  } good[] = {
      {"corbaloc::127.0.0.1:2809/Echo", "127.0.0.1", 2809, 0, "Echo", 1},
      {"corbaloc:iiop:1.2@localhost:5000/Echo", "localhost", 5000, 2, "Echo", 1},
      {"CORBALOC:IIOP:host.example/NameService", "host.example", 2809, 0, "NameService", 1},
      {"corbaloc::[::1]:7/a%2Fb%00c", "::1", 7, 0, std::string("a/b\0c", 5), 1},
      {"corbaloc::a:1,:b:2,iiop:1.1@c:3/k/with/slashes", "a", 1, 0, "k/with/slashes", 3},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.url);
    CORBA::Object_var obj = o->string_to_object(c.url);
    ASSERT_NE(obj.in(), nullptr);
    IOR* ior = obj->KAJ__GetObjRef()->GetIOR();
    EXPECT_STREQ(ior->GetIIOPHost(), c.host);
    EXPECT_EQ(ior->GetIIOPPort(), c.port);
    EXPECT_EQ(ior->GetIIOPVersion().minor, c.minor);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ior->GetIIOPObjectKey()),
                          ior->GetIIOPObjectKeyLength()),
              c.key);
    EXPECT_EQ(ior->GetProfileCount(), c.profiles);
  }
  // Each URL breaks one rule, among them a missing or empty key, an empty or too large port, a
  // missing host, a cut-off or non-hex escape, major version 2, an unclosed bracket, a raw space
  // and an empty address after a comma. The rir and http protocols are refused as well.
  const char* bad[] = {
      "corbaloc:",           "corbaloc::host",       "corbaloc::host:/k",   "corbaloc::host:99999/k",
      "corbaloc::/k",        "corbaloc:rir:/NameService", "corbaloc:http://x/k", "corbaloc::h/%4",
      "corbaloc::h/%zz",     "corbaloc::h/",         "corbaloc:iiop:2.0@h/k", "corbaloc::[::1/k",
      "corbaloc::h o/k",     "corbaloc::h,/k",       "corbaloc::h/a b",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    EXPECT_THROW(CORBA::Object_var obj = o->string_to_object(url), CORBA::BAD_PARAM);
  }
}

}  // namespace
}  // namespace wire_test
