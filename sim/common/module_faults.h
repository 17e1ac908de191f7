// The Wi-Fi module's faults a scenario can switch, in one table: the
// scenario language reads its names, parameters and one-shot rule, the node
// applies each fault with the table's default, and vaivel-sim's help lists
// them from it.
#pragma once

#include <string>
#include <string_view>

namespace vaivel {

enum class ModuleFault { Silent, Deaf, DropSet, Slow, Restart, Garbage, Baud };

// What a fault's parameter is and how a scenario writes it.
enum class FaultParam {
  None,   // takes none
  Delay,  // milliseconds: a number, or a duration such as 1.5s
  Rate,   // a baud rate: a number
  Count,  // a whole number
};

struct ModuleFaultInfo {
  ModuleFault fault;
  const char *name;  // as a scenario writes it
  // Happens once when switched on: it cannot be switched off, and "for"
  // does not apply.
  bool one_shot;
  FaultParam param;
  const char *param_word;     // the parameter in the help's synopsis ("ms"); "" for none
  const char *param_meaning;  // in messages: "the reply delay (...)"; "" for none
  double param_default;       // taken when the parameter is left out (0)
  // The range a given parameter must lie in, and how a message says it.
  double param_least, param_most;
  const char *param_range;
  const char *description;    // what it does, for the help
};

// Parameter ranges: garbage about a third of a second of the line at 115200
// baud per statement (more only floods the node's link); slow replies up to
// a minute late; baud the rates a UART can be set to.
inline constexpr ModuleFaultInfo kModuleFaults[] = {
    {ModuleFault::Silent, "silent", false, FaultParam::None, "", "", 0, 0, 0, "",
     "nothing the module sends reaches the line (it still obeys)"},
    {ModuleFault::Deaf, "deaf", false, FaultParam::None, "", "", 0, 0, 0, "", "\"$$$\" is taken as data"},
    {ModuleFault::DropSet, "drop-set", false, FaultParam::None, "", "", 0, 0, 0, "",
     "the next \"set\" command is left unanswered (off disarms it)"},
    {ModuleFault::Slow, "slow", false, FaultParam::Delay, "ms", "the reply delay (ms, or a duration such as 1.5s)",
     2000, 1, 60000, "1 ms to 60 s", "replies come late (default 2000 ms)"},
    {ModuleFault::Restart, "restart", true, FaultParam::None, "", "", 0, 0, 0, "", "the module restarts on its own"},
    {ModuleFault::Garbage, "garbage", true, FaultParam::Count, "n", "the number of garbage bytes", 16, 1, 4096,
     "1 to 4096 bytes", "n random bytes on the line (default 16)"},
    {ModuleFault::Baud, "baud", false, FaultParam::Rate, "rate", "the wrong baud rate", 9600, 110, 1000000,
     "110 to 1000000 baud", "a wrong baud rate, garbling both directions (default 9600)"},
};

// The row of a fault's name, or null.
const ModuleFaultInfo *find_module_fault(std::string_view name);

// Every fault for a help text: one line each, "<indent>name [param]  what
// it does", the one-shot ones marked "(once)".
std::string module_fault_help(std::string_view indent);

}  // namespace vaivel
