// SPDX-License-Identifier: MIT
// What a fuzz target does when a check fails: says which, with the text
// concerned (every byte outside printable ASCII as \xNN), and aborts, so
// that libFuzzer keeps the input and a replay fails.
#pragma once

#include <string>

namespace vaivel::fuzz {

[[noreturn]] void fail(const char *what, const std::string &detail = "");

}  // namespace vaivel::fuzz
