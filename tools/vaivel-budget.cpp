// SPDX-License-Identifier: MIT
// vaivel-budget: prints the image's size and stack budgets and fails (exit
// status 1) when one is exceeded.
//
//   vaivel-budget --elf vaivel.elf --disassembly vaivel.dis --frames ci-files.txt
//                 --flash ORIGIN:LENGTH --ram ORIGIN:LENGTH --reset ResetISR
//                 --task NAME=WORDS ...     tasks and the words of their stacks
//                 --handler NAME ...        kernel handlers (lowest priority, main stack)
//                 --irq NAME ...            interrupt handlers above the kernel's priority
//
// --frames names a file listing, one a line, the objects compiled into the
// image (or their -fcallgraph-info=su outputs): for an object X.obj the
// compiler wrote X.ci beside it.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "budget.h"
#include "cli.h"

namespace {

// Registers a switch leaves on a task's stack: eight stacked by the
// exception entry, eight (r4-r11) saved by the PendSV handler, and the
// entry's alignment word.
constexpr std::uint32_t kTaskContextBytes = 16 * 4 + 4;
// An exception frame pushed on the main stack by an interrupt that preempts
// a handler: eight words and the alignment word.
constexpr std::uint32_t kExceptionFrameBytes = 8 * 4 + 4;

// One --task argument. words counts 4-byte stack words, so main multiplies it by 4 before
// comparing it with a depth in bytes.
struct Task {
  std::string name;
  std::uint32_t words;
};

// Filled in by the option functions that command() builds, which hold references into this object.
// The defaults double as "not given": parse() tests for empty strings and zero lengths.
struct Options {
  std::string elf, disassembly, frames;
  // A zero length means the region was not given. The origin cannot serve for that, because 0 is a
  // valid start for flash.
  budget::Region flash{0, 0}, ram{0, 0};
  std::string reset;
  std::vector<Task> tasks;
  // The share of its stack, in percent, a task's deepest call chain (with
  // its saved context) may take: the margin left for what the static
  // figures miss.
  unsigned task_goal = 100;
  std::vector<std::string> handlers, irqs;
};

// Declared ahead of its definition so that [[noreturn]] is known at each call: main dereferences
// results such as *f, reset and d right after a check that ends here.
[[noreturn]] void unusable(const std::string &why);

// Splits at the first colon and converts both sides, so "0x10000000:0x8000" gives origin 268435456
// and length 32768. A second colon stays in the length text and is refused there. Errors are
// thrown as UsageError because this runs inside an option's function, where the parser reports
// them with status 2.
budget::Region region(const std::string &option, const std::string &s) {
  const auto colon = s.find(':');
  if (colon == std::string::npos) {
    throw vaivel::cli::UsageError("--" + option + ": a region is ORIGIN:LENGTH, not '" + s + "'");
  }
  // Used for both halves. It captures the option and the whole value so that the message can quote
  // the bad half in its context.
  auto number = [&](const std::string &text) {
    // Decimal, 0x hexadecimal or 0 octal, all of the text.
    std::size_t end = 0;
    unsigned long long v = 0;
    try {
      v = std::stoull(text, &end, 0);
    } catch (const std::exception &) {
      // stoull throws when there are no digits or the number is out of range. npos can never equal
      // text.size(), so the test below refuses both cases with the same message.
      end = std::string::npos;
    }
    // end must reach the end of the text, or "0x80k" would pass as 0x80. The sign needs its own
    // test because stoull accepts "-1" and wraps it to a huge unsigned value. The empty test comes
    // first, ahead of the look at text[0].
    if (text.empty() || end != text.size() || text[0] == '-' || text[0] == '+') {
      throw vaivel::cli::UsageError("--" + option + ": '" + text + "' in '" + s + "' is not an address or length");
    }
    return static_cast<std::uint64_t>(v);
  };
  return {number(s.substr(0, colon)), number(s.substr(colon + 1))};
}

// Splits "vGestionLeds=512" at the first '=' into the name and 512 words, refusing an empty name.
// The upper limit of 1048576 words keeps the later product words * 4 at or below 4194304, well
// inside 32 bits.
Task task(const std::string &v) {
  const auto eq = v.find('=');
  if (eq == std::string::npos || eq == 0) throw vaivel::cli::UsageError("--task: a task is NAME=WORDS, not '" + v + "'");
  return {v.substr(0, eq),
          static_cast<std::uint32_t>(vaivel::cli::whole_number("task", v.substr(eq + 1), 1, 1u << 20))};
}

// Builds the option table around o: each function stores into o by reference, so o must stay alive
// and in place for as long as the returned command may still be applied.
vaivel::cli::Command command(Options &o) {
  using vaivel::cli::Option;
  // Makes a function that stores its value in one string field. The inner lambda refers to the
  // Options member itself, not to the parameter, so it stays valid after set returns. A repeated
  // option overwrites the earlier value, whereas --task, --handler and --irq append.
  auto set = [](std::string &field) { return [&field](const std::string &v) { field = v; }; };
  return {
      "vaivel-budget",
      "--elf FILE --disassembly FILE --frames LIST --flash ORIGIN:LENGTH --ram ORIGIN:LENGTH\n"
      "                     --reset NAME [--task NAME=WORDS]... [--task-goal PERCENT]\n"
      "                     [--handler NAME]... [--irq NAME]...",
      "Prints the firmware image's size and stack budgets: flash and RAM against\n"
      "their regions, the main stack against the RAM above .bss, each task's\n"
      "deepest call chain against its stack. Fails when one is exceeded.",
      {
          Option{"elf", 0, "FILE", "a file name", "the linked image", set(o.elf)},
          Option{"disassembly", 0, "FILE", "a file name", "its disassembly (objdump -d)", set(o.disassembly)},
          Option{"frames", 0, "LIST", "a file name",
                 "a file naming, one a line, the image's objects (each with the\n"
                 "-fcallgraph-info=su output X.ci beside X.obj) or their .ci files",
                 set(o.frames)},
          Option{"flash", 0, "ORIGIN:LENGTH", "a region such as 0x0:0x80000", "the flash region",
                 [&o](const std::string &v) { o.flash = region("flash", v); }},
          Option{"ram", 0, "ORIGIN:LENGTH", "a region such as 0x10000000:0x8000", "the RAM region",
                 [&o](const std::string &v) { o.ram = region("ram", v); }},
          Option{"reset", 0, "NAME", "a function name", "the reset handler", set(o.reset)},
          Option{"task", 0, "NAME=WORDS", "a task such as vGestionLeds=512",
                 "a task's entry function and the words of its stack (may repeat)",
                 [&o](const std::string &v) { o.tasks.push_back(task(v)); }},
          Option{"task-goal", 0, "PERCENT", "a whole number from 1 to 100",
                 "the share of its stack each task's deepest call chain may take\n"
                 "(default 100)",
                 [&o](const std::string &v) {
                   // strtoul accepts leading blanks and signs, so the first character must be a
                   // digit. *end catches trailing text, as in "80%", and an overflowing number
                   // comes back as ULONG_MAX, which the upper bound refuses.
                   char *end = nullptr;
                   const unsigned long n = std::strtoul(v.c_str(), &end, 10);
                   if (v.empty() || *end != '\0' || v[0] < '0' || v[0] > '9' || n < 1 || n > 100) {
                     throw vaivel::cli::UsageError("--task-goal: a whole number from 1 to 100, not '" + v + "'");
                   }
                   o.task_goal = static_cast<unsigned>(n);
                 }},
          Option{"handler", 0, "NAME", "a function name",
                 "a kernel handler: lowest priority, on the main stack (may repeat)",
                 [&o](const std::string &v) { o.handlers.push_back(v); }},
          Option{"irq", 0, "NAME", "a function name",
                 "an interrupt handler above the kernel's priority (may repeat)",
                 [&o](const std::string &v) { o.irqs.push_back(v); }},
      },
      "",
      0,
      0,
      "exit status: 0 every budget holds; 1 one is exceeded (a line on standard\n"
      "error says which); 2 bad options, or a file or function that is not there.",
  };
}

// o is created before the command that refers to it, and parse_or_exit fills it through those
// references. Its returned operands are dropped because the command takes none.
Options parse(int argc, char **argv) {
  Options o;
  const vaivel::cli::Command c = command(o);
  vaivel::cli::parse_or_exit(c, argc, argv);
  // Checked only after parsing, so --help and --version work without the required options. A
  // region given with length 0 counts as missing. Tasks, handlers and interrupts may all be
  // absent.
  if (o.elf.empty() || o.disassembly.empty() || o.frames.empty() || o.reset.empty() || o.flash.length == 0 ||
      o.ram.length == 0) {
    vaivel::cli::fail(c, "--elf, --disassembly, --frames, --flash, --ram and --reset are required");
  }
  return o;
}

// Ends the run with status 2, keeping unusable input apart from status 1 for an exceeded budget.
// Report prints only at the end of main, so nothing of a partial report reaches standard output.
void unusable(const std::string &why) {
  std::cerr << "vaivel-budget: " << why << "\n";
  std::exit(2);
}

// One decimal in a fixed width so that columns line up: 300 of 400 gives " 75.0 %". A zero whole
// yields 0.0 instead of a division by zero, which happens when no RAM is left for the main stack.
std::string percent(std::uint64_t part, std::uint64_t whole) {
  char b[32];
  std::snprintf(b, sizeof b, "%5.1f %%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return b;
}

// A C++ symbol as its function's name ("_Z13vGestionWiflyPv" reads
// "vGestionWifly"); other symbols as they are.
std::string readable(const std::string &symbol) {
  // A nonzero status is the normal result for a C symbol such as ResetISR, which is then returned
  // unchanged.
  int status = 0;
  char *d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return symbol;
  // The demangler allocates its result with malloc, so it is copied first and then released with
  // free, not delete.
  std::string s = d;
  std::free(d);
  const auto paren = s.find('(');
  return paren == std::string::npos ? s : s.substr(0, paren);
}

// Joins symbols in readable form: with " > " a call path reads "main > vGestionWifly". An empty
// list gives an empty string.
std::string join(const std::vector<std::string> &v, const char *sep) {
  std::string s;
  for (const auto &x : v) s += (s.empty() ? "" : sep) + readable(x);
  return s;
}

// Formats one budget row: name, used bytes, limit and percentage. The tail is appended outside the
// fixed buffer, so a long one is not cut off.
std::string line(const std::string &what, std::uint64_t used, std::uint64_t limit, const std::string &tail) {
  char b[160];
  std::snprintf(b, sizeof b, "  %-22s %7llu of %7llu bytes (%s)", what.c_str(), static_cast<unsigned long long>(used),
                static_cast<unsigned long long>(limit), percent(used, limit).c_str());
  return std::string(b) + (tail.empty() ? "" : "  " + tail);
}

// Collects rows and violations while main computes, then prints everything at once and turns the
// violations into the exit status. Rows keep the order they were added in.
class Report {
 public:
  void add(const std::string &l) { lines_.push_back(l); }
  void exceeded(const std::string &what) { exceeded_.push_back(what); }
  // Merges the remarks of one depth computation. Sets are used because call chains of different
  // tasks and handlers can share functions, and each name should be listed once.
  void note_depth(const budget::StackDepth &d) {
    estimated_.insert(d.estimated.begin(), d.estimated.end());
    indirect_.insert(d.indirect.begin(), d.indirect.end());
    recursive_.insert(d.recursive.begin(), d.recursive.end());
    unbounded_.insert(d.unbounded.begin(), d.unbounded.end());
  }
  // The table and remarks go to standard output, the violations to standard error. A frame of
  // unbounded size fails the run even when every computed figure fits, since no finite depth
  // covers it. Estimated frames, pointer calls and recursion are only reported.
  int print() const {
    std::cout << "vaivel budget\n";
    for (const auto &l : lines_) std::cout << l << "\n";
    auto list = [](const char *what, const std::set<std::string> &s) {
      if (!s.empty()) std::cout << "  " << what << ": " << join({s.begin(), s.end()}, ", ") << "\n";
    };
    list("frames estimated from the prologue (no compiler figure)", estimated_);
    list("calls through pointers, not followed", indirect_);
    list("recursion, counted once", recursive_);
    for (const auto &e : exceeded_) std::cerr << "vaivel budget exceeded: " << e << "\n";
    for (const auto &u : unbounded_) std::cerr << "vaivel budget exceeded: " << u << " has a frame of unbounded size\n";
    return exceeded_.empty() && unbounded_.empty() ? 0 : 1;
  }

 private:
  std::vector<std::string> lines_, exceeded_;
  std::set<std::string> estimated_, indirect_, recursive_, unbounded_;
};

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  try {
    std::ifstream elf_file(o.elf, std::ios::binary);
    if (!elf_file) unusable("cannot read " + o.elf);
    // istreambuf_iterator reads raw characters without skipping whitespace, which a binary image
    // needs.
    const std::vector<std::uint8_t> elf{std::istreambuf_iterator<char>(elf_file), {}};
    std::ifstream dis(o.disassembly);
    if (!dis) unusable("cannot read " + o.disassembly);
    const budget::CallGraph graph = budget::CallGraph::parse_disassembly(dis);
    budget::FrameSizes frames;
    std::ifstream list(o.frames);
    if (!list) unusable("cannot read " + o.frames);
    for (std::string path; std::getline(list, path);) {
      if (path.empty()) continue;
      // The length test comes first because size() - 3 would wrap on a shorter path and compare
      // would throw.
      if (path.size() < 3 || path.compare(path.size() - 3, 3, ".ci") != 0) {
        const auto dot = path.rfind('.');
        const auto slash = path.rfind('/');
        // Replaces the extension, so "build/main.obj" becomes "build/main.ci". The dot must lie
        // after the last slash: "out.d/main" becomes "out.d/main.ci", not "out.ci".
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
        path += ".ci";
      }
      std::ifstream ci(path);
      if (!ci) unusable("cannot read " + path);
      // Frame figures from every listed file accumulate here, before the first depth is computed
      // from them.
      frames.add_callgraph_info(ci);
    }

    Report r;
    const budget::MemoryUse mem = budget::memory_use(elf, o.flash, o.ram);
    r.add(line("flash", mem.flash, o.flash.length, "code, constants, initial values of .data"));
    r.add(line("RAM", mem.ram, o.ram.length, ".data and .bss, kernel heap included"));
    if (mem.flash > o.flash.length) r.exceeded("flash: " + std::to_string(mem.flash) + " bytes of " + std::to_string(o.flash.length));
    if (mem.ram > o.ram.length) r.exceeded("RAM: " + std::to_string(mem.ram) + " bytes of " + std::to_string(o.ram.length));

    // Looks up a function and computes its deepest chain, recording the remarks in r as a side
    // effect. A missing function gives nullopt and the caller decides: fatal for the reset
    // handler, kernel handlers and tasks, a mere note for an interrupt.
    auto depth_of = [&](const std::string &name) -> std::optional<budget::StackDepth> {
      const budget::Function *f = graph.find(name);
      if (f == nullptr) return std::nullopt;
      budget::StackDepth d = budget::worst_depth(graph, frames, *f);
      r.note_depth(d);
      return d;
    };

    // The main stack: the reset code and main before the scheduler, the
    // kernel's handlers after it, and an interrupt above the kernel's
    // priority on top of either.
    const auto reset = depth_of(o.reset);
    if (!reset) unusable("the reset handler " + o.reset + " is not in the image");
    std::uint32_t handlers = 0, irqs = 0;
    std::string handler_path, irq_path;
    for (const auto &h : o.handlers) {
      const auto d = depth_of(h);
      if (!d) unusable("the kernel handler " + h + " is not in the image");
      // Handlers share one priority and cannot preempt each other, so the deepest counts, not the
      // sum. With >= a handler of depth 0 still sets the path; on a tie the later one is shown.
      if (d->bytes >= handlers) handlers = d->bytes, handler_path = join(d->path, " > ");
    }
    for (const auto &h : o.irqs) {
      const auto d = depth_of(h);
      if (!d) {
        r.add("  (" + h + " is not in the image: its slot holds the default handler)");
        continue;
      }
      if (d->bytes >= irqs) irqs = d->bytes, irq_path = join(d->path, " > ");
    }
    // Reset code and kernel handlers use the main stack at different times, hence the maximum; one
    // interrupt may come on top. With reset 400, handlers 300 and interrupts 120 bytes, the result
    // is 400 + 36 + 120 = 556.
    const std::uint32_t main_stack =
        std::max(reset->bytes, handlers) + (irqs > 0 ? kExceptionFrameBytes + irqs : 0);
    // The subtraction is unsigned and would wrap to a huge room if .data and .bss already overflow
    // the region, so that case gives 0.
    const std::uint64_t room = mem.ram > o.ram.length ? 0 : o.ram.length - mem.ram;
    r.add(line("main stack", main_stack, room, "the RAM above .bss"));
    r.add("      reset and main   " + std::to_string(reset->bytes) + " bytes: " + join(reset->path, " > "));
    if (!o.handlers.empty()) r.add("      kernel handlers  " + std::to_string(handlers) + " bytes: " + handler_path);
    if (irqs > 0) r.add("      interrupts       " + std::to_string(irqs) + " bytes + " + std::to_string(kExceptionFrameBytes) + " of frame: " + irq_path);
    if (main_stack > room) r.exceeded("main stack: " + std::to_string(main_stack) + " bytes, " + std::to_string(room) + " left above .bss");

    r.add("  task stacks (deepest call chain + " + std::to_string(kTaskContextBytes) + " bytes of saved context)");
    for (const Task &t : o.tasks) {
      const auto d = depth_of(t.name);
      if (!d) unusable("the task function " + t.name + " is not in the image");
      // The saved context lies on the task's own stack, so it is added to the chain: a depth of
      // 330 bytes needs 398.
      const std::uint32_t need = d->bytes + kTaskContextBytes;
      const std::uint32_t have = t.words * 4;
      char b[200];
      // Bytes are rounded up to whole words for display, 398 giving 100, while the comparisons
      // below use exact bytes.
      std::snprintf(b, sizeof b, "    %-24s %4u of %4u words (%s)", t.name.c_str(), (need + 3) / 4, t.words,
                    percent(need, have).c_str());
      r.add(std::string(b) + "  " + join(d->path, " > "));
      if (need > have) {
        r.exceeded("task " + t.name + ": " + std::to_string((need + 3) / 4) + " words of stack needed, " +
                   std::to_string(t.words) + " given (" + join(d->path, " > ") + ")");
      } else if (std::uint64_t{need} * 100 > std::uint64_t{have} * o.task_goal) {
        // Reached when the task fits its stack but passes the goal. Cross-multiplying avoids
        // rounding: with 512 words and a goal of 80, 1638 bytes pass (163800 against 163840) and
        // 1640 do not. At the default goal of 100 this cannot happen, as need is at most have
        // here.
        r.exceeded("task " + t.name + ": " + std::to_string((need + 3) / 4) + " of " + std::to_string(t.words) +
                   " words (" + percent(need, have) + "), over the goal of " + std::to_string(o.task_goal) +
                   " % (" + join(d->path, " > ") + ")");
      }
    }
    // Must come after every depth_of call, since those still add remarks and violations.
    return r.print();
  } catch (const std::exception &e) {
    // An exception from reading or analysing the inputs ends with status 2, so it is not mistaken
    // for an exceeded budget.
    std::cerr << "vaivel-budget: " << e.what() << "\n";
    return 2;
  }
}
