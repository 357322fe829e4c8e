// The basic IDL types of the classic C++ mapping, and the completion status
// carried by every system exception. Header only; no state.
#pragma once

#include <cstdint>

namespace CORBA {

using Boolean = unsigned char;  // one byte; exactly 1 counts as true
using Char = char;
using WChar = wchar_t;
using Octet = unsigned char;
using Short = std::int16_t;
using UShort = std::uint16_t;
using Long = std::int32_t;
using ULong = std::uint32_t;
using LongLong = std::int64_t;
using ULongLong = std::uint64_t;
using Float = float;
using Double = double;
using LongDouble = long double;

using PolicyType = ULong;

enum CompletionStatus : ULong { COMPLETED_YES = 0, COMPLETED_NO = 1, COMPLETED_MAYBE = 2 };

}  // namespace CORBA
