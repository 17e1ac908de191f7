/*
 * Turns the bytes of an ELF file into a flash image with symbol lookups. load() reads the file and
 * hands it to parse(), which checks the header, copies segment contents into flash_, checks the
 * vector table and last reads the symbol tables. The copy must come before the vector check,
 * because initial_sp() and reset_vector() answer from flash_. symbols_ (by name) and functions_
 * (by start address) are filled together, so a name found in the second is a key of the first;
 * function_at() relies on this. group_tag() works on the finished image, going from symbols to
 * code words to strings.
 */
#include "elf_image.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "memory_map.h"

namespace vaivel::image {

namespace {

// ELF32 layout (the fields this loader reads).
constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr unsigned kSttFunc = 2;

// Little-endian reads at file offsets, each bounds-checked by need(), so a damaged offset in a
// header ends in an ImageError and not in a read past the buffer. It keeps references only: the
// bytes and the name must outlive it.
class Reader {
 public:
  Reader(const std::vector<std::uint8_t> &b, const std::string &name) : b_(b), name_(name) {}
  std::uint32_t u32(std::size_t off) const {
    need(off, 4);
    return static_cast<std::uint32_t>(b_[off]) | static_cast<std::uint32_t>(b_[off + 1]) << 8 |
           static_cast<std::uint32_t>(b_[off + 2]) << 16 | static_cast<std::uint32_t>(b_[off + 3]) << 24;
  }
  std::uint16_t u16(std::size_t off) const {
    need(off, 2);
    return static_cast<std::uint16_t>(b_[off] | b_[off + 1] << 8);
  }
  std::uint8_t u8(std::size_t off) const {
    need(off, 1);
    return b_[off];
  }
  void need(std::size_t off, std::size_t len) const {
    // Two tests instead of `off + len > size`, which could wrap. The first also keeps the
    // subtraction from going below zero. With 100 bytes, off 98 and len 4: only 2 bytes are left,
    // so it throws.
    if (off > b_.size() || len > b_.size() - off) {
      throw ImageError(name_ + ": truncated ELF file (" + std::to_string(b_.size()) + " bytes, a table reaches byte " +
                       std::to_string(off + len) + ")");
    }
  }
  std::size_t size() const { return b_.size(); }

 private:
  const std::vector<std::uint8_t> &b_;
  const std::string &name_;
};

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

bool in_ram(std::uint32_t addr, std::uint32_t len) {
  // One region has to hold the whole range.
  return std::any_of(std::begin(kRam), std::end(kRam), [&](const Region &r) { return r.contains(addr, len); });
}

std::string demangle(const std::string &name) {
  int status = 0;
  // The result is allocated with malloc, hence the free() below. A plain C name does not demangle:
  // the call gives null and the name is returned as it is.
  char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out = d;
  std::free(d);
  // "vGestionLeds(void*)" -> "vGestionLeds": the name is what a reader looks for.
  const auto paren = out.find('(');
  if (paren != std::string::npos) out.resize(paren);
  return out;
}

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(path + ": cannot open: " + std::strerror(errno));
  // The extra parentheses around the first iterator matter: without them this line would declare a
  // function.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ImageError(path + ": read error");
  return parse(std::move(bytes), path);
}

ElfImage ElfImage::parse(std::vector<std::uint8_t> bytes, const std::string &name) {
  ElfImage img;
  img.name_ = name;
  const Reader r(bytes, name);
  // The literal is in two pieces because "\x7FELF" would take the E as a further hex digit of the
  // escape.
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "\x7F" "ELF", 4) != 0) throw ImageError(name + ": not an ELF file");
  // 52 bytes is the whole ELF32 header, so the fixed offsets read below are inside the file from
  // here on.
  if (bytes.size() < 52) throw ImageError(name + ": truncated ELF header");
  if (bytes[4] != 1) throw ImageError(name + ": not a 32-bit ELF file (class " + std::to_string(bytes[4]) + ")");
  if (bytes[5] != 1) throw ImageError(name + ": not a little-endian ELF file");
  if (r.u16(18) != kEmArm) throw ImageError(name + ": not an ARM executable (machine " + std::to_string(r.u16(18)) + ")");
  if (r.u16(16) != kEtExec) {
    throw ImageError(name + ": not an executable (ELF type " + std::to_string(r.u16(16)) + ", a linked image is type 2)");
  }
  img.entry_ = r.u32(24);
  const std::uint32_t phoff = r.u32(28);
  const std::uint32_t shoff = r.u32(32);
  const std::uint16_t phentsize = r.u16(42);
  const std::uint16_t phnum = r.u16(44);
  const std::uint16_t shentsize = r.u16(46);
  const std::uint16_t shnum = r.u16(48);
  if (phnum == 0) throw ImageError(name + ": no program headers (nothing to load)");
  if (phentsize < 32) throw ImageError(name + ": bad program header size " + std::to_string(phentsize));

  // Starts as erased flash. Addresses index this vector directly, which needs flash to begin at
  // address 0.
  img.flash_.assign(kFlash.size, 0xFF);
  bool loaded = false;
  std::vector<std::string> ram_contents;
  for (unsigned i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + static_cast<std::size_t>(i) * phentsize;
    if (r.u32(ph) != kPtLoad) continue;
    const std::uint32_t off = r.u32(ph + 4);
    const std::uint32_t vaddr = r.u32(ph + 8);
    // vaddr is where the segment lives at run time, paddr where its bytes are stored. For
    // initialised data the first is in RAM and the second in flash, so the two are checked
    // separately.
    const std::uint32_t paddr = r.u32(ph + 12);
    const std::uint32_t filesz = r.u32(ph + 16);
    const std::uint32_t memsz = r.u32(ph + 20);
    const std::string seg = name + ": segment " + std::to_string(i) + " (" + std::to_string(memsz) + " bytes at " +
                            hex(vaddr) + ")";
    if (memsz == 0) continue;
    if (!kFlash.contains(vaddr, memsz) && !in_ram(vaddr, memsz)) {
      throw ImageError(seg + " lies outside flash and RAM");
    }
    // Memory without file contents, such as zeroed data: there is nothing to program.
    if (filesz == 0) continue;
    if (filesz > memsz) throw ImageError(seg + ": file size " + std::to_string(filesz) + " above its memory size");
    // Needed before the copy below, which uses raw iterators and does no check of its own.
    r.need(off, filesz);
    // Only flash is programmed: what a segment holds at power-up must be in
    // flash (initialised data is copied to RAM by the image's own reset
    // code). Checked once the vector table is known to be there.
    if (!kFlash.contains(paddr, filesz)) {
      // Kept for later, so that an image with no vector table is refused for that reason first;
      // the first message kept here is thrown after the vector checks.
      ram_contents.push_back(seg + ": its " + std::to_string(filesz) + " bytes load at " + hex(paddr) +
                             ", outside flash (only flash holds an image at power-up)");
      continue;
    }
    std::copy_n(bytes.begin() + off, filesz, img.flash_.begin() + paddr);
    img.flash_used_ = std::max(img.flash_used_, paddr + filesz);
    loaded = true;
  }
  // An image whose contents all load outside flash passes this test and is refused by the vector
  // table check instead.
  if (!loaded && ram_contents.empty()) throw ImageError(name + ": no loadable segment with contents");

  // The vector table: the 16 core words must have been loaded at address 0.
  auto loaded_at = [&](std::uint32_t addr) {
    for (unsigned i = 0; i < phnum; ++i) {
      const std::size_t ph = phoff + static_cast<std::size_t>(i) * phentsize;
      if (r.u32(ph) != kPtLoad) continue;
      const std::uint32_t paddr = r.u32(ph + 12);
      const std::uint32_t filesz = r.u32(ph + 16);
      if (kFlash.contains(paddr, filesz) && addr >= paddr && addr - paddr < filesz) return true;
    }
    return false;
  };
  for (std::uint32_t a = 0; a < kCoreVectors * 4; a += 4) {
    if (!loaded_at(a)) {
      throw ImageError(name + ": no vector table at address 0 (nothing loaded at " + hex(a) +
                       "; the 16 core vectors must be in flash from address 0)");
    }
  }
  const std::uint32_t sp = img.initial_sp();
  // The stack grows down from the initial pointer, so the pointer itself may be one past the end
  // of RAM. What must be in RAM is the 8 bytes below it.
  if (sp % 8 != 0 || !in_ram(sp - 8, 8)) {
    throw ImageError(name + ": vector table: the initial stack pointer " + hex(sp) +
                     " is not an 8-byte aligned address in RAM");
  }
  const std::uint32_t reset = img.reset_vector();
  // Bit 0 marks Thumb state and is not part of the address: a vector of 0x1A5 means code at 0x1A4,
  // and that byte must have been loaded.
  if ((reset & 1u) == 0 || !loaded_at(reset & ~1u)) {
    throw ImageError(name + ": vector table: the reset vector " + hex(reset) +
                     " is not a Thumb address (bit 0 set) of the loaded flash");
  }
  if (!ram_contents.empty()) throw ImageError(ram_contents.front());

  // Symbols, where the image keeps its table.
  if (shoff != 0 && shnum != 0 && shentsize >= 40) {
    for (unsigned i = 0; i < shnum; ++i) {
      const std::size_t sh = shoff + static_cast<std::size_t>(i) * shentsize;
      if (r.u32(sh + 4) != kShtSymtab) continue;
      const std::uint32_t sym_off = r.u32(sh + 16);
      const std::uint32_t sym_size = r.u32(sh + 20);
      // The section index of the string table that holds this table's names.
      const std::uint32_t link = r.u32(sh + 24);
      const std::uint32_t entsize = r.u32(sh + 36);
      if (link >= shnum || entsize < 16) continue;
      const std::size_t strsh = shoff + static_cast<std::size_t>(link) * shentsize;
      const std::uint32_t str_off = r.u32(strsh + 16);
      const std::uint32_t str_size = r.u32(strsh + 20);
      // Names are read below through a raw pointer, not through Reader, so the whole string table
      // must be known to lie in the file first.
      r.need(sym_off, sym_size);
      r.need(str_off, str_size);
      for (std::uint32_t s = 0; s + entsize <= sym_size; s += entsize) {
        const std::size_t e = sym_off + s;
        const std::uint32_t name_off = r.u32(e);
        if (name_off == 0 || name_off >= str_size) continue;
        const char *p = reinterpret_cast<const char *>(bytes.data() + str_off + name_off);
        // strnlen stops at the end of the string table, so a last name without a terminator does
        // not run on into other data.
        const std::string sym_name(p, strnlen(p, str_size - name_off));
        if (sym_name.empty() || sym_name[0] == '$') continue;  // mapping symbols ($t, $d)
        Symbol sym;
        sym.value = r.u32(e + 4);
        sym.size = r.u32(e + 8);
        // The low half of this byte is the symbol's type and the high half its binding: 0x12 is a
        // global (1) function (2).
        sym.function = (r.u8(e + 12) & 0xF) == kSttFunc;
        // A global wins over a local of the same name.
        const bool global = (r.u8(e + 12) >> 4) != 0;
        // A local is stored only while its name is new; a global replaces what is there.
        if (global || img.symbols_.count(sym_name) == 0) img.symbols_[sym_name] = sym;
        // The key is the code address without the Thumb bit, while the symbol's value keeps it.
        // function_at() compares plain addresses with these keys.
        if (sym.function) img.functions_[sym.value & ~1u] = sym_name;
      }
    }
  }
  return img;
}

std::uint32_t ElfImage::word_at(std::uint32_t addr) const {
  // Outside flash the answer is what erased flash would read, so callers need no separate error
  // path.
  if (!kFlash.contains(addr, 4)) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(flash_[addr]) | static_cast<std::uint32_t>(flash_[addr + 1]) << 8 |
         static_cast<std::uint32_t>(flash_[addr + 2]) << 16 | static_cast<std::uint32_t>(flash_[addr + 3]) << 24;
}

std::optional<std::uint32_t> ElfImage::symbol(const std::string &sym_name) const {
  const auto it = symbols_.find(sym_name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second.value;
}

std::string ElfImage::function_at(std::uint32_t addr) const {
  // upper_bound gives the first function starting after `addr`, and the one before it is the
  // candidate. With functions at 0x100 and 0x140, address 0x112 finds 0x140, steps back to 0x100
  // and gives "+0x12".
  auto it = functions_.upper_bound(addr);
  if (it == functions_.begin()) return "";
  --it;
  const Symbol &s = symbols_.at(it->second);
  const std::uint32_t start = it->first;
  // A symbol of size 0 gives no end, so it is taken to reach up to the next function.
  if (s.size != 0 && addr - start >= s.size) return "";
  std::string out = demangle(it->second);
  if (addr != start) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%X", addr - start);
    out += buf;
  }
  return out;
}

std::string ElfImage::c_string_at(std::uint32_t addr, std::size_t max) const {
  std::string s;
  // `<=` leaves room to read the terminator after `max` characters. With max 3, "abc" returns at
  // its zero byte on the fourth read; "abcd" grows to 4 characters, ends the loop and gives an
  // empty string.
  while (s.size() <= max && addr < flash_used_) {
    const char c = static_cast<char>(flash_[addr++]);
    if (c == '\0') return s;
    s += c;
  }
  return {};  // not terminated within `max`: not a string of interest
}

const Symbol *ElfImage::find_function(const std::string &plain_name, std::string *found_name) const {
  // The C name, or the C++ one ("_Z12vGestionLedsPv").
  const std::string mangled = "_Z" + std::to_string(plain_name.size()) + plain_name;
  for (const auto &[n, s] : symbols_) {
    if (!s.function) continue;
    if (n == plain_name || n.rfind(mangled, 0) == 0) {
      if (found_name != nullptr) *found_name = n;
      // Points into symbols_, so it is valid only as long as this image.
      return &s;
    }
  }
  return nullptr;
}

std::string ElfImage::group_tag() const {
  // The tasks hold the tag as `const char *key = CLAVEB;`: a literal pool
  // word of the task function pointing at a three-character string.
  auto tag_like = [](const std::string &s) {
    return s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c <= '~' && c != '<'; });
  };
  std::set<std::string> common;
  bool first = true;
  for (const char *task : {"vGestionLeds", "vGestionWifly"}) {
    const Symbol *fn = find_function(task, nullptr);
    if (fn == nullptr) {
      throw ImageError(name_ + ": cannot read the group tag: the image has no function " + task +
                       " in its symbol table (a stripped image, or not this firmware)");
    }
    std::set<std::string> found;
    const std::uint32_t code = fn->value & ~1u;
    // Tries each aligned word of the function, code as well as literals, as nothing marks where
    // the pool starts. For code at 0x102 with size 0x1E it reads 0x104 to 0x11C, whose last byte
    // is the function's last.
    for (std::uint32_t a = (code + 3u) & ~3u; a + 4 <= code + fn->size; a += 4) {
      const std::uint32_t target = word_at(a);
      if (target >= flash_used_) continue;
      const std::string s = c_string_at(target, 3);
      if (tag_like(s)) found.insert(s);
    }
    if (first) {
      common = found;
      first = false;
    } else {
      std::set<std::string> both;
      // A word of code can look like a pointer to a short string by chance; keeping only what both
      // tasks refer to drops such hits unless both have them. Both inputs are std::set, so they
      // are sorted as set_intersection requires.
      std::set_intersection(common.begin(), common.end(), found.begin(), found.end(), std::inserter(both, both.begin()));
      common = both;
    }
  }
  if (common.size() != 1) {
    throw ImageError(name_ + ": cannot read the group tag: " +
                     (common.empty() ? std::string("vGestionLeds and vGestionWifly refer to no common three-character string")
                                     : std::string("vGestionLeds and vGestionWifly share several three-character strings")));
  }
  return *common.begin();
}

}  // namespace vaivel::image
