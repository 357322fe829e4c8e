// Reads a configuration file of "name = value" lines into option settings.
// The file is outside input: it must be a regular file of bounded size,
// lines are bounded, nothing in it is expanded or included, and any fault
// is refused with the file and line in the message, before any option is
// applied.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "orbcore/orb/OptionSetting.h"

class ErrorInfo;

class ConfigFile {
 public:
  // Larger files are refused: a configuration is a few dozen lines.
  static constexpr std::size_t kMaxFileSize = 1u << 20;
  // Room for a path of 4096 and a name; a longer line is refused.
  static constexpr std::size_t kMaxLineLength = 8192;

  // Appends the file's settings, in file order, to `out`. `named_by` says
  // where the path came from ("-ORBConfigFile", "CORBEL_CONFIG") for the
  // message when the file cannot be read: INITIALIZE's status then; a
  // malformed line or an oversized file gives BAD_PARAM's. On failure `out`
  // is unchanged.
  [[nodiscard]] static bool Read(const std::string& path, const std::string& named_by,
                                 std::vector<OptionSetting>& out, ErrorInfo& err,
                                 std::string& message);

  // Splits one line (without its newline). True with `blank` set for a
  // blank or comment line; false for a malformed one.
  [[nodiscard]] static bool ParseLine(const std::string& line, std::string& name,
                                      std::string& value, bool& blank);

 private:
  static bool Load(const std::string& path, std::string& text, std::string& why);
};
