// The budget report's pieces on fixtures: the call graph read from a
// disassembly, frame sizes from the compiler's call-graph files, the worst
// depth, and memory from an ELF file's load segments.
#include <gtest/gtest.h>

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

class Budget : public testing::Test {
 protected:
  void SetUp() override {
    std::istringstream dis(kDisassembly);
    graph = budget::CallGraph::parse_disassembly(dis);
    std::istringstream ci(kCallGraphInfo);
    frames.add_callgraph_info(ci);
  }
  std::vector<std::string> callees(const std::string &name) {
    std::vector<std::string> out;
    for (std::uint32_t a : graph.find(name)->callees) out.push_back(graph.at(a)->name);
    return out;
  }
  budget::CallGraph graph;
  budget::FrameSizes frames;
};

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

TEST_F(Budget, EstimatesFramesFromPrologues) {
  EXPECT_EQ(graph.find("task")->prologue_bytes, 8u);
  EXPECT_EQ(graph.find("helper")->prologue_bytes, 5u * 4 + 12);
  EXPECT_EQ(graph.find("middle")->prologue_bytes, 9u * 4 + 528);
  EXPECT_EQ(graph.find("leaf")->prologue_bytes, 4u);
}

TEST_F(Budget, TakesCompilerFiguresAndIgnoresNodesWithoutOne) {
  EXPECT_EQ(frames.size(), 3u) << "a node without a byte count is a callee declared elsewhere";
  EXPECT_EQ(frames.of("middle")->bytes, 564u);
  EXPECT_EQ(frames.of("_Z6helperPv")->bytes, 32u);
  EXPECT_FALSE(frames.of("leaf").has_value());
}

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
  std::istringstream ci(R"ci(node: { title: "leaf" label: "void leaf()\nx.cpp:9:6\n16 bytes (dynamic)" })ci");
  frames.add_callgraph_info(ci);
  const budget::StackDepth d = budget::worst_depth(graph, frames, *graph.find("ble_user"));
  EXPECT_EQ(d.unbounded, (std::vector<std::string>{"leaf"}));
  EXPECT_EQ(d.bytes, 16u);
}

// A naked function: the compiler says 0 bytes, its assembly pushes.
TEST_F(Budget, ANakedFunctionCountsWhatItsAssemblyPushes) {
  std::istringstream ci(R"ci(node: { title: "leaf" label: "void leaf()\nport.c:9:6\n0 bytes (static)" })ci");
  frames.add_callgraph_info(ci);
  const budget::StackDepth d = budget::worst_depth(graph, frames, *graph.find("ble_user"));
  EXPECT_EQ(d.bytes, 4u);
  EXPECT_EQ(d.estimated, (std::vector<std::string>{"ble_user"})) << "leaf has a compiler figure";
}

// An ELF header with two load segments: code and .data's initial values in
// flash, .data and .bss in RAM.
std::vector<std::uint8_t> elf_with_segments() {
  std::vector<std::uint8_t> e(52 + 2 * 32, 0);
  e[0] = 0x7f, e[1] = 'E', e[2] = 'L', e[3] = 'F', e[4] = 1, e[5] = 1;
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) e[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0x1C, 52, 4);  // e_phoff
  put(0x2A, 32, 2);  // e_phentsize
  put(0x2C, 2, 2);   // e_phnum
  auto segment = [&](int i, std::uint32_t vaddr, std::uint32_t paddr, std::uint32_t filesz, std::uint32_t memsz) {
    const std::size_t p = 52 + 32 * static_cast<std::size_t>(i);
    put(p, 1, 4);
    put(p + 8, vaddr, 4);
    put(p + 12, paddr, 4);
    put(p + 16, filesz, 4);
    put(p + 20, memsz, 4);
  };
  segment(0, 0x0, 0x0, 0x2000, 0x2000);
  segment(1, 0x10000000, 0x2000, 0x70, 0x70 + 0x4d88);
  return e;
}

TEST(BudgetMemory, CountsLoadedBytesInFlashAndOccupiedBytesInRam) {
  const budget::MemoryUse m = budget::memory_use(elf_with_segments(), {0, 0x80000}, {0x10000000, 0x8000});
  EXPECT_EQ(m.flash, 0x2000u + 0x70);
  EXPECT_EQ(m.ram, 0x70u + 0x4d88);
}

TEST(BudgetMemory, RefusesWhatIsNotA32BitLittleEndianElfFile) {
  std::vector<std::uint8_t> e = elf_with_segments();
  e[4] = 2;  // 64-bit
  EXPECT_THROW(budget::memory_use(e, {0, 1}, {0, 1}), std::runtime_error);
  EXPECT_THROW(budget::memory_use(std::vector<std::uint8_t>(10, 0), {0, 1}, {0, 1}), std::runtime_error);
}

}  // namespace
