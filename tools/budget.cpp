// Size and stack budgets of the firmware image (see budget.h).
#include "budget.h"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>

namespace budget {

namespace {

// Works out worst-case stack depths and memory totals from an objdump listing, the compiler's
// call-graph output and an ELF image. parse_disassembly() gathers functions, prologue bytes and
// raw jump targets in one pass, and resolves the targets once all function addresses are known.
// add_callgraph_info() can run once per compiler file, each run merging into the same frame map.
// worst_depth() needs both filled in: it walks the graph depth first and joins functions to frames
// by symbol name. memory_use() stands apart and reads only the ELF headers.
bool is_condition(const std::string &c) {
  static const std::set<std::string> kConditions = {"eq", "ne", "cs", "cc", "hs", "lo", "mi", "pl", "vs",
                                                    "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};
  return kConditions.count(c) != 0;
}

// The mnemonic without its .n/.w width suffix.
std::string base_mnemonic(const std::string &m) {
  const auto dot = m.find('.');
  return dot == std::string::npos ? m : m.substr(0, dot);
}

// The lengths keep calls apart from branches that also begin with bl: "bleq" is bl with eq, while
// "blt", "ble" and "bls" are b with lt, le and ls, and belong to is_branch().
bool is_call(const std::string &b) {
  if (b == "bl" || b == "blx") return true;
  if (b.size() == 4 && b.rfind("bl", 0) == 0 && is_condition(b.substr(2))) return true;
  return b.size() == 5 && b.rfind("blx", 0) == 0 && is_condition(b.substr(3));
}

bool is_branch(const std::string &b) { return b == "b" || (b.size() == 3 && b[0] == 'b' && is_condition(b.substr(1))); }

bool is_register_jump(const std::string &b) {
  return b == "bx" || (b.size() == 4 && b.rfind("bx", 0) == 0 && is_condition(b.substr(2)));
}

// Registers in a list such as "{r4, r5, r6, lr}" or "{r4-r11, lr}".
std::uint32_t register_count(const std::string &operands) {
  const auto open = operands.find('{');
  const auto close = operands.find('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return 0;
  const std::string list = operands.substr(open + 1, close - open - 1);
  std::uint32_t n = 0;
  std::size_t start = 0;
  // <= admits the last item, which has no comma after it. For "r4-r11, lr" the range adds 11 - 4 +
  // 1 = 8 and lr adds 1, giving 9.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    const auto dash = item.find('-');
    if (dash != std::string::npos && item.size() > dash + 1 && item[0] == 'r' && item[dash + 1] == 'r') {
      const int from = std::stoi(item.substr(1, dash - 1));
      const int to = std::stoi(item.substr(dash + 2));
      n += static_cast<std::uint32_t>(to - from + 1);
    } else if (!item.empty()) {
      ++n;
    }
    start = comma + 1;
  }
  return n;
}

// The last immediate "#N" (decimal or 0x hex) of an operand text.
std::optional<std::uint32_t> last_immediate(const std::string &operands) {
  const auto hash = operands.rfind('#');
  if (hash == std::string::npos) return std::nullopt;
  std::size_t end = hash + 1;
  // The sign is skipped, so "#-4" gives 4: stack_taken() wants the size of the move, not its
  // direction.
  if (end < operands.size() && operands[end] == '-') ++end;
  const std::string text = operands.substr(end);
  try {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0));
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// Bytes an entry instruction takes off the stack, or nothing when the
// instruction is not one that does.
std::optional<std::uint32_t> stack_taken(const std::string &base, const std::string &operands) {
  if (base == "push" || (base == "stmdb" && operands.rfind("sp!", 0) == 0)) return 4 * register_count(operands);
  if ((base == "sub" || base == "subw") && operands.rfind("sp, ", 0) == 0) return last_immediate(operands);
  // A single register pushed: str lr, [sp, #-4]!
  if (base == "str" && operands.find("[sp, #-") != std::string::npos && operands.back() == '!') {
    return last_immediate(operands.substr(0, operands.size() - 2));
  }
  return std::nullopt;
}

// How many instructions of a function are searched for stack use. A call or branch closes the
// window sooner, so stack-pointer changes deep in the body are not added to the entry figure.
constexpr int kPrologueInstructions = 12;

}  // namespace

CallGraph CallGraph::parse_disassembly(std::istream &in) {
  static const std::regex kHeader(R"(^([0-9a-f]+) <([^>]+)>:\s*$)");
  static const std::regex kInstr(R"(^\s*([0-9a-f]+):\t[0-9a-f ]+\t(\S+)\s*(.*)$)");
  static const std::regex kTarget(R"(^([0-9a-f]+) <[^>]+>)");

  CallGraph g;
  struct Pending {
    std::uint32_t from;
    std::uint32_t target;
    bool call;
  };
  // Targets wait here until the listing ends, because a call may lead to a function that is listed
  // later.
  std::vector<Pending> pending;
  Function *current = nullptr;
  int instructions = 0;
  bool in_prologue = false;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, kHeader)) {
      const auto addr = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
      Function &f = g.functions_[addr];
      f.address = addr;
      f.name = m[2].str();
      // Stays valid while more functions are added: a std::map does not move its elements.
      current = &f;
      instructions = 0;
      in_prologue = true;
      continue;
    }
    if (current == nullptr || !std::regex_match(line, m, kInstr)) continue;
    const std::string mnemonic = m[2].str();
    const std::string operands = m[3].str();
    const std::string base = base_mnemonic(mnemonic);
    if (base == ".word" || base == ".short" || base == ".byte") continue;

    if (in_prologue) {
      if (const auto taken = stack_taken(base, operands)) current->prologue_bytes += *taken;
      if (++instructions >= kPrologueInstructions || is_call(base) || is_branch(base)) in_prologue = false;
    }

    std::smatch t;
    if (is_call(base) || is_branch(base)) {
      if (std::regex_search(operands, t, kTarget)) {
        pending.push_back({current->address, static_cast<std::uint32_t>(std::stoul(t[1].str(), nullptr, 16)),
                           is_call(base)});
      } else if (base.rfind("blx", 0) == 0) {
        current->calls_indirectly = true;  // blx rN
      }
    } else if (is_register_jump(base) && operands.rfind("lr", 0) != 0) {
      current->calls_indirectly = true;  // bx rN: a jump through a pointer
    } else if ((base == "mov" || base == "ldr") && operands.rfind("pc, ", 0) == 0 &&
               operands.rfind("pc, [sp]", 0) != 0) {
      current->calls_indirectly = true;  // ldr pc, [sp], #4 is a return; others jump through a pointer
    }
  }

  // A call goes into the function holding its target; a branch only counts
  // (as a tail call) when it leaves the function it is in.
  for (const Pending &p : pending) {
    // upper_bound() finds the first function that starts after the target, so the one before it
    // holds the target. With functions at 0x100 and 0x200, a target of 0x180 belongs to 0x100. A
    // target below the first function belongs to none and is dropped.
    auto it = g.functions_.upper_bound(p.target);
    if (it == g.functions_.begin()) continue;
    --it;
    if (!p.call && it->first == p.from) continue;
    // A bl to the function's own first address is kept, since that is real recursion, which
    // worst_depth() reports.
    if (it->first == p.from && p.call && p.target != p.from) continue;  // a local label, not a call
    g.functions_[p.from].callees.insert(it->first);
  }
  return g;
}

const Function *CallGraph::find(const std::string &name) const {
  // For "setup" the prefix is _Z5setup, and more must follow it, as in _Z5setupv. The length keeps
  // out setupAll, which is _Z8setupAll. Names nested in a namespace or class start with _ZN and
  // match only when given as the whole symbol.
  const std::string mangled_prefix = "_Z" + std::to_string(name.size()) + name;
  const Function *found = nullptr;
  for (const auto &[addr, f] : functions_) {
    (void)addr;
    const bool match = f.name == name ||
                       (f.name.rfind(mangled_prefix, 0) == 0 && f.name.size() > mangled_prefix.size());
    if (!match) continue;
    if (found != nullptr && found->address != f.address) return nullptr;
    found = &f;
  }
  return found;
}

const Function *CallGraph::at(std::uint32_t address) const {
  const auto it = functions_.find(address);
  return it == functions_.end() ? nullptr : &it->second;
}

void FrameSizes::add_callgraph_info(std::istream &in) {
  static const std::regex kNode(
      R"re(node: \{ title: "([^"]+)" label: "[^"]*?(\d+) bytes \((static|dynamic|dynamic,bounded)\)")re");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, m, kNode)) continue;
    std::string symbol = m[1].str();
    // Static functions are titled "file:symbol".
    const auto colon = symbol.rfind(':');
    if (colon != std::string::npos) symbol = symbol.substr(colon + 1);
    Frame f{static_cast<std::uint32_t>(std::stoul(m[2].str())), m[3].str() != "dynamic"};
    auto [it, inserted] = frames_.emplace(symbol, f);
    // emplace() leaves an existing entry as it was, so the two are merged towards the worse: 24
    // bytes static and 40 dynamic become 40 bytes, not bounded.
    if (!inserted) {
      it->second.bytes = std::max(it->second.bytes, f.bytes);
      it->second.bounded = it->second.bounded && f.bounded;
    }
  }
}

std::optional<Frame> FrameSizes::of(const std::string &symbol) const {
  const auto it = frames_.find(symbol);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

// A function's depth is its own frame plus the largest depth among its callees. The entry must be
// one of the graph's own functions, because the path is rebuilt by looking its address up there.
StackDepth worst_depth(const CallGraph &graph, const FrameSizes &frames, const Function &entry) {
  struct Memo {
    std::uint32_t depth = 0;
    std::optional<std::uint32_t> deepest_callee;
  };
  std::map<std::uint32_t, Memo> memo;
  std::set<std::uint32_t> on_path;
  StackDepth result;
  std::set<std::string> indirect, recursive, unbounded;

  std::function<std::uint32_t(const Function &)> visit = [&](const Function &f) -> std::uint32_t {
    if (const auto it = memo.find(f.address); it != memo.end()) return it->second.depth;
    on_path.insert(f.address);
    const std::optional<Frame> frame = frames.of(f.name);
    // The larger of the two: a naked function's compiler figure is 0 while
    // its own assembly pushes registers.
    const std::uint32_t own = frame ? std::max(frame->bytes, f.prologue_bytes) : f.prologue_bytes;
    if (frame && !frame->bounded) unbounded.insert(f.name);
    if (f.calls_indirectly) indirect.insert(f.name);
    Memo best;
    for (const std::uint32_t c : f.callees) {
      // A callee still on the current path closes a cycle. It is reported but not followed, so the
      // search ends, and the depth counts the frames of the cycle once, however often it turns at
      // run time.
      if (on_path.count(c) != 0) {
        recursive.insert(graph.at(c)->name);
        continue;
      }
      const Function *callee = graph.at(c);
      if (callee == nullptr) continue;
      const std::uint32_t d = visit(*callee);
      // The first callee is taken even at depth 0, so that the path still names it. On a tie the
      // one at the lower address stays, as the set is sorted.
      if (!best.deepest_callee || d > best.depth) {
        best.depth = d;
        best.deepest_callee = c;
      }
    }
    // Added after the loop, because until then best.depth is compared with the callees' depths. A
    // frame of 16 over callees of 40 and 64 makes 80.
    best.depth += own;
    // Without this, a function shared by two callers would be taken for recursion at the second.
    on_path.erase(f.address);
    memo[f.address] = best;
    return best.depth;
  };

  result.bytes = visit(entry);
  // Follows the chosen callees down from the entry. A callee's memo is finished before its caller
  // can choose it, so the chain cannot loop.
  for (std::optional<std::uint32_t> a = entry.address; a;) {
    const Function *f = graph.at(*a);
    result.path.push_back(f->name);
    if (!frames.of(f->name)) result.estimated.push_back(f->name);
    a = memo[*a].deepest_callee;
  }
  result.indirect.assign(indirect.begin(), indirect.end());
  result.recursive.assign(recursive.begin(), recursive.end());
  result.unbounded.assign(unbounded.begin(), unbounded.end());
  return result;
}

namespace {

// A field of the file's little-endian header on whatever host reads it.
template <class T>
T little(T v) {
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    return v;
  } else {
    T r = 0;
    // On a big-endian host the file's bytes 34 12 load as 0x3412. Taking the low byte first gives
    // 0x12, then 0x1234, the value the file holds.
    for (std::size_t i = 0; i < sizeof(T); ++i) r = static_cast<T>((r << 8) | ((v >> (8 * i)) & 0xff));
    return r;
  }
}

// The structure of <elf.h> at `offset` of the file, copied out (the bytes
// of a vector need not be aligned for it).
template <class T>
T read_at(const std::vector<std::uint8_t> &elf, std::uint64_t offset, const char *what) {
  // The order matters: with an offset past the end, the unsigned subtraction would wrap to a huge
  // number and let the read through. At offset 80 of a 100-byte file 20 bytes remain, too few for
  // a 32-byte program header.
  if (offset > elf.size() || elf.size() - offset < sizeof(T)) {
    throw std::runtime_error(std::string("ELF file truncated: no room for ") + what);
  }
  T t;
  std::memcpy(&t, elf.data() + offset, sizeof(T));
  return t;
}

}  // namespace

MemoryUse memory_use(const std::vector<std::uint8_t> &elf, Region flash, Region ram) {
  if (elf.size() < SELFMAG || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0) throw std::runtime_error("not an ELF file");
  const auto header = read_at<Elf32_Ehdr>(elf, 0, "the ELF header");
  if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    throw std::runtime_error("not a 32-bit little-endian ELF file");
  }
  if (little(header.e_machine) != EM_ARM) {
    throw std::runtime_error("not an ARM image (ELF machine " + std::to_string(little(header.e_machine)) + ")");
  }
  const std::uint32_t phoff = little(header.e_phoff);
  const std::uint16_t phnum = little(header.e_phnum);
  // The loop steps by sizeof(Elf32_Phdr), so entries of another size would be read at the wrong
  // places.
  if (phnum > 0 && little(header.e_phentsize) != sizeof(Elf32_Phdr)) {
    throw std::runtime_error("program headers of " + std::to_string(little(header.e_phentsize)) + " bytes, not " +
                             std::to_string(sizeof(Elf32_Phdr)));
  }
  MemoryUse use;
  for (std::uint16_t i = 0; i < phnum; ++i) {
    // The sum is made in 64 bits, so a large phoff cannot wrap round to a low offset; read_at()
    // refuses it instead.
    const auto ph = read_at<Elf32_Phdr>(elf, phoff + std::uint64_t{i} * sizeof(Elf32_Phdr), "a program header");
    if (little(ph.p_type) != PT_LOAD) continue;
    // One segment can count in both totals: .data is stored in flash and runs in RAM. With
    // p_filesz 0x100 and p_memsz 0x500 it adds 256 to flash and 1280 to RAM. Only the start
    // address is tested, so a segment counts whole in the region where it begins.
    if (flash.contains(little(ph.p_paddr))) use.flash += little(ph.p_filesz);
    if (ram.contains(little(ph.p_vaddr))) use.ram += little(ph.p_memsz);
  }
  return use;
}

}  // namespace budget
