// A raw GIOP client for the transport tests: a blocking loopback socket
// that sends octets as given and reads whole GIOP messages back, every
// wait bounded in time, so a faulty server fails a test instead of
// hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/giop/GIOPLimits.h"
#include "orbcore/giop/GIOPMessageDecoder.h"
#include "orbcore/giop/GIOPMessageEncoder.h"
#include "support/GIOPTestMessages.h"

namespace wire_test {

using giop_test::Flatten;
using giop_test::Octets;

// A Request (or LocateRequest) for `key`.
inline Octets RequestFor(std::uint32_t id, const std::string& key, const char* operation,
                         CDR::Version version = {1, 2}, std::uint8_t flags = 3,
                         bool locate = false) {
  GIOPRequest request;
  request.request_id = id;
  request.version = version;
  request.response_flags = flags;
  request.object_key = reinterpret_cast<const std::uint8_t*>(key.data());
  request.object_key_length = static_cast<std::uint32_t>(key.size());
  request.operation = operation;
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  ErrorInfo err;
  const bool ok = locate ? encoder.EncodeLocateRequest(request, out, err)
                         : encoder.EncodeRequest(request, out, err);
  return ok ? Flatten(out) : Octets{};
}

// A 1.2 Request for `key` carrying `body` as its arguments.
inline Octets RequestWithBody(std::uint32_t id, const std::string& key, const char* operation,
                              const std::vector<std::uint8_t>& body) {
  GIOPRequest request;
  request.request_id = id;
  request.version = {1, 2};
  request.response_flags = 3;
  request.object_key = reinterpret_cast<const std::uint8_t*>(key.data());
  request.object_key_length = static_cast<std::uint32_t>(key.size());
  request.operation = operation;
  request.body = body.data();
  request.body_length = body.size();
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  ErrorInfo err;
  return encoder.EncodeRequest(request, out, err) ? Flatten(out) : Octets{};
}

inline Octets CancelFor(std::uint32_t id, CDR::Version version = {1, 2}) {
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  ErrorInfo err;
  return encoder.EncodeCancelRequest(version, CDR::NativeByteOrder(), id, out, err) ? Flatten(out)
                                                                                   : Octets{};
}

// One message as read: its header and all its octets.
struct Message {
  GIOPHeader header;
  Octets bytes;
};

class WireClient {
 public:
  static constexpr auto kWait = std::chrono::milliseconds(5000);

  explicit WireClient(std::uint16_t port, const char* address = "127.0.0.1") {
    const bool v6 = std::strchr(address, ':') != nullptr;
    m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &to.sin6_addr);
      rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } else {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &to.sin_addr);
      rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    m_connected = rc == 0;
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ~WireClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  [[nodiscard]] bool Connected() const { return m_connected; }
  [[nodiscard]] int Fd() const { return m_fd; }
  // Whether a read met the server's end of the connection (EOF or reset).
  [[nodiscard]] bool Closed() const { return m_closed; }

  bool Send(const Octets& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one whole message; false on timeout, EOF or a broken header.
  bool Read(Message& out, std::chrono::milliseconds wait = kWait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    if (!Fill(GIOP::kHeaderSize, until)) return false;
    ErrorInfo err;
    GIOPLimits limits;
    limits.max_message_size = 0xFFFFFFFFu;
    if (!GIOPHeader::Parse(m_in.data(), m_in.size(), limits, out.header, err)) return false;
    const std::size_t size = out.header.MessageSize();
    if (!Fill(size, until)) return false;
    out.bytes.assign(m_in.begin(), m_in.begin() + static_cast<long>(size));
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(size));
    return true;
  }

  // True when the server closed the connection (EOF or reset) in time, with
  // nothing but the messages it may still send before.
  bool WaitForClose(std::chrono::milliseconds wait = kWait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::uint8_t buf[4096];
      if (!WaitReadable(until)) return false;
      const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) > 0;
  }

  bool Fill(std::size_t want, std::chrono::steady_clock::time_point until) {
    while (m_in.size() < want) {
      if (!WaitReadable(until)) return false;
      std::uint8_t buf[65536];
      const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        m_closed = true;
        return false;
      }
      m_in.insert(m_in.end(), buf, buf + n);
    }
    return true;
  }

  int m_fd = -1;
  bool m_connected = false;
  bool m_closed = false;
  Octets m_in;
};

// The decoded reply of a message that must be one.
inline bool AsReply(const Message& m, GIOPReplyView& out) {
  ErrorInfo err;
  return m.header.type == GIOP::MessageType::kReply &&
         GIOPMessageDecoder::DecodeReply(m.header, m.bytes.data(), m.bytes.size(), out, err);
}

// The repository id of a system exception reply ("" when it is not one).
inline std::string SystemExceptionId(const GIOPReplyView& reply, std::uint32_t* minor = nullptr) {
  if (reply.status != GIOP::ReplyStatus::kSystemException) return "";
  CDRInputStream in = reply.BodyStream();
  const char* id = nullptr;
  std::uint32_t length = 0;
  std::uint32_t m = 0;
  if (!in.ReadStringView(id, length) || !in.ReadULong(m)) return "?";
  if (minor != nullptr) *minor = m;
  return std::string(id, length);
}

}  // namespace wire_test
