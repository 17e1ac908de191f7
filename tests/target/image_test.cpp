// SPDX-License-Identifier: MIT
// The linked firmware image: its vector table, the checksummed .bin and the
// .hex made from it, the application object with the kernel hooks the image
// leaves out, and the kernel as compiled for the chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "kernel_model.h"
#include "lpc-checksum.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kDir = VAIVEL_IMAGE_DIR;
constexpr std::size_t kVectorWords = 51;

Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "cannot read " << path;
  return Bytes{std::istreambuf_iterator<char>(f), {}};
}

std::string run(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> p(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

std::uint32_t le32(const Bytes &b, std::size_t at) { return lpc_checksum::read_le32(b, at); }
std::uint16_t le16(const Bytes &b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The contents of a section of a 32-bit little-endian ELF file.
Bytes elf_section(const Bytes &elf, const std::string &name) {
  const std::uint32_t shoff = le32(elf, 0x20);
  const std::uint16_t shentsize = le16(elf, 0x2E), shnum = le16(elf, 0x30), shstrndx = le16(elf, 0x32);
  auto header = [&](std::size_t i) { return shoff + i * shentsize; };
  const std::uint32_t strtab = le32(elf, header(shstrndx) + 0x10);
  for (std::size_t i = 0; i < shnum; ++i) {
    const std::size_t h = header(i);
    const char *n = reinterpret_cast<const char *>(&elf[strtab + le32(elf, h)]);
    if (name == n) {
      const std::uint32_t off = le32(elf, h + 0x10), size = le32(elf, h + 0x14);
      return Bytes(elf.begin() + off, elf.begin() + off + size);
    }
  }
  ADD_FAILURE() << "no section " << name;
  return {};
}

// Defined symbols of an object or image: name -> (address, nm type letter).
struct Symbol {
  std::uint32_t address;
  char type;
};
std::map<std::string, Symbol> symbols(const std::string &file) {
  std::map<std::string, Symbol> s;
  std::istringstream in(run(std::string(VAIVEL_ARM_NM) + " '" + file + "'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string addr, type, name;
    if (!(l >> addr >> type >> name) || addr.size() != 8) continue;
    s[name] = {static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16)), type[0]};
  }
  return s;
}

class Image : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    elf_ = new Bytes(read_file(kDir + "/vaivel.elf"));
    syms_ = new std::map<std::string, Symbol>(symbols(kDir + "/vaivel.elf"));
  }
  static void TearDownTestSuite() {
    delete elf_;
    delete syms_;
  }
  std::uint32_t address_of(const std::string &name) {
    const auto it = syms_->find(name);
    EXPECT_NE(it, syms_->end()) << name << " is not in the image";
    return it == syms_->end() ? 0 : it->second.address;
  }
  std::vector<std::uint32_t> vectors() {
    const Bytes v = elf_section(*elf_, ".isr_vector");
    std::vector<std::uint32_t> w;
    for (std::size_t i = 0; i + 4 <= v.size(); i += 4) w.push_back(le32(v, i));
    return w;
  }
  static Bytes *elf_;
  static std::map<std::string, Symbol> *syms_;
};
Bytes *Image::elf_ = nullptr;
std::map<std::string, Symbol> *Image::syms_ = nullptr;

TEST_F(Image, TheVectorTableIs51WordsAtAddressZero) {
  EXPECT_EQ(address_of("g_pfnVectors"), 0u);
  EXPECT_EQ(vectors().size(), kVectorWords);
  const std::string sections = run(std::string(VAIVEL_ARM_OBJDUMP) + " -h '" + kDir + "/vaivel.elf'");
  EXPECT_NE(sections.find(".isr_vector   000000cc  00000000  00000000"), std::string::npos) << sections;
}

// Slot -> the function it must hold (Thumb address, bit 0 set); "" for a
// word that must be 0.
struct Slot {
  std::size_t index;
  const char *handler;
};

TEST_F(Image, EverySlotHoldsItsHandler) {
  const std::vector<std::uint32_t> v = vectors();
  ASSERT_EQ(v.size(), kVectorWords);
  EXPECT_EQ(v[0], 0x10008000u) << "initial stack pointer: the top of local SRAM";
  EXPECT_EQ(address_of("_vStackTop"), 0x10008000u);

  const Slot core[] = {{1, "ResetISR"},           {2, "NMI_Handler"},        {3, "HardFault_Handler"},
                       {4, "MemManage_Handler"},  {5, "BusFault_Handler"},   {6, "UsageFault_Handler"},
                       {7, ""},                   {8, ""},                   {9, ""},
                       {10, ""},                  {11, "vPortSVCHandler"},   {12, "DebugMon_Handler"},
                       {13, ""},                  {14, "xPortPendSVHandler"}, {15, "xPortSysTickHandler"},
                       {16 + 5, "UART0_IRQHandler"}, {16 + 6, "UART1_IRQHandler"}, {16 + 7, "UART2_IRQHandler"},
                       {16 + 8, "UART3_IRQHandler"}};
  const std::uint32_t default_handler = address_of("IntDefaultHandler") | 1;
  std::vector<bool> named(kVectorWords, false);
  for (const Slot &s : core) {
    named[s.index] = true;
    if (*s.handler == 0) {
      EXPECT_EQ(v[s.index], 0u) << "slot " << s.index;
      continue;
    }
    EXPECT_EQ(v[s.index], address_of(s.handler) | 1) << "slot " << s.index << " should be " << s.handler;
    EXPECT_NE(v[s.index], default_handler) << s.handler << " is only the default handler";
  }
  // The fault handlers are loops of their own, each at its own address.
  for (std::size_t a : {2, 3, 4, 5, 6, 12}) {
    for (std::size_t b : {2, 3, 4, 5, 6, 12}) {
      if (a < b) {
        EXPECT_NE(v[a], v[b]) << "slots " << a << " and " << b;
      }
    }
  }
  for (std::size_t i = 16; i < kVectorWords; ++i) {
    if (!named[i]) {
      EXPECT_EQ(v[i], default_handler) << "interrupt slot " << i << " (IRQ " << i - 16 << ")";
    }
  }
}

TEST_F(Image, TheBinCarriesTheChecksumAndOtherwiseTheLinkedVectors) {
  const Bytes bin = read_file(kDir + "/vaivel.bin");
  ASSERT_GE(bin.size(), kVectorWords * 4);
  std::uint32_t sum = 0;
  for (std::size_t w = 0; w < 8; ++w) sum += le32(bin, 4 * w);
  EXPECT_EQ(sum, 0u) << "the first eight words must sum to zero";
  const std::vector<std::uint32_t> v = vectors();
  EXPECT_EQ(v[7], 0u) << "the linked image leaves the checksum word 0";
  for (std::size_t w = 0; w < kVectorWords; ++w) {
    if (w != 7) {
      EXPECT_EQ(le32(bin, 4 * w), v[w]) << "word " << w;
    }
  }
  EXPECT_NE(le32(bin, 28), 0u);
}

// The .hex holds exactly the bytes of the checksummed .bin from address 0.
TEST_F(Image, TheHexHoldsTheBinsBytes) {
  const Bytes bin = read_file(kDir + "/vaivel.bin");
  std::ifstream hex(kDir + "/vaivel.hex");
  ASSERT_TRUE(hex.good());
  Bytes image;
  std::uint32_t base = 0;
  bool ended = false;
  for (std::string line; std::getline(hex, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ASSERT_EQ(line[0], ':');
    Bytes rec;
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) rec.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    std::uint8_t check = 0;
    for (std::uint8_t b : rec) check = static_cast<std::uint8_t>(check + b);
    ASSERT_EQ(check, 0) << "bad record checksum: " << line;
    const std::size_t n = rec[0];
    const std::uint32_t offset = (rec[1] << 8) | rec[2];
    const std::uint8_t type = rec[3];
    if (type == 0) {
      const std::size_t at = base + offset;
      if (image.size() < at + n) image.resize(at + n, 0xFF);
      std::copy(rec.begin() + 4, rec.begin() + 4 + static_cast<std::ptrdiff_t>(n), image.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (type == 1) {
      ended = true;
    } else if (type == 4) {
      base = static_cast<std::uint32_t>((rec[4] << 24) | (rec[5] << 16));
    } else if (type == 2) {
      base = static_cast<std::uint32_t>(((rec[4] << 8) | rec[5]) << 4);
    }
  }
  EXPECT_TRUE(ended) << "no end-of-file record";
  EXPECT_EQ(image, bin);
}

TEST_F(Image, DataFollowsTheCodeInFlashAndLivesAtTheStartOfLocalSram) {
  EXPECT_EQ(address_of("_data"), 0x10000000u);
  EXPECT_LE(address_of("_edata"), address_of("_bss"));
  EXPECT_LE(address_of("_ebss"), 0x10008000u);
  // The heap of heap_2 (xHeap, configTOTAL_HEAP_SIZE bytes) is zero-initialised data.
  const std::uint32_t heap = address_of("xHeap");
  EXPECT_GE(heap, address_of("_bss"));
  EXPECT_LE(heap + configTOTAL_HEAP_SIZE, address_of("_ebss"));
  // Nothing is placed in the AHB SRAM banks.
  for (const auto &[name, s] : *syms_) {
    EXPECT_FALSE(s.address >= 0x2007C000u && s.address < 0x20084000u) << name << " is in AHB SRAM";
  }
  const Bytes bin = read_file(kDir + "/vaivel.bin");
  EXPECT_EQ(bin.size(), address_of("_etext") + (address_of("_edata") - address_of("_data")))
      << "the .bin ends with the initial values of .data, right after the code";
}

TEST(ApplicationObject, DefinesTheFourKernelHooksThatTheImageLeavesOut) {
  const auto main_o = symbols(kDir + "/main.o");
  const auto image = symbols(kDir + "/vaivel.elf");
  for (const char *hook : {"vApplicationMallocFailedHook", "vApplicationStackOverflowHook", "vApplicationIdleHook",
                           "vApplicationTickHook"}) {
    const auto it = main_o.find(hook);
    ASSERT_NE(it, main_o.end()) << hook << " is not defined (with C linkage) in main.o";
    EXPECT_EQ(it->second.type, 'T') << hook;
    EXPECT_EQ(image.count(hook), 0u) << hook << " is linked into the image although the kernel never calls it";
  }
  EXPECT_EQ(main_o.count("main"), 1u);
}

// One function of an object as `objdump -d -r` shows it: its instructions
// (address, mnemonic, operands) and the symbol each relocated word or
// instruction refers to.
struct Disassembly {
  struct Insn {
    std::uint32_t address;
    std::string mnemonic, operands;
  };
  std::vector<Insn> insns;
  std::map<std::uint32_t, std::string> relocs;
};

Disassembly disassemble(const std::string &object, const std::string &function) {
  Disassembly d;
  std::istringstream in(run(std::string(VAIVEL_ARM_OBJDUMP) + " -d -r --no-show-raw-insn '" + object + "'"));
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find(">:") != std::string::npos) {
      inside = line.find("<" + function + ">:") != std::string::npos;
      continue;
    }
    if (!inside) continue;
    std::istringstream l(line);
    std::string addr, first, rest;
    if (!(l >> addr) || addr.back() != ':') continue;
    const std::uint32_t at = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
    l >> first;
    std::getline(l, rest);
    const std::size_t b = rest.find_first_not_of(" \t");
    rest = b == std::string::npos ? "" : rest.substr(b);
    if (first.rfind("R_ARM_", 0) == 0) {
      d.relocs[at] = rest;
    } else {
      d.insns.push_back({at, first, rest});
    }
  }
  return d;
}

// The state the tilt task advances is shared with the network task, which
// stores a peer's state into it. A second read of it between the advance's
// store and the post of the local change could pick up that peer's state
// (the tick can preempt at any instruction) and post, and publish, it as
// the node's own: the machine code must not read it back there.
TEST(ApplicationObject, TheTiltTaskPostsTheStateItAdvancedToWithoutReadingItBack) {
  const Disassembly d = disassemble(kDir + "/main.o", "_Z20vGestionAcelerometroPv");
  ASSERT_FALSE(d.insns.empty()) << "vGestionAcelerometro is not in main.o";
  auto base_of = [](const std::string &operands) {  // "r0, [r5, #0]" -> "r5"
    const std::size_t open = operands.find('[');
    if (open == std::string::npos) return std::string();
    const std::size_t end = operands.find_first_of(",]", open);
    return operands.substr(open + 1, end - open - 1);
  };
  auto dest_of = [](const std::string &operands) { return operands.substr(0, operands.find(',')); };
  // Registers that hold the address of estado_led: loaded from a literal
  // relocated against it, or built with movw/movt against it.
  std::vector<std::string> holders;
  for (const auto &i : d.insns) {
    const auto r = d.relocs.find(i.address);
    if (r != d.relocs.end() && r->second == "estado_led") holders.push_back(dest_of(i.operands));
    const std::size_t at = i.operands.find("@ ");
    if (i.mnemonic.rfind("ldr", 0) == 0 && i.operands.find("[pc") != std::string::npos && at != std::string::npos) {
      std::string lit = i.operands.substr(at + 2);
      if (!lit.empty() && lit[0] == '(') lit = lit.substr(1);
      const auto w = d.relocs.find(static_cast<std::uint32_t>(std::stoul(lit, nullptr, 16)));
      if (w != d.relocs.end() && w->second == "estado_led") holders.push_back(dest_of(i.operands));
    }
  }
  ASSERT_FALSE(holders.empty()) << "no register ever holds the address of estado_led";
  auto holds = [&](const std::string &reg) { return std::find(holders.begin(), holders.end(), reg) != holders.end(); };

  int posts = 0;
  for (std::size_t i = 0; i < d.insns.size(); ++i) {
    if (d.insns[i].mnemonic.rfind("str", 0) != 0 || !holds(base_of(d.insns[i].operands))) continue;
    // The advance's store: up to the post, the shared state is not read.
    for (std::size_t j = i + 1; j < d.insns.size(); ++j) {
      const auto &n = d.insns[j];
      const auto r = d.relocs.find(n.address);
      const bool call = n.mnemonic.rfind("bl", 0) == 0 && n.mnemonic.rfind("bls", 0) != 0;
      if (call && r != d.relocs.end() && r->second == "xQueueGenericSend") {
        ++posts;
        break;
      }
      const bool branch = (n.mnemonic[0] == 'b' && !call && n.mnemonic.rfind("bic", 0) != 0 &&
                           n.mnemonic.rfind("bf", 0) != 0) ||
                          n.mnemonic.rfind("cb", 0) == 0;
      if (branch) break;  // the store was not on the path to the post
      EXPECT_FALSE(n.mnemonic.rfind("ldr", 0) == 0 && holds(base_of(n.operands)))
          << "estado_led read again at 0x" << std::hex << n.address << " (" << n.mnemonic << " " << n.operands
          << "), after its store at 0x" << d.insns[i].address;
    }
  }
  EXPECT_EQ(posts, 1) << "one store of the advanced state, followed by the post of the local change";
}

// The build's budget report: every task's deepest call chain, with its
// saved context, within 60 % of its stack, and the chain that sets it named
// from the task's entry function on.
TEST(BudgetReport, EveryTaskStaysWithinSixtyPercentOfItsStackAndNamesItsDeepestChain) {
  std::ifstream f(kDir + "/vaivel-budget.txt");
  ASSERT_TRUE(f.good()) << "no budget report (a budget exceeded fails the image's build)";
  std::map<std::string, std::string> lines;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream l(line);
    std::string name;
    if (l >> name) lines[name] = line;
  }
  for (const char *task : {"vGestionWifly", "vGestionAcelerometro", "vGestionLeds", "prvIdleTask"}) {
    SCOPED_TRACE(task);
    ASSERT_EQ(lines.count(task), 1u);
    unsigned used = 0, words = 0;
    double share = 0;
    char chain[512] = {};
    ASSERT_EQ(std::sscanf(lines[task].c_str(), " %*s %u of %u words ( %lf %%) %511[^\n]", &used, &words, &share, chain),
              4)
        << lines[task];
    EXPECT_LE(used * 100, words * 60) << lines[task];
    EXPECT_NEAR(share, 100.0 * used / words, 0.2);
    EXPECT_EQ(std::string(chain).rfind(std::string(task) + " > ", 0), 0u) << "the chain starts at the task: " << chain;
  }
}

TEST(KernelOnTheChip, AllocatesTheSizesTheKernelModelAccounts) {
  std::ifstream f(kDir + "/kernel-sizes.txt");
  ASSERT_TRUE(f.good());
  std::map<std::string, unsigned> sizes;
  std::string name;
  unsigned bytes;
  while (f >> name >> bytes) sizes[name] = bytes;
  EXPECT_EQ(sizes["vaivel_probe_tcb_bytes"], VAIVEL_KERNEL_TCB_BYTES);
  EXPECT_EQ(sizes["vaivel_probe_queue_bytes"], VAIVEL_KERNEL_QUEUE_BYTES);
  EXPECT_EQ(sizes["vaivel_probe_heap_header_bytes"], VAIVEL_HEAP_BLOCK_HEADER_BYTES);
}

// V7.1.0 releases a recursive mutex when its nesting count, a pointer
// member, decrements to NULL; built without -fno-delete-null-pointer-checks
// GCC drops that test and the mutex is never given back.
TEST(KernelOnTheChip, TheOutermostRecursiveGiveReleasesTheMutex) {
  const std::string dis =
      run(std::string(VAIVEL_ARM_OBJDUMP) + " -d --disassemble=xQueueGiveMutexRecursive '" + kDir + "/vaivel.elf'");
  ASSERT_NE(dis.find("<xQueueGiveMutexRecursive>:"), std::string::npos) << dis;
  EXPECT_NE(dis.find("<xQueueGenericSend>"), std::string::npos) << dis;
}

}  // namespace
