// How the library writes numbers into its messages: one formatter for every message, so a
// value reads the same whichever function reports it.
#pragma once

#include <string>

namespace Tavilon {

// The shortest decimal that reads back as x, written as Python's repr writes it ("0.1",
// "1e-05", "inf", "nan"). Plain C formatting only: messages are built while the
// interpreter lock may be released.
std::string number(double x);

}  // namespace Tavilon
