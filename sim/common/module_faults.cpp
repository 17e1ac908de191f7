/*
 * Looks up faults by name and formats their help from the shared table, whose consistency is
 * proved at compile time. Both functions walk the rows in table order, so a new row is found and
 * listed without a change here.
 */
#include "module_faults.h"

#include <iterator>

namespace vaivel {

namespace {

// find_module_fault() returns the first match, so a second row of the same name could never be
// reached.
constexpr bool names_unique() {
  for (std::size_t i = 0; i < std::size(kModuleFaults); ++i) {
    for (std::size_t j = i + 1; j < std::size(kModuleFaults); ++j) {
      if (std::string_view(kModuleFaults[i].name) == kModuleFaults[j].name) return false;
    }
  }
  return true;
}
static_assert(names_unique(), "each fault has a name of its own");

constexpr bool parameters_complete() {
  for (const auto &f : kModuleFaults) {
    const bool has = f.param != FaultParam::None;
    // Each comparison fails in both directions: a parameter without its word, or a word without a
    // parameter. Range ends are inclusive, as in 1 <= 2000 <= 60000 for "slow".
    if (has != (std::string_view(f.param_word) != "") || has != (std::string_view(f.param_meaning) != "") ||
        has != (f.param_default > 0) || has != (std::string_view(f.param_range) != "") ||
        (has && !(f.param_least <= f.param_default && f.param_default <= f.param_most))) {
      return false;
    }
  }
  return true;
}
static_assert(parameters_complete(), "a fault with a parameter has its word, meaning, default and range (the default in it); others none");

}  // namespace

const ModuleFaultInfo *find_module_fault(std::string_view name) {
  for (const auto &f : kModuleFaults) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string module_fault_help(std::string_view indent) {
  std::string out;
  for (const auto &f : kModuleFaults) {
    std::string head = f.name;
    if (f.param != FaultParam::None) head += std::string(" [") + f.param_word + "]";
    out += indent;
    out += head;
    // Descriptions start 16 columns after the indent: "slow [ms]" is 9 characters and gets 7
    // spaces. A longer head still gets one.
    out.append(head.size() < 16 ? 16 - head.size() : 1, ' ');
    if (f.one_shot) out += "(once) ";
    out += f.description;
    out += '\n';
  }
  return out;
}

}  // namespace vaivel
