// One option as a source gave it, before it is applied: the name as written
// (without "-ORB" or "ORB"), its value, and where it came from, so that a
// refusal can say which file line or variable to fix.
#pragma once

#include <string>

struct OptionSetting {
  std::string name;     // as written: a Corbel name or another ORB's spelling
  std::string value;
  std::string spelled;  // the name as the source writes it: "-ORBname", "ORBname", "name"
  std::string origin;   // "" for argv, "FILE:LINE", "environment", "ORB_init options"
};
