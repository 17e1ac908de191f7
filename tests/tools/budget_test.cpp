// The budget report's pieces on fixtures: the call graph read from a
// disassembly, frame sizes from the compiler's call-graph files, the worst
// depth, and memory from an ELF file's load segments.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "budget.h"

namespace {

// A small image as objdump -d shows it: a task calling through two levels,
// a tail call, a conditional call, a call through a register, recursion,
// and a library function with no compiler figure.
const char *kDisassembly = R"(
vaivel.elf:     file format elf32-littlearm


Disassembly of section .text:

00000100 <task>:
 100:	b510      	push	{r4, lr}
 102:	f000 f811 	bl	128 <middle>
 106:	2800      	cmp	r0, #0
 108:	d1fb      	bne.n	102 <task+0x2>
 10a:	f000 f81d 	bl	148 <leaf>
 10e:	e7f8      	b.n	102 <task+0x2>

00000110 <_Z6helperPv>:
 110:	b5f0      	push	{r4, r5, r6, r7, lr}
 112:	b083      	sub	sp, #12
 114:	4798      	blx	r3
 116:	f000 b817 	b.w	148 <leaf>

00000128 <middle>:
 128:	e92d 4ff0 	stmdb	sp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}
 12c:	f5ad 7d04 	sub.w	sp, sp, #528	@ 0x210
 130:	bf18      	it	ne
 132:	f7ff ffed 	blne	110 <_Z6helperPv>
 136:	f000 f807 	bl	148 <leaf>
 13a:	e8bd 8ff0 	ldmia.w	sp!, {r4, r5, r6, r7, r8, r9, sl, fp, pc}
 13e:	bf00      	nop
 140:	00000000 	.word	0x00000000

00000148 <leaf>:
 148:	f84d ed04 	str.w	lr, [sp, #-4]!
 14c:	f7ff fffc 	bl	148 <leaf>
 150:	f85d fb04 	ldr.w	pc, [sp], #4

00000154 <ble_user>:
 154:	2800      	cmp	r0, #0
 156:	dd01      	ble.n	15c <ble_user+0x8>
 158:	f7ff bff6 	b.w	148 <leaf>
 15c:	4770      	bx	lr
)";

// Compiler figures for task, middle and the C++ helper (a static function's
// title carries its file name).
const char *kCallGraphInfo = R"ci(graph: { title: "x.cpp"
node: { title: "task" label: "void task()\nx.cpp:1:6\n8 bytes (static)" }
node: { title: "middle" label: "int middle()\nx.cpp:2:5\n564 bytes (static)" }
node: { title: "x.cpp:_Z6helperPv" label: "void helper(void*)\nx.cpp:3:13\n32 bytes (static)" }
node: { title: "xQueueGenericSend" label: "xQueueGenericSend\nqueue.c:1:1" }
edge: { sourcename: "task" targetname: "middle" label: "x.cpp:1:20" }
}
)ci";

// Rebuilds the call graph and the frame sizes before each test, so a test that adds a compiler
// figure changes only its own copy. The two sources meet by function name in worst_depth(): the
// graph supplies the calls and an estimate from the prologue, the frames supply what the compiler
// reported. For task, middle and the helper both sources give the same size, so a sum alone does
// not tell which was used; the estimated list does.
class Budget : public testing::Test {
 protected:
  void SetUp() override {
    std::istringstream dis(kDisassembly);
    graph = budget::CallGraph::parse_disassembly(dis);
    std::istringstream ci(kCallGraphInfo);
    frames.add_callgraph_info(ci);
  }
  // Callees are stored as addresses and turned back into names through the graph, in the order of
  // the calls. The result of find() is dereferenced unchecked, so the name must be in the fixture.
  std::vector<std::string> callees(const std::string &name) {
    std::vector<std::string> out;
    for (std::uint32_t a : graph.find(name)->callees) out.push_back(graph.at(a)->name);
    return out;
  }
  budget::CallGraph graph;
  budget::FrameSizes frames;
};

// The branches at 108 and 10e stay inside task and add no callee. A mnemonic starting with "bl" is
// not enough to make a call: blne is one, but ble is a conditional branch, and ble_user's single
// callee comes from the b.w at 158. The helper is found by its plain name although the graph
// stores the mangled one.
TEST_F(Budget, ReadsCallsTailCallsAndIndirectCallsButNotLocalBranches) {
  ASSERT_EQ(graph.functions().size(), 5u);
  EXPECT_EQ(callees("task"), (std::vector<std::string>{"middle", "leaf"}));
  EXPECT_EQ(callees("middle"), (std::vector<std::string>{"_Z6helperPv", "leaf"})) << "blne is a call";
  EXPECT_EQ(callees("helper"), (std::vector<std::string>{"leaf"})) << "b.w to another function is a tail call";
  EXPECT_EQ(callees("ble_user"), (std::vector<std::string>{"leaf"})) << "ble is a branch, not a call";
  EXPECT_TRUE(graph.find("helper")->calls_indirectly);
  EXPECT_FALSE(graph.find("middle")->calls_indirectly) << "ldmia into pc is a return";
  EXPECT_FALSE(graph.find("ble_user")->calls_indirectly) << "bx lr is a return";
}

// Each pushed register counts 4 bytes, and a subtraction from sp adds its immediate. For middle,
// stmdb stores nine registers, 36 bytes, and sub.w takes 528 more, 564 in all. leaf has no push:
// its str.w with write-back lowers sp by 4.
TEST_F(Budget, EstimatesFramesFromPrologues) {
  EXPECT_EQ(graph.find("task")->prologue_bytes, 8u);
  EXPECT_EQ(graph.find("helper")->prologue_bytes, 5u * 4 + 12);
  EXPECT_EQ(graph.find("middle")->prologue_bytes, 9u * 4 + 528);
  EXPECT_EQ(graph.find("leaf")->prologue_bytes, 4u);
}

TEST_F(Budget, TakesCompilerFiguresAndIgnoresNodesWithoutOne) {
  // The input has four nodes, but the one for xQueueGenericSend has no size line in its label.
  EXPECT_EQ(frames.size(), 3u) << "a node without a byte count is a callee declared elsewhere";
  EXPECT_EQ(frames.of("middle")->bytes, 564u);
  // The title in the input is x.cpp:_Z6helperPv; the file prefix has to go, or the name would not
  // match the disassembly.
  EXPECT_EQ(frames.of("_Z6helperPv")->bytes, 32u);
  EXPECT_FALSE(frames.of("leaf").has_value());
}

// task also calls leaf directly, but that chain is only 8 + 4 = 12 bytes against 608 through
// middle. The blx r3 in the helper has an unknown target, so the sum holds nothing for it and the
// function is listed under indirect instead.
TEST_F(Budget, TheWorstDepthFollowsTheDeepestChainAndSaysWhatItCouldNotSee) {
  const budget::StackDepth d = budget::worst_depth(graph, frames, *graph.find("task"));
  // task 8 + middle 564 + helper 32 + leaf 4 (estimated; its recursion counted once).
  EXPECT_EQ(d.bytes, 8u + 564 + 32 + 4);
  EXPECT_EQ(d.path, (std::vector<std::string>{"task", "middle", "_Z6helperPv", "leaf"}));
  EXPECT_EQ(d.estimated, (std::vector<std::string>{"leaf"}));
  EXPECT_EQ(d.indirect, (std::vector<std::string>{"_Z6helperPv"}));
  EXPECT_EQ(d.recursive, (std::vector<std::string>{"leaf"}));
}

TEST_F(Budget, ADynamicFrameIsReportedAsUnbounded) {
  // In the raw string \n stays a backslash and an n, the form in which the compiler's file
  // separates the lines of a label.
  std::istringstream ci(R"ci(node: { title: "leaf" label: "void leaf()\nx.cpp:9:6\n16 bytes (dynamic)" })ci");
  frames.add_callgraph_info(ci);
  const budget::StackDepth d = budget::worst_depth(graph, frames, *graph.find("ble_user"));
  EXPECT_EQ(d.unbounded, (std::vector<std::string>{"leaf"}));
  // ble_user pushes nothing and adds 0, so the total is leaf's 16 bytes. A dynamic frame can grow
  // at run time, which makes this figure a lower limit.
  EXPECT_EQ(d.bytes, 16u);
}

// A naked function: the compiler says 0 bytes, its assembly pushes.
TEST_F(Budget, ANakedFunctionCountsWhatItsAssemblyPushes) {
  std::istringstream ci(R"ci(node: { title: "leaf" label: "void leaf()\nport.c:9:6\n0 bytes (static)" })ci");
  frames.add_callgraph_info(ci);
  const budget::StackDepth d = budget::worst_depth(graph, frames, *graph.find("ble_user"));
  // Taking the compiler's 0 at face value would give a depth of 0; the 4 bytes come from the str.w
  // in leaf's prologue.
  EXPECT_EQ(d.bytes, 4u);
  EXPECT_EQ(d.estimated, (std::vector<std::string>{"ble_user"})) << "leaf has a compiler figure";
}

// An ELF header with two load segments: code and .data's initial values in
// flash, .data and .bss in RAM.
// A little image: one segment of code and constants in flash, one of .data
// (loaded from flash after the code) and .bss in RAM, and a note segment
// that loads nothing.
struct ElfFixture {
  Elf32_Ehdr header{};
  std::vector<Elf32_Phdr> segments;

  // The program headers start right behind the ELF header, which is where bytes() puts them;
  // e_phoff and that layout must change together.
  ElfFixture() {
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_ARM;
    header.e_ehsize = sizeof(Elf32_Ehdr);
    header.e_phoff = sizeof(Elf32_Ehdr);
    header.e_phentsize = sizeof(Elf32_Phdr);
    segment(PT_LOAD, 0x0, 0x0, 0x2000, 0x2000);
    // .data runs at 0x10000000 but is stored at 0x2000, directly after the code. The memory size
    // exceeds the file size by the 0x4d88 bytes of .bss.
    segment(PT_LOAD, 0x10000000, 0x2000, 0x70, 0x70 + 0x4d88);
    // Its address lies in RAM, so counting segments without checking their type would add 0x400
    // bytes there.
    segment(PT_NOTE, 0x10000000, 0x0, 0x400, 0x400);
  }
  void segment(std::uint32_t type, std::uint32_t vaddr, std::uint32_t paddr, std::uint32_t filesz,
               std::uint32_t memsz) {
    Elf32_Phdr p{};
    p.p_type = type;
    p.p_vaddr = vaddr;
    p.p_paddr = paddr;
    p.p_filesz = filesz;
    p.p_memsz = memsz;
    segments.push_back(p);
  }
  // The segment count is set before the header is copied, so segments added after construction are
  // included. Only headers are written, no segment contents, so sizes can come from the header
  // fields alone. The structs are copied as they lie in memory, which gives little-endian fields
  // on a little-endian host.
  std::vector<std::uint8_t> bytes() {
    header.e_phnum = static_cast<Elf32_Half>(segments.size());
    std::vector<std::uint8_t> e(sizeof header + segments.size() * sizeof(Elf32_Phdr));
    std::memcpy(e.data(), &header, sizeof header);
    std::memcpy(e.data() + sizeof header, segments.data(), segments.size() * sizeof(Elf32_Phdr));
    return e;
  }
};

// Each region is a start address and a size: RAM ends at 0x10008000.
constexpr budget::Region kFlash{0, 0x80000}, kRam{0x10000000, 0x8000};

// .data counts twice: its 0x70 file bytes at the load address in flash, 0x2070 in total, and again
// within the 0x4df8 bytes it occupies with .bss in RAM.
TEST(BudgetMemory, CountsLoadedBytesInFlashAndOccupiedBytesInRam) {
  const budget::MemoryUse m = budget::memory_use(ElfFixture().bytes(), kFlash, kRam);
  EXPECT_EQ(m.flash, 0x2000u + 0x70);
  EXPECT_EQ(m.ram, 0x70u + 0x4d88);
}

// Each case spoils one thing in a fresh, valid file, and the expected text shows which check
// refused it. Setting the top byte of e_phoff moves the program headers from 0x34 to 0x7f000034,
// far past the end. Dropping a single byte cuts the last program header, because the file ends
// with it.
TEST(BudgetMemory, RefusesWhatIsNotAWhole32BitLittleEndianArmElfFile) {
  struct Case {
    const char *what;
    std::function<void(std::vector<std::uint8_t> &)> spoil;
    const char *says;
  } cases[] = {
      {"too short for a magic", [](auto &e) { e.resize(3); }, "not an ELF file"},
      {"no magic", [](auto &e) { e[1] = 'X'; }, "not an ELF file"},
      {"64-bit", [](auto &e) { e[EI_CLASS] = ELFCLASS64; }, "not a 32-bit little-endian"},
      {"big-endian", [](auto &e) { e[EI_DATA] = ELFDATA2MSB; }, "not a 32-bit little-endian"},
      {"header cut", [](auto &e) { e.resize(sizeof(Elf32_Ehdr) - 1); }, "no room for the ELF header"},
      {"x86-64 machine", [](auto &e) { e[offsetof(Elf32_Ehdr, e_machine)] = EM_X86_64; }, "not an ARM image"},
      {"last program header cut", [](auto &e) { e.pop_back(); }, "no room for a program header"},
      {"program headers past the end",
       [](auto &e) { e[offsetof(Elf32_Ehdr, e_phoff) + 3] = 0x7f; }, "no room for a program header"},
      {"odd program header size",
       [](auto &e) { e[offsetof(Elf32_Ehdr, e_phentsize)] = 40; }, "program headers of 40 bytes"},
  };
  for (const Case &c : cases) {
    std::vector<std::uint8_t> e = ElfFixture().bytes();
    c.spoil(e);
    try {
      budget::memory_use(e, kFlash, kRam);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error &err) {
      EXPECT_NE(std::string(err.what()).find(c.says), std::string::npos) << c.what << ": " << err.what();
    }
  }
}

}  // namespace
