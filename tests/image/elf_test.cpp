// A board image is refused before anything runs, with a message saying what
// is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "elf_image.h"

namespace vaivel::image {
namespace {

// A small ELF32 executable: one loadable segment of `code` bytes.
struct MiniElf {
  // The defaults are the header values of a 32-bit, little-endian ARM executable. A refusal case
  // changes one of these fields and calls bytes() again, so the rest of the file stays well
  // formed.
  std::uint8_t ei_class = 1, ei_data = 1;
  std::uint16_t type = 2, machine = 40;
  // memsz_extra raises the segment's size in memory only; its size in the file stays that of the
  // code.
  std::uint32_t vaddr = 0, paddr = 0, memsz_extra = 0;
  std::vector<std::uint8_t> code;
  bool ram_segment = false;  // a second segment whose 4 bytes load into local SRAM

  // Sixteen table words take 64 bytes, so the code begins at 0x40 and the reset vector 0x41 is
  // that address with the Thumb bit set.
  MiniElf() {
    // Vector table: SP at the top of local SRAM, reset at 0x41 (Thumb).
    auto word = [&](std::uint32_t w) {
      // Low byte first: code[3] becomes the top byte of the stack pointer and code[4] the low byte
      // of the reset vector, which two refusal cases rely on.
      for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    };
    word(0x10008000u);
    word(0x00000041u);
    for (int i = 2; i < 16; ++i) word(0x00000041u);
    code.push_back(0xFE);  // b .
    code.push_back(0xE7);
  }

  // Lays out the ELF header (52 bytes), one or two program headers (32 bytes each), then the code,
  // which therefore starts at offset 84 or 116. No section headers are written, so the image
  // carries no symbols.
  std::vector<std::uint8_t> bytes() const {
    const std::size_t phnum = ram_segment ? 2 : 1;
    const std::size_t data = 52 + 32 * phnum;
    std::vector<std::uint8_t> b(data, 0);
    auto put16 = [&](std::size_t o, std::uint16_t v) { std::memcpy(&b[o], &v, 2); };
    auto put32 = [&](std::size_t o, std::uint32_t v) { std::memcpy(&b[o], &v, 4); };
    std::memcpy(b.data(), "\x7F" "ELF", 4);
    b[4] = ei_class;
    b[5] = ei_data;
    b[6] = 1;
    put16(16, type);
    put16(18, machine);
    put32(20, 1);
    put32(24, 0x41);
    put32(28, 52);  // program headers
    put16(40, 52);
    put16(42, 32);
    put16(44, static_cast<std::uint16_t>(phnum));
    put16(46, 40);
    // PT_LOAD
    put32(52, 1);
    put32(56, static_cast<std::uint32_t>(data));
    put32(60, vaddr);
    put32(64, paddr);
    put32(68, static_cast<std::uint32_t>(code.size()));
    // Equal to the file size unless memsz_extra asks for zero-filled memory after the contents.
    put32(72, static_cast<std::uint32_t>(code.size()) + memsz_extra);
    put32(76, 5);
    put32(80, 4);
    // The second header sits at 52 + 32 = 84 and reuses the first four bytes of the code as its
    // contents; only its addresses matter to the test.
    if (ram_segment) {
      put32(84, 1);
      put32(88, static_cast<std::uint32_t>(data));
      put32(92, 0x10000000u);
      put32(96, 0x10000000u);
      put32(100, 4);
      put32(104, 4);
    }
    b.resize(data + code.size());
    std::copy(code.begin(), code.end(), b.begin() + static_cast<std::ptrdiff_t>(data));
    return b;
  }
};

TEST(ElfImage, AcceptsAFlashImageWithAVectorTable) {
  const ElfImage img = ElfImage::parse(MiniElf().bytes(), "mini.elf");
  EXPECT_EQ(img.initial_sp(), 0x10008000u);
  EXPECT_EQ(img.reset_vector(), 0x41u);
  // The two code bytes FE E7 read as 0xE7FE in the low half; the upper half lies past the segment
  // and reads as FF FF.
  EXPECT_EQ(img.word_at(0x40), 0xFFFFE7FEu);  // the code, then erased flash
  // 64 bytes of table plus 2 of code.
  EXPECT_EQ(img.flash_used(), 0x42u);
}

struct BadCase {
  const char *what;
  // Either edits the finished bytes directly, or changes a field of e and rebuilds bytes from it.
  // The lambdas capture nothing, so they convert to this plain function pointer.
  void (*spoil)(MiniElf &e, std::vector<std::uint8_t> &bytes);
  const char *message;
};

class BadImage : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadImage, IsRefusedSayingWhy) {
  const BadCase &c = GetParam();
  MiniElf e;
  std::vector<std::uint8_t> bytes = e.bytes();
  c.spoil(e, bytes);
  try {
    ElfImage::parse(bytes, "bad.elf");
    FAIL() << c.what << ": accepted";
  } catch (const ImageError &err) {
    EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << c.what << ": " << err.what();
    // rfind from position 0 can match only at the start, so the message must begin with the name
    // given to parse.
    EXPECT_EQ(std::string(err.what()).rfind("bad.elf: ", 0), 0u) << err.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BadImage,
    ::testing::Values(
        BadCase{"text file", [](MiniElf &, std::vector<std::uint8_t> &b) { b.assign({'h', 'e', 'l', 'l', 'o'}); },
                "not an ELF file"},
        BadCase{"empty file", [](MiniElf &, std::vector<std::uint8_t> &b) { b.clear(); }, "not an ELF file"},
        BadCase{"truncated header", [](MiniElf &, std::vector<std::uint8_t> &b) { b.resize(20); }, "truncated"},
        BadCase{"64-bit", [](MiniElf &e, std::vector<std::uint8_t> &b) { e.ei_class = 2; b = e.bytes(); }, "not a 32-bit"},
        BadCase{"big-endian", [](MiniElf &e, std::vector<std::uint8_t> &b) { e.ei_data = 2; b = e.bytes(); },
                "not a little-endian"},
        BadCase{"x86", [](MiniElf &e, std::vector<std::uint8_t> &b) { e.machine = 3; b = e.bytes(); },
                "not an ARM executable"},
        BadCase{"relocatable object", [](MiniElf &e, std::vector<std::uint8_t> &b) { e.type = 1; b = e.bytes(); },
                "not an executable"},
        BadCase{"segment outside memory",
                [](MiniElf &e, std::vector<std::uint8_t> &b) {
                  e.vaddr = e.paddr = 0x60000000u;
                  b = e.bytes();
                },
                "lies outside flash and RAM"},
        BadCase{"segment running past flash",
                [](MiniElf &e, std::vector<std::uint8_t> &b) {
                  // The segment starts at 0 and would end at 0x80000 + 0x42, past the end of
                  // flash, though its start and its file contents are fine.
                  e.memsz_extra = 512u * 1024u;
                  b = e.bytes();
                },
                "lies outside flash and RAM"},
        BadCase{"contents loaded into RAM",
                [](MiniElf &e, std::vector<std::uint8_t> &b) {
                  // The first segment stays valid in flash, so the refusal comes from the second
                  // alone.
                  e.ram_segment = true;
                  b = e.bytes();
                },
                "load at 0x10000000, outside flash"},
        BadCase{"everything in RAM",
                [](MiniElf &e, std::vector<std::uint8_t> &b) {
                  // Its contents load into RAM too, but the refusal expected here is the missing
                  // vector table.
                  e.vaddr = e.paddr = 0x10000000u;
                  b = e.bytes();
                },
                "no vector table at address 0"},
        BadCase{"no vector table at 0",
                [](MiniElf &e, std::vector<std::uint8_t> &b) {
                  // The segment lies inside flash, yet nothing covers address 0.
                  e.vaddr = e.paddr = 0x100u;
                  b = e.bytes();
                },
                "no vector table at address 0"},
        BadCase{"stack pointer outside RAM",
                [](MiniElf &e, std::vector<std::uint8_t> &b) {
                  e.code[3] = 0x30;  // 0x30008000
                  b = e.bytes();
                },
                "initial stack pointer 0x30008000"},
        BadCase{"reset vector without the Thumb bit",
                [](MiniElf &e, std::vector<std::uint8_t> &b) {
                  e.code[4] = 0x40;
                  b = e.bytes();
                },
                "reset vector 0x00000040"},
        BadCase{"truncated segment",
                [](MiniElf &, std::vector<std::uint8_t> &b) { b.resize(b.size() - 10); }, "truncated"}));

// Parsing succeeds without symbols; only asking for the tag throws.
TEST(ElfImage, CannotReadAGroupTagWithoutTheTasksSymbols) {
  const ElfImage img = ElfImage::parse(MiniElf().bytes(), "mini.elf");
  try {
    (void)img.group_tag();
    FAIL() << "a tag was read from an image without symbols";
  } catch (const ImageError &err) {
    EXPECT_NE(std::string(err.what()).find("cannot read the group tag"), std::string::npos) << err.what();
  }
}

TEST(ElfImage, AMissingFileIsRefused) {
  EXPECT_THROW(ElfImage::load("/nonexistent/vaivel.elf"), ImageError);
}

}  // namespace
}  // namespace vaivel::image
