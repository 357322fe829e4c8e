#include "orbcore/transport/Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/transport/Acceptor.h"

namespace {

// Connections taken per report: a flood of connects must not hold a
// polling thread for long.
constexpr int kAcceptsPerTurn = 32;

// The listening socket, or -1 with the system's reason in `why` (of the
// last address tried: a name may resolve to several).
int BindAndListen(const TCPEndpoint& where, std::string& why) {
  addrinfo hints{};
  hints.ai_family = where.ipv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const std::string port = std::to_string(where.port);
  addrinfo* found = nullptr;
  if (const int failure = ::getaddrinfo(where.host.empty() ? nullptr : where.host.c_str(),
                                        port.c_str(), &hints, &found);
      failure != 0) {
    why = ::gai_strerror(failure);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::generic_category().message(errno);
      continue;
    }
    // A restarted server binds its fixed port again at once, so that the
    // references it made before stay valid.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      why = std::generic_category().message(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool IsWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

}  // namespace

Listener* Listener::Open(const TCPEndpoint& where, Acceptor* acceptor, ErrorInfo& err,
                         std::string& why) {
  if (acceptor == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  const int fd = BindAndListen(where, why);
  if (fd < 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kInitialize);
    return nullptr;
  }
  TCPEndpoint bound = where;
  bound.port = BoundPort(fd);
  if (IsWildcard(bound.host)) {
    // A profile needs an address a peer can reach.
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') {
      bound.host = name;
      bound.ipv6 = false;
    }
  }
  auto* listener = new (std::nothrow) Listener(fd, bound, acceptor);
  if (listener == nullptr) {
    ::close(fd);
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  }
  return listener;
}

Listener::Listener(int fd, const TCPEndpoint& bound, Acceptor* acceptor)
    : m_fd(fd), m_reserve(::open("/dev/null", O_RDONLY | O_CLOEXEC)), m_bound(bound),
      m_acceptor(acceptor) {
  m_acceptor->AddReference();
}

Listener::~Listener() {
  ::close(m_fd);
  if (m_reserve >= 0) ::close(m_reserve);
  m_acceptor->Release();
}

void Listener::ShedOne() {
  if (m_reserve < 0) return;
  ::close(m_reserve);
  const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);  // the peer sees its connection closed
  m_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Listener::HandleIO(short, ErrorInfo&) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // EAGAIN: all taken. Out of descriptors: the connection is refused
      // rather than reported again every turn. Anything else: it waits for
      // the next turn rather than failing the listener.
      const int failure = errno;
      if (failure == EMFILE || failure == ENFILE) ShedOne();
      if (failure != EAGAIN && failure != EWOULDBLOCK && failure != EINTR) {
        IOPTrace::Error("accept failed, errno ", failure);
      }
      return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    m_acceptor->Adopt(fd);
  }
}
