// Names such as "d3_17" for the adapters and POAs that tests make in loops.
// Built with append: gcc 12 at -O2 warns falsely (-Wrestrict) on a literal
// + a temporary string.
#pragma once

#include <string>

inline std::string NumberedName(const char* prefix, int first) {
  return std::string(prefix).append(std::to_string(first));
}

inline std::string NumberedName(const char* prefix, int first, int second) {
  return NumberedName(prefix, first).append("_").append(std::to_string(second));
}
