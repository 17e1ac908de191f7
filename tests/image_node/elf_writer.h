// Small ELF files made on the spot, for the checks an image must pass
// before an image node runs it: a 32-bit little-endian ARM executable
// whose loadable segments are given, each header field open to be spoiled.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vaivel::testing {

struct Segment {
  std::uint32_t addr;
  std::vector<std::uint8_t> bytes;
};

struct ElfSpec {
  unsigned char elf_class = ELFCLASS32;
  unsigned char data = ELFDATA2LSB;
  std::uint16_t type = ET_EXEC;
  std::uint16_t machine = EM_ARM;
  std::vector<Segment> segments;
};

inline std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws) {
  std::vector<std::uint8_t> b;
  for (std::uint32_t w : ws) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return b;
}

// A vector table as a real image starts with: the initial stack pointer at
// the top of the local SRAM, Thumb vectors into the segment's own flash
// (past the table's 51 words).
inline Segment vector_table() {
  std::vector<std::uint32_t> v(64, 0x000000E1u);
  v[0] = 0x10008000u;
  std::vector<std::uint8_t> b;
  for (std::uint32_t w : v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return {0, b};
}

inline std::vector<std::uint8_t> elf_bytes(const ElfSpec &s) {
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = s.elf_class;
  eh.e_ident[EI_DATA] = s.data;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = s.type;
  eh.e_machine = s.machine;
  eh.e_version = EV_CURRENT;
  eh.e_entry = 0xE1;
  eh.e_phoff = sizeof(Elf32_Ehdr);
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = static_cast<Elf32_Half>(s.segments.size());
  std::vector<std::uint8_t> out(sizeof eh);
  std::memcpy(out.data(), &eh, sizeof eh);
  std::uint32_t offset = static_cast<std::uint32_t>(sizeof eh + s.segments.size() * sizeof(Elf32_Phdr));
  std::vector<std::uint8_t> contents;
  for (const Segment &seg : s.segments) {
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = offset + static_cast<std::uint32_t>(contents.size());
    ph.p_vaddr = ph.p_paddr = seg.addr;
    ph.p_filesz = ph.p_memsz = static_cast<std::uint32_t>(seg.bytes.size());
    ph.p_flags = PF_R | PF_X;
    ph.p_align = 4;
    const auto *p = reinterpret_cast<const std::uint8_t *>(&ph);
    out.insert(out.end(), p, p + sizeof ph);
    contents.insert(contents.end(), seg.bytes.begin(), seg.bytes.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

inline void write_file(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vaivel::testing
