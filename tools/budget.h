// Size and stack budgets of the firmware image.
//
// Memory: flash and local SRAM taken by the image, from the ELF file's
// loadable segments (flash: the bytes loaded at flash addresses, which
// include the initial values of .data; RAM: the space the segments occupy
// at RAM addresses, .data and .bss with the kernel heap).
//
// Stacks: the worst-case depth from an entry function (a task's, an
// interrupt handler's, the reset handler's) down its call graph. The graph
// is read from the image's disassembly, so it holds every direct call and
// tail call, the C library's included; each function's frame comes from the
// compiler's call-graph output (-fcallgraph-info=su, the same figures as
// -fstack-usage) where the function was compiled by this build (or its
// prologue's pushes, when larger: hand-written assembly in a naked
// function), and is estimated from its prologue (pushes and stack-pointer
// subtractions) otherwise. Indirect calls cannot be followed; they are listed.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace budget {

// ---- The image's call graph, from `objdump -d` ----

struct Function {
  std::uint32_t address = 0;
  std::string name;                   // the symbol, as objdump shows it
  std::set<std::uint32_t> callees;    // direct calls and tail calls
  bool calls_indirectly = false;      // blx/bx through a register
  std::uint32_t prologue_bytes = 0;   // pushes and sp subtractions at entry
};

class CallGraph {
 public:
  // Reads the disassembly of every function in the image.
  static CallGraph parse_disassembly(std::istream &in);

  const std::map<std::uint32_t, Function> &functions() const { return functions_; }
  // The function whose symbol is `name`, or whose C++ symbol names a
  // function `name` (the mangled _Z<len><name>... form); nothing if none or
  // more than one.
  const Function *find(const std::string &name) const;
  const Function *at(std::uint32_t address) const;

 private:
  std::map<std::uint32_t, Function> functions_;
};

// ---- Frame sizes the compiler reported ----

struct Frame {
  std::uint32_t bytes = 0;
  bool bounded = true;  // false for a frame of dynamic size (alloca, VLA)
};

class FrameSizes {
 public:
  // Adds the nodes of one -fcallgraph-info=su file (.ci).
  void add_callgraph_info(std::istream &in);
  // The frame of the function whose symbol is `symbol`. Two static
  // functions of one name in different files: the larger frame.
  std::optional<Frame> of(const std::string &symbol) const;
  std::size_t size() const { return frames_.size(); }

 private:
  std::map<std::string, Frame> frames_;
};

// ---- Worst-case depth ----

struct StackDepth {
  std::uint32_t bytes = 0;
  std::vector<std::string> path;            // the deepest chain, entry first
  std::vector<std::string> estimated;       // frames on the path taken from prologues
  std::vector<std::string> indirect;        // functions reached that call through pointers
  std::vector<std::string> recursive;       // functions found calling back into their callers
  std::vector<std::string> unbounded;       // functions reached with a dynamic frame
};

StackDepth worst_depth(const CallGraph &graph, const FrameSizes &frames, const Function &entry);

// ---- Memory ----

struct Region {
  std::uint64_t origin;
  std::uint64_t length;
  bool contains(std::uint64_t a) const { return a >= origin && a < origin + length; }
};

struct MemoryUse {
  std::uint64_t flash = 0;
  std::uint64_t ram = 0;
};

// Reads the program headers of a 32-bit little-endian ARM ELF file (the
// <elf.h> structures); throws std::runtime_error if it is not one, or if a
// header lies past the end of the file.
MemoryUse memory_use(const std::vector<std::uint8_t> &elf, Region flash, Region ram);

}  // namespace budget
