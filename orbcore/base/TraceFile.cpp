#include "orbcore/base/TraceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"

std::unique_ptr<TraceFile> TraceFile::Open(const char* path, ErrorInfo& err, const char** why) {
  auto fail = [&](const char* reason) {
    *why = reason;
    err.SetIOPErrorFromStatus(IOPStatus::kInitialize);
    return nullptr;
  };
  if (path == nullptr || *path == '\0') return fail("empty path");
  // O_NOFOLLOW: a trace file in a shared directory must not be redirected
  // to another file through a planted link. O_NONBLOCK: opening a FIFO
  // without a reader would otherwise hang ORB_init before the check below
  // can refuse it; on a regular file the flag changes nothing.
  const int fd = ::open(path,
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                        S_IRUSR | S_IWUSR);
  if (fd < 0 && errno == ENXIO) return fail("is not a regular file");  // a FIFO nobody reads
  if (fd < 0) return fail(errno == ELOOP ? "is a symbolic link" : "cannot be opened for writing");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("is not a regular file");
  }
  TraceFile* file = new (std::nothrow) TraceFile(fd);
  if (file == nullptr) {
    ::close(fd);
    *why = "out of memory";
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  return std::unique_ptr<TraceFile>(file);
}

TraceFile::TraceFile(int fd) : std::ostream(nullptr), m_buf(fd) { rdbuf(&m_buf); }

TraceFile::~TraceFile() { flush(); }

TraceFile::FdBuf::~FdBuf() {
  Drain();
  ::close(m_fd);
}

bool TraceFile::FdBuf::Drain() {
  const char* p = pbase();
  while (p < pptr()) {
    const ssize_t n = ::write(m_fd, p, static_cast<std::size_t>(pptr() - p));
    if (n < 0) {
      if (errno == EINTR) continue;
      setp(m_buffer, m_buffer + sizeof(m_buffer));
      return false;  // the trace is best effort; a full disk must not stop the ORB
    }
    p += n;
  }
  setp(m_buffer, m_buffer + sizeof(m_buffer));
  return true;
}

TraceFile::FdBuf::int_type TraceFile::FdBuf::overflow(int_type ch) {
  if (!Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int TraceFile::FdBuf::sync() { return Drain() ? 0 : -1; }
