#include "orbcore/orb/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"

namespace {

constexpr const char kBlanks[] = " \t\r";

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Closes the descriptor on every path out of Load.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

bool ConfigFile::ParseLine(const std::string& line, std::string& name, std::string& value,
                           bool& blank) {
  const std::string trimmed = Trim(line);
  blank = trimmed.empty() || trimmed.front() == '#';
  if (blank) return true;
  const std::size_t eq = trimmed.find('=');
  if (eq == std::string::npos) return false;
  name = Trim(trimmed.substr(0, eq));
  value = Trim(trimmed.substr(eq + 1));
  return OptionSetting::IsName(name);
}

bool ConfigFile::Load(const std::string& path, std::string& text, std::string& why) {
  // O_NONBLOCK: a FIFO named as the file must not hang ORB_init; it is
  // refused below as not a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return false;
  }
  // Read until the end or one octet past the limit, which tells an
  // oversized file (or one growing while read) from one that fits.
  std::string data;
  char chunk[4096];
  while (data.size() <= kMaxFileSize) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  text = std::move(data);
  return true;
}

bool ConfigFile::Read(const std::string& path, const std::string& named_by,
                      std::vector<OptionSetting>& out, ErrorInfo& err, std::string& message) {
  std::string text;
  std::string why;
  if (!Load(path, text, why)) {
    message = named_by + ": " + why + " (\"" + path + "\")";
    err.SetIOPErrorFromStatus(IOPStatus::kInitialize);
    return false;
  }
  auto refuse = [&](const std::string& where, const std::string& reason) {
    message = where + ": " + reason;
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  };
  if (text.size() > kMaxFileSize) {
    return refuse(path, "larger than " + std::to_string(kMaxFileSize) + " octets");
  }
  std::vector<OptionSetting> settings;
  std::size_t start = 0;
  for (unsigned long number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::string where = path + ":" + std::to_string(number);
    if (line.size() > kMaxLineLength) {
      return refuse(where, "line longer than " + std::to_string(kMaxLineLength) + " characters");
    }
    if (line.find('\0') != std::string::npos) return refuse(where, "line holds a NUL character");
    OptionSetting setting;
    bool blank = false;
    if (!ParseLine(line, setting.name, setting.value, blank)) {
      return refuse(where, "not name = value (\"" + line + "\")");
    }
    if (blank) continue;
    setting.spelled = setting.name;
    setting.origin = where;
    settings.push_back(std::move(setting));
  }
  out.insert(out.end(), std::make_move_iterator(settings.begin()),
             std::make_move_iterator(settings.end()));
  return true;
}
