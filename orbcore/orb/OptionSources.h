// Where ORB_init's options come from, and which wins. Four sources, highest
// first:
//  1. argv's -ORB options, and with them ORB_init's option list ({name,
//     value} pairs, read as if written before argv's options, so that argv
//     wins over the list);
//  2. the environment's ORBname=value variables (name letters and digits
//     only; ORBIT_SOCKETDIR and the like belong to others and are skipped);
//  3. the configuration file named by -ORBConfigFile, else by the
//     CORBEL_CONFIG variable (none when neither names one).
// A value from a higher source replaces a lower one's; so does a higher
// source's -ORBendPoint list, which replaces the lower one's rather than
// adding to it. Every source is read and checked before anything changes.
#pragma once

#include <string>
#include <vector>

#include "orbcore/orb/OptionSetting.h"

class ErrorInfo;
class ORBOptions;

class OptionSources {
 public:
  // The variable naming the default configuration file.
  static constexpr const char kConfigVariable[] = "CORBEL_CONFIG";

  // ORB_init's option list: {name, value} pairs ending at a null name.
  using OptionList = const char* const (*)[2];

  // Reads the sources (`list` and `environment` may be null: none) into
  // `options`. On success argv keeps only its other arguments, in order;
  // on failure argv and `options` are unchanged, `err` holds BAD_PARAM's
  // status (INITIALIZE's for a file that cannot be read) and `message` says
  // which source, option and value, and why.
  [[nodiscard]] static bool Read(int& argc, char** argv, OptionList list, char** environment,
                                 ORBOptions& options, ErrorInfo& err, std::string& message);

 private:
  static bool FromArguments(int argc, char** argv, std::vector<OptionSetting>& out,
                            std::vector<char*>& kept, ErrorInfo& err, std::string& message);
  static bool FromList(OptionList list, std::vector<OptionSetting>& out, ErrorInfo& err,
                       std::string& message);
  static void FromEnvironment(char** environment, std::vector<OptionSetting>& out,
                              std::string& config_path);
  // Moves the command line's -ORBConfigFile out of its settings into
  // `path`, and its spelling into `named_by`, for the file's messages.
  static bool TakeConfigFile(std::vector<OptionSetting>& command_line, std::string& path,
                             std::string& named_by, ErrorInfo& err, std::string& message);
  static bool ApplySource(const std::vector<OptionSetting>& source, ORBOptions& options,
                          ErrorInfo& err, std::string& message);
};
