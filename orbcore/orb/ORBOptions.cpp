#include "orbcore/orb/ORBOptions.h"

#include <charconv>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/orb/OptionSources.h"
#include "orbcore/orb/OptionSpellings.h"

namespace {

constexpr const char kPrefix[] = "-ORB";
constexpr std::size_t kMaxHostLength = 255;  // a DNS name's limit
constexpr std::size_t kMaxPathLength = 4096;

// A whole decimal number in [low, high]; no sign, blanks or trailing text.
bool ParseNumber(const std::string& text, unsigned long low, unsigned long high,
                 unsigned long& out) {
  // Ten digits hold the largest bound used here, 4294967295. Longer text is refused even when its
  // value is small, as with "00000000080".
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The loop above has excluded non-digits, so what can still fail is overflow: where unsigned
  // long has 32 bits, 9999999999 is caught here.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// `out` is written only for "0" or "1", so Apply can pass a member directly and a refused value
// leaves it as it was.
bool ParseFlag(const std::string& text, bool& out) {
  if (text == "0" || text == "1") {
    out = text == "1";
    return true;
  }
  return false;
}

// Host names, dotted IPv4 and bare IPv6 literals; nothing that could break
// out of a profile or a trace line.
bool IsValidHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  // front() needs a non-empty string, which the first check ensures.
  return host.front() != '-';
}

bool IsValidPath(const std::string& path) {
  // An embedded NUL would cut the path short once it is passed on as a C string, as the POA
  // library's name is for dlopen.
  return !path.empty() && path.size() <= kMaxPathLength && path.find('\0') == std::string::npos;
}

// "low-high" or a single port "n" (the range n-n); both ends 1..65535.
bool ParseRange(const std::string& text, IPPortRange& out) {
  // Split at the first dash: "5000-5010" gives 5000 and 5010. "-5" fails on its empty low end, and
  // "1-2-3" fails because "2-3" is not a number.
  const std::size_t dash = text.find('-');
  unsigned long low = 0;
  unsigned long high = 0;
  if (dash == std::string::npos) {
    if (!ParseNumber(text, 1, 65535, low)) return false;
    high = low;
  } else if (!ParseNumber(text.substr(0, dash), 1, 65535, low) ||
             !ParseNumber(text.substr(dash + 1), 1, 65535, high) || low > high) {
    return false;
  }
  out.low = static_cast<std::uint16_t>(low);
  out.high = static_cast<std::uint16_t>(high);
  return true;
}

// Ranges are gathered in a local list, so `out` stays unchanged if one is bad and is replaced, not
// extended, on success. "2000-2010,3000" gives 2000-2010 and 3000-3000; a trailing comma leaves an
// empty last piece, which is refused.
bool ParseRangeList(const std::string& text, IPPortRangeList& out) {
  IPPortRangeList ranges;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    IPPortRange range;
    // For the last piece `comma` is npos, and the huge count that results makes substr run to the
    // end of the text.
    if (!ParseRange(text.substr(start, comma - start), range)) return false;
    ranges.push_back(range);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  out = std::move(ranges);
  return true;
}

}  // namespace

bool ORBOptions::Apply(const std::string& name, const std::string& value, std::string& message) {
  auto bad = [&](const char* why) {
    message = "-ORB" + name + ": " + why + " (\"" + value + "\")";
    return false;
  };
  unsigned long number = 0;
  if (name == "id") {
    m_orb_id = value;
    m_orb_id_given = true;
  } else if (name == "ListenHost") {
    if (!IsValidHost(value)) return bad("not a host name or address");
    m_listen_host = value;
  } else if (name == "EndpointHost") {
    if (!IsValidHost(value)) return bad("not a host name or address");
    m_endpoint_host = value;
  } else if (name == "ListenPort") {
    if (!ParseNumber(value, 0, 65535, number)) return bad("not a port 0..65535");
    m_listen_port = static_cast<std::uint16_t>(number);
  } else if (name == "PortRange") {
    if (!ParseRangeList(value, m_port_ranges)) return bad("not low-high[,low-high...] in 1..65535");
  } else if (name == "DispatchThreads") {
    if (!ParseNumber(value, 1, kMaxDispatchThreads, number)) return bad("not a count 1..256");
    m_dispatch_threads = static_cast<unsigned>(number);
  } else if (name == "SpinMicros") {
    if (!ParseNumber(value, 0, kMaxSpinMicros, number)) return bad("not microseconds 0..1000");
    m_spin_micros = static_cast<unsigned>(number);
  } else if (name == "Pollers") {
    if (!ParseNumber(value, 0, kMaxPollers, number)) return bad("not a count 0..256");
    m_pollers = static_cast<unsigned>(number);
  } else if (name == "TesseraKeys") {
    if (!ParseFlag(value, m_tessera_keys)) return bad("not 0 or 1");
  } else if (name == "Trace") {
    // The switch of old, kept as an alias: 1 is the whole trace it gave,
    // 0 the errors it never silenced.
    bool on = false;
    if (!ParseFlag(value, on)) return bad("not 0 or 1");
    m_trace_level = on ? TraceLevel::kTables : TraceLevel::kErrors;
  } else if (name == "TraceLevel") {
    if (!ParseNumber(value, 0, TraceLevel::kMax, number)) return bad("not a level 0..100");
    m_trace_level = static_cast<int>(number);
  } else if (name == "TraceFile") {
    if (!IsValidPath(value)) return bad("not a usable path");
    m_trace_file = value;
  } else if (name == "endPoint") {
    TCPEndpoint endpoint;
    std::string why;
    if (!TCPEndpoint::Parse(value, endpoint, why)) return bad(why.c_str());
    m_endpoints.push_back(std::move(endpoint));
  } else if (ApplyLimit(name, value, message)) {
    return message.empty();
  } else if (name == "POALibrary") {
    if (!IsValidPath(value)) return bad("not a usable library name or path");
    m_poa_library = value;
  } else {
    return bad("unknown option");
  }
  return true;
}

bool ORBOptions::ApplyLimit(const std::string& name, const std::string& value,
                            std::string& message) {
  struct Limit {
    const char* name;
    unsigned long low;
    unsigned long high;
  };
  // A message of at least a header's worth; 4 GiB - 1 is what a GIOP size
  // can say. Timeouts up to a day.
  static constexpr Limit kLimits[] = {
      {"MaxMessageSize", 64, 0xFFFFFFFFul},   {"MaxReassembledSize", 64, 0xFFFFFFFFul},
      {"MaxOpenFragmented", 0, 1024},         {"MaxConnections", 1, 1000000},
      {"MaxOutstanding", 1, 1000000},         {"IdleTimeout", 0, 86400000},
      {"ReadTimeout", 0, 86400000},           {"WriteTimeout", 1, 86400000},
      {"MaxQueuedOutput", 4096, 1ul << 40},   {"MaxPeerMemory", 65536, 1ul << 40},
  };
  const Limit* limit = nullptr;
  for (const Limit& l : kLimits) {
    if (name == l.name) limit = &l;
  }
  if (limit == nullptr) return false;
  unsigned long number = 0;
  message.clear();
  if (!ParseNumber(value, limit->low, limit->high, number)) {
    message = "-ORB" + name + ": not a number " + std::to_string(limit->low) + ".." +
              std::to_string(limit->high) + " (\"" + value + "\")";
    return true;
  }
  const auto n32 = static_cast<std::uint32_t>(number);
  if (name == "MaxMessageSize") m_limits.giop.max_message_size = n32;
  if (name == "MaxReassembledSize") m_limits.giop.max_reassembled_size = number;
  if (name == "MaxOpenFragmented") m_limits.giop.max_open_fragmented = n32;
  if (name == "MaxConnections") m_limits.max_connections = n32;
  if (name == "MaxOutstanding") m_limits.max_outstanding = n32;
  if (name == "IdleTimeout") m_limits.idle_timeout_ms = n32;
  if (name == "ReadTimeout") m_limits.read_timeout_ms = n32;
  if (name == "WriteTimeout") m_limits.write_timeout_ms = n32;
  if (name == "MaxQueuedOutput") m_limits.max_queued_output = number;
  if (name == "MaxPeerMemory") m_limits.max_peer_memory = number;
  return true;
}

bool ORBOptions::Apply(const OptionSetting& setting, std::string& message) {
  const std::string name = OptionSpellings::Canonical(setting.name);
  if (Apply(name, setting.value, message)) return true;
  // The refusal names Corbel's option; say it as the user wrote it.
  const std::string own = kPrefix + name + ":";
  if (message.compare(0, own.size(), own) == 0) {
    message.replace(0, own.size() - 1, setting.spelled);
  }
  if (!setting.origin.empty()) message = setting.origin + ": " + message;
  return false;
}

bool ORBOptions::Parse(int& argc, char** argv, ErrorInfo& err, std::string& message) {
  return Parse(argc, argv, nullptr, nullptr, err, message);
}

bool ORBOptions::Parse(int& argc, char** argv, const char* const (*list)[2], char** environment,
                       ErrorInfo& err, std::string& message) {
  return OptionSources::Read(argc, argv, list, environment, *this, err, message);
}
