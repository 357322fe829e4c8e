// One option as a source gave it, before it is applied: the name as written
// (without "-ORB" or "ORB"), its value, and where it came from, so that a
// refusal can say which file line or variable to fix.
#pragma once

#include <string>
#include <string_view>

struct OptionSetting {
  std::string name;     // as written: a Corbel name or another ORB's spelling
  std::string value;
  std::string spelled;  // the name as the source writes it: "-ORBname", "ORBname", "name"
  std::string origin;   // "" for argv, "FILE:LINE", "environment", "option list"

  // An option's name is a word of letters and digits. What else a file
  // line or a variable such as ORBIT_SOCKETDIR holds is not an option name:
  // a malformed line, or a variable that only shares the prefix.
  [[nodiscard]] static bool IsName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
        return false;
      }
    }
    return true;
  }
};
