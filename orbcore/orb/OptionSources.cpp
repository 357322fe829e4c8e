#include "orbcore/orb/OptionSources.h"

#include <cstring>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/orb/ConfigFile.h"
#include "orbcore/orb/ORBOptions.h"
#include "orbcore/orb/OptionSpellings.h"

namespace {

constexpr const char kArgumentPrefix[] = "-ORB";
constexpr std::size_t kArgumentPrefixLength = sizeof(kArgumentPrefix) - 1;
constexpr const char kVariablePrefix[] = "ORB";
constexpr std::size_t kVariablePrefixLength = sizeof(kVariablePrefix) - 1;
constexpr const char kConfigFileOption[] = "ConfigFile";

bool Refuse(ErrorInfo& err, std::string& message, std::string text) {
  message = std::move(text);
  err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
  return false;
}

bool IsConfigFile(const OptionSetting& setting) {
  return OptionSpellings::Canonical(setting.name) == kConfigFileOption;
}

}  // namespace

bool OptionSources::FromArguments(int argc, char** argv, std::vector<OptionSetting>& out,
                                  std::vector<char*>& kept, ErrorInfo& err,
                                  std::string& message) {
  if (argc < 0 || (argc > 0 && argv == nullptr)) {
    return Refuse(err, message, "ORB_init: argc/argv do not match");
  }
  kept.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    char* arg = argv[i];
    if (arg == nullptr) {
      return Refuse(err, message, "ORB_init: argv[" + std::to_string(i) + "] is null");
    }
    // argv[0] is the program's name, whatever it looks like.
    if (i == 0 || std::strncmp(arg, kArgumentPrefix, kArgumentPrefixLength) != 0) {
      kept.push_back(arg);
      continue;
    }
    OptionSetting setting;
    setting.name = arg + kArgumentPrefixLength;
    if (const std::size_t eq = setting.name.find('='); eq != std::string::npos) {
      setting.value = setting.name.substr(eq + 1);
      setting.name.resize(eq);
    } else if (i + 1 < argc && argv[i + 1] != nullptr) {
      setting.value = argv[++i];
    } else {
      return Refuse(err, message, std::string(arg) + ": missing value");
    }
    setting.spelled = kArgumentPrefix + setting.name;
    out.push_back(std::move(setting));
  }
  return true;
}

bool OptionSources::FromList(OptionList list, std::vector<OptionSetting>& out, ErrorInfo& err,
                             std::string& message) {
  if (list == nullptr) return true;
  for (std::size_t i = 0; list[i][0] != nullptr; ++i) {
    if (list[i][1] == nullptr) {
      return Refuse(err, message, std::string("option list: ") + list[i][0] + ": missing value");
    }
    out.push_back(OptionSetting{list[i][0], list[i][1], list[i][0], "option list"});
  }
  return true;
}

void OptionSources::FromEnvironment(char** environment, std::vector<OptionSetting>& out,
                                    std::string& config_path) {
  if (environment == nullptr) return;
  const std::size_t config_length = std::strlen(kConfigVariable);
  for (char** entry = environment; *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr) continue;
    if (static_cast<std::size_t>(eq - text) == config_length &&
        std::strncmp(text, kConfigVariable, config_length) == 0) {
      config_path = eq + 1;
      continue;
    }
    if (std::strncmp(text, kVariablePrefix, kVariablePrefixLength) != 0 ||
        !OptionSetting::IsName(std::string_view(text + kVariablePrefixLength,
                                                static_cast<std::size_t>(eq - text) -
                                                    kVariablePrefixLength))) {
      continue;
    }
    OptionSetting setting;
    setting.name.assign(text + kVariablePrefixLength, eq);
    setting.value = eq + 1;
    setting.spelled = kVariablePrefix + setting.name;
    setting.origin = "environment";
    out.push_back(std::move(setting));
  }
}

bool OptionSources::TakeConfigFile(std::vector<OptionSetting>& command_line, std::string& path,
                                   std::string& named_by, ErrorInfo& err, std::string& message) {
  std::vector<OptionSetting> rest;
  for (OptionSetting& setting : command_line) {
    if (!IsConfigFile(setting)) {
      rest.push_back(std::move(setting));
      continue;
    }
    if (setting.value.empty() || setting.value.find('\0') != std::string::npos) {
      const std::string where = setting.origin.empty() ? "" : setting.origin + ": ";
      return Refuse(err, message,
                    where + setting.spelled + ": not a usable path (\"" + setting.value + "\")");
    }
    path = setting.value;  // the later one wins, as with every option
    named_by = setting.spelled;
  }
  command_line = std::move(rest);
  return true;
}

bool OptionSources::ApplySource(const std::vector<OptionSetting>& source, ORBOptions& options,
                                ErrorInfo& err, std::string& message) {
  for (const OptionSetting& setting : source) {
    if (OptionSpellings::Canonical(setting.name) == "endPoint") {
      options.m_endpoints.clear();  // this source's list replaces a lower one's
      break;
    }
  }
  for (const OptionSetting& setting : source) {
    // A file naming another file would be an include; the environment has
    // CORBEL_CONFIG for that.
    if (IsConfigFile(setting)) {
      return Refuse(err, message,
                    setting.origin + ": " + setting.spelled +
                        ": names the configuration file only on the command line or in " +
                        kConfigVariable + " (\"" + setting.value + "\")");
    }
    if (!options.Apply(setting, message)) {
      err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
      return false;
    }
  }
  return true;
}

bool OptionSources::Read(int& argc, char** argv, OptionList list, char** environment,
                         ORBOptions& options, ErrorInfo& err, std::string& message) {
  std::vector<OptionSetting> command_line;
  std::vector<OptionSetting> variables;
  std::vector<OptionSetting> file;
  std::vector<char*> kept;
  std::string config_path;
  if (!FromList(list, command_line, err, message) ||
      !FromArguments(argc, argv, command_line, kept, err, message)) {
    return false;
  }
  FromEnvironment(environment, variables, config_path);
  std::string named_by = kConfigVariable;
  if (!TakeConfigFile(command_line, config_path, named_by, err, message)) return false;
  // A mistake on the command line or in the environment is reported as
  // such, not hidden behind a file that cannot be read: check them first.
  ORBOptions result = options;
  if (!ApplySource(command_line, result, err, message) ||
      !ApplySource(variables, result, err, message)) {
    return false;
  }
  if (!config_path.empty() && !ConfigFile::Read(config_path, named_by, file, err, message)) {
    return false;
  }
  // Lowest first, so that a higher source's value replaces it; applied to a
  // copy so that a refusal changes nothing.
  result = options;
  if (!ApplySource(file, result, err, message) || !ApplySource(variables, result, err, message) ||
      !ApplySource(command_line, result, err, message)) {
    return false;
  }
  options = std::move(result);
  // Only now that every option is known good does argv change.
  const int new_argc = static_cast<int>(kept.size());
  for (int i = 0; i < argc; ++i) {
    argv[i] = i < new_argc ? kept[static_cast<std::size_t>(i)] : nullptr;
  }
  argc = new_argc;
  return true;
}
