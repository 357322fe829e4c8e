// omniORB's spellings of the options Corbel has, so that a launch script,
// environment or configuration file written for omniORB works unchanged.
// Each row is a one-to-one equivalent: same value, same meaning.
#pragma once

#include <cstddef>
#include <string>

class OptionSpellings {
 public:
  struct Row {
    const char* other;   // omniORB's name, without "-ORB"
    const char* corbel;  // Corbel's option it stands for
  };

  // Corbel's name for `name`: the row's when it is another ORB's spelling,
  // else `name` itself.
  [[nodiscard]] static std::string Canonical(const std::string& name);

  [[nodiscard]] static const Row* Rows(std::size_t& count);
};
