// This ORB's GIOP encoder answering a real omniORB client (Debian's
// nameclt) over loopback in GIOP 1.0, 1.1 and 1.2 and both byte orders: the
// client must take a LOCATION_FORWARD to an IOR we encoded, a
// NO_EXCEPTION reply with results, and a SYSTEM_EXCEPTION. The socket code
// is the test's own; omniORB is only the peer. Skipped when nameclt is not
// installed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/giop/GIOPLimits.h"
#include "orbcore/giop/GIOPMessageDecoder.h"
#include "orbcore/giop/GIOPMessageEncoder.h"
#include "orbcore/ref/IOR.h"

namespace {

constexpr const char* kNamingContextId = "IDL:omg.org/CosNaming/NamingContext:1.0";

// TCP may hand over a message in pieces, so this loops until n octets are in. End of stream and
// errors both give false. With n = 0 it succeeds without touching the socket, which a message
// without a body, such as CloseConnection, relies on.
bool ReadExact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sends head and tail in one call, leaving out the second piece when it is empty. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that would end the test
// process. A short write counts as failure.
bool Send(int fd, const GIOPOutgoing& out) {
  iovec iov[2] = {{const_cast<std::uint8_t*>(out.head), out.head_length},
                  {const_cast<std::uint8_t*>(out.tail), out.tail_length}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = out.tail_length != 0 ? 2 : 1;
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(out.Size());
}

// A loopback server for one naming context: the bootstrap key forwards to
// "Forwarded", whose list() answers an empty list, and anything else is
// BAD_PARAM.
class NamingPeer {
 public:
  // The port stays 0 in the bind, so the kernel picks a free one and getsockname reports it. That
  // has to happen before the forward IOR is built, since the IOR names this same listener.
  explicit NamingPeer(CDR::ByteOrder reply_order) : m_reply_order(reply_order) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      // No thread is started on this path, hence the joinable() check in the destructor.
      ADD_FAILURE() << "no listener";
      return;
    }
    m_port = ntohs(addr.sin_port);
    ErrorInfo err;
    m_forward = IOPRef<IOR>(new IOR());
    EXPECT_TRUE(m_forward->SetTypeId(kNamingContextId));
    const std::uint8_t key[] = {'F', 'o', 'r', 'w', 'a', 'r', 'd', 'e', 'd'};
    m_forward->AddIIOPProfile("127.0.0.1", m_port, key, sizeof key, err);
    EXPECT_FALSE(err.IsSet());
    // Started last: the server and connection threads read m_forward and m_listener without a
    // lock, which works because neither changes from here on.
    m_thread = std::thread([this] { Serve(); });
  }
  // The order matters. The flag lets the loops end, the join waits for the server thread and
  // through it for the connection threads, and only then is the listener closed, so no thread
  // polls a closed descriptor.
  ~NamingPeer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
  }

  std::uint16_t Port() const { return m_port; }
  // Returns a copy, since connection threads may still be adding entries.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

 private:
  void Serve() {
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request goes unnoticed; blocking in accept could
      // keep the destructor waiting for good.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(m_listener, nullptr, nullptr);
      if (fd < 0) continue;
      // A client may open a second connection (for the forwarded
      // reference) while the first stays open: one thread each.
      m_connections.emplace_back([this, fd] {
        GIOPMessageEncoder encoder;  // one per connection, as a transport has
        while (!m_stop && Handle(fd, encoder)) {
        }
        ::close(fd);
      });
    }
    // The connection threads use this object, so they must end before its members go away. They
    // watch the same m_stop flag.
    for (std::thread& t : m_connections) t.join();
  }

  // One message; false when the connection is done.
  bool Handle(int fd, GIOPMessageEncoder& encoder) {
    pollfd p{fd, POLLIN, 0};
    // A quiet connection is not a finished one: a timeout returns true and the caller polls again,
    // unless the peer is stopping.
    if (::poll(&p, 1, 50) <= 0) return !m_stop;
    // The header is read alone first, because its body size says how much follows. With a body of
    // 40 octets the buffer then grows to 52, keeping the header, and the rest is read in at offset
    // 12.
    std::vector<std::uint8_t> message(GIOP::kHeaderSize);
    GIOPHeader header;
    ErrorInfo err;
    if (!ReadExact(fd, message.data(), GIOP::kHeaderSize) ||
        !GIOPHeader::Parse(message.data(), message.size(), GIOPLimits{}, header, err)) {
      return false;
    }
    message.resize(header.MessageSize());
    if (!ReadExact(fd, message.data() + GIOP::kHeaderSize, header.body_size)) return false;
    GIOPMessageView view;
    if (!GIOPMessageDecoder::Decode(header, message.data(), message.size(), view, err)) {
      Note("undecodable " + std::to_string(err.GetStatus()));
      return false;
    }
    if (header.type == GIOP::MessageType::kLocateRequest) {
      GIOPLocateReply reply;
      reply.request_id = view.locate_request.request_id;
      reply.version = header.version;
      reply.order = m_reply_order;
      // Given for whatever key was asked, so a client that locates first goes on to send its
      // request and gets its forward or result there.
      reply.status = GIOP::LocateStatus::kObjectHere;
      GIOPOutgoing out;
      Note("locate");
      return encoder.EncodeLocateReply(reply, out, err) && Send(fd, out);
    }
    // CloseConnection ends the connection; other types that are not requests are passed over and
    // the connection stays open.
    if (header.type != GIOP::MessageType::kRequest) return header.type != GIOP::MessageType::kCloseConnection;
    const GIOPRequestView& r = view.request;
    const std::string key(reinterpret_cast<const char*>(r.target.object_key.data), r.target.object_key.length);
    const std::string op = r.operation;
    // Noted before the answer goes out, so the entry is there once the client has its reply. The
    // test can therefore look at Seen() as soon as nameclt has exited.
    Note(op + "@" + key);
    // The client waits for no reply here, and an unasked one would confuse the stream.
    if (!r.response_expected) return true;
    return Answer(fd, encoder, header, r, op, key);
  }

  // Key and operation pick the answer. The two successful cases leave reply.status as constructed,
  // while forward and exception set it and write no body.
  bool Answer(int fd, GIOPMessageEncoder& encoder, const GIOPHeader& header, const GIOPRequestView& r, const std::string& op,
              const std::string& key) {
    GIOPReply reply;
    reply.request_id = r.request_id;
    reply.version = header.version;
    reply.order = m_reply_order;
    // CDR alignment counts from the start of the message, so the body stream is told at which
    // offset a reply body begins in this version.
    CDROutputStream body(m_reply_order, header.version, GIOPMessageEncoder::ReplyBodyAlignmentOffset(header.version));
    if (key == "NameService") {
      reply.status = GIOP::ReplyStatus::kLocationForward;
      reply.forward = m_forward.get();
    } else if (key == "Forwarded" && op == "_is_a") {
      body.WriteBoolean(true);
    } else if (key == "Forwarded" && op == "list") {
      body.WriteULong(0);   // BindingList
      body.WriteString("");  // the nil BindingIterator
      // An empty type id with zero profiles is how a nil reference is encoded. The results take 16
      // octets: 4 for the list count, 5 for the string, 3 of padding and 4 for the profile count.
      body.WriteULong(0);
    } else {
      reply.status = GIOP::ReplyStatus::kSystemException;
      // Not OBJECT_NOT_EXIST: a client may take that from a forwarded
      // reference as a reason to fall back to the original one.
      reply.repository_id = CORBA::BAD_PARAM::kRepositoryId;
      reply.minor = 98618;
    }
    reply.body = body.Data();
    reply.body_length = body.Size();
    GIOPOutgoing out;
    ErrorInfo err;
    // The outgoing message is only pointers and lengths, so encoder and body must live until Send
    // returns.
    return encoder.EncodeReply(reply, out, err) && Send(fd, out);
  }

  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(what);
  }

  CDR::ByteOrder m_reply_order;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  IOPRef<IOR> m_forward;
  // Set by the destructor's thread and read by the server and connection threads.
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::string> m_seen;  // guarded by m_mutex
  std::thread m_thread;
  std::vector<std::thread> m_connections;  // the server thread's only
};

struct ClientRun {
  // Stays -1 if the command could not be started, and is -1 too if it did not exit normally.
  int status = -1;
  std::string output;
};

ClientRun RunNameclt(std::uint16_t port, int minor, const std::string& args) {
  const std::string command = "nameclt -ORBInitRef NameService=corbaloc:iiop:1." + std::to_string(minor) +
                              "@127.0.0.1:" + std::to_string(port) +
                              "/NameService -ORBclientCallTimeOutPeriod 10000 " + args + " 2>&1";
  ClientRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool HaveNameclt() { return std::system("command -v nameclt >/dev/null 2>&1") == 0; }

TEST(GIOPOmniORBPeer, TakesOurForwardResultsAndExceptionsInEveryVersionAndOrder) {
  if (!HaveNameclt()) GTEST_SKIP() << "omniORB's nameclt is not installed";
  for (int minor = 0; minor <= 2; ++minor) {
    for (CDR::ByteOrder order : {CDR::ByteOrder::kBigEndian, CDR::ByteOrder::kLittleEndian}) {
      SCOPED_TRACE(testing::Message() << "GIOP 1." << minor << " replies in order " << int(order));
      {
        // A new peer for each run, so Seen() holds this run's requests only. The block ends its
        // threads before the next peer starts.
        NamingPeer peer(order);
        const ClientRun list = RunNameclt(peer.Port(), minor, "list");
        EXPECT_EQ(list.status, 0) << list.output;
        const auto seen = peer.Seen();
        // Forwarded, the client went to the IOR we encoded and called there.
        EXPECT_NE(std::find(seen.begin(), seen.end(), "list@Forwarded"), seen.end()) << testing::PrintToString(seen);
      }
      {
        NamingPeer peer(order);
        const ClientRun resolve = RunNameclt(peer.Port(), minor, "resolve x");
        // Once forwarded, "resolve" matches neither known operation and falls through to the
        // BAD_PARAM branch.
        EXPECT_NE(resolve.status, 0);
        EXPECT_NE(resolve.output.find("BAD_PARAM"), std::string::npos) << resolve.output;
        const auto seen = peer.Seen();
        // Shows that the exception answered the forwarded call and not the one on the bootstrap
        // key.
        EXPECT_NE(std::find(seen.begin(), seen.end(), "resolve@Forwarded"), seen.end()) << testing::PrintToString(seen);
      }
    }
  }
}

}  // namespace
