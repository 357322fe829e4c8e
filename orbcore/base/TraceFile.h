// The file an ORB's trace goes to (-ORBTraceFile): opened for appending,
// created 0600 when missing, never through a symbolic link and only when it
// is a regular file. Owned by the ORB that opened it; an std::ostream that
// IOPTrace writes under its own lock, so the object itself is not locked.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>

class ErrorInfo;

class TraceFile : public std::ostream {
 public:
  // Null with 97070 (INITIALIZE) in err, and a reason in `why`, when the
  // path cannot be opened safely.
  [[nodiscard]] static std::unique_ptr<TraceFile> Open(const char* path, ErrorInfo& err,
                                                       const char** why);
  ~TraceFile() override;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

 private:
  class FdBuf : public std::streambuf {
   public:
    explicit FdBuf(int fd) : m_fd(fd) { setp(m_buffer, m_buffer + sizeof(m_buffer)); }
    ~FdBuf() override;

   protected:
    int_type overflow(int_type ch) override;
    int sync() override;

   private:
    bool Drain();
    int m_fd;
    char m_buffer[4096];
  };

  explicit TraceFile(int fd);
  FdBuf m_buf;
};
