#include "orbcore/orb/OptionSpellings.h"

#include <iterator>

namespace {

// The README's table of spellings lists these rows; keep the two alike.
// endPoint and id are spelled alike in both ORBs and need no row.
constexpr OptionSpellings::Row kRows[] = {
    {"traceLevel", "TraceLevel"},
    {"traceFile", "TraceFile"},
    {"giopMaxMsgSize", "MaxMessageSize"},
    {"configFile", "ConfigFile"},
};

}  // namespace

std::string OptionSpellings::Canonical(const std::string& name) {
  for (const Row& row : kRows) {
    if (name == row.other) return row.corbel;
  }
  return name;
}

const OptionSpellings::Row* OptionSpellings::Rows(std::size_t& count) {
  count = std::size(kRows);
  return kRows;
}
