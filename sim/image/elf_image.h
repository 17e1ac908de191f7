// A firmware image for the LPC1769: an ELF executable, checked and read
// before anything runs.
//
// ElfImage::load() refuses, with a message saying what is wrong, a file that
// is not an ELF, not a little-endian 32-bit ARM executable, whose loadable
// segments lie outside flash and RAM, or that has no vector table at address
// 0 (an initial stack pointer in RAM, a reset vector that is a Thumb address
// in the loaded flash). Nothing is loaded into a core here: the core copies
// `flash_bytes()` into its flash, as the chip is programmed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vaivel::image {

// A refused image; what() says why ("vaivel.elf: not an ELF file").
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Symbol {
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  bool function = false;
};

class ElfImage {
 public:
  // Reads and checks the file; throws ImageError.
  static ElfImage load(const std::string &path);
  // The same from bytes in memory (`name` names it in messages).
  static ElfImage parse(std::vector<std::uint8_t> bytes, const std::string &name);

  const std::string &name() const { return name_; }
  // The programmed flash: every byte of a loadable segment at its load
  // address, 0xFF where nothing is loaded (erased flash).
  const std::vector<std::uint8_t> &flash_bytes() const { return flash_; }
  // Highest flash address loaded, plus one.
  std::uint32_t flash_used() const { return flash_used_; }
  std::uint32_t entry() const { return entry_; }
  std::uint32_t initial_sp() const { return word_at(0); }
  std::uint32_t reset_vector() const { return word_at(4); }
  // A little-endian word of the loaded flash (0xFFFFFFFF outside it).
  std::uint32_t word_at(std::uint32_t addr) const;

  // Symbols of the image's symbol table (empty for a stripped image).
  const std::map<std::string, Symbol> &symbols() const { return symbols_; }
  std::optional<std::uint32_t> symbol(const std::string &name) const;
  // The function holding `addr`, for diagnostics ("vPortSVCHandler+0x12"),
  // or "" where no function symbol covers it.
  std::string function_at(std::uint32_t addr) const;

  // The three-character group tag this firmware was built for, read from the
  // image: the string the LED and network tasks take as their key (the
  // literal pools of vGestionLeds and vGestionWifly refer to it). Throws
  // ImageError when it cannot be found or the two disagree.
  std::string group_tag() const;

 private:
  std::string name_;
  std::vector<std::uint8_t> flash_;
  std::uint32_t flash_used_ = 0;
  std::uint32_t entry_ = 0;
  std::map<std::string, Symbol> symbols_;
  std::map<std::uint32_t, std::string> functions_;  // start address -> name
  std::string c_string_at(std::uint32_t addr, std::size_t max) const;
  const Symbol *find_function(const std::string &plain_name, std::string *found_name) const;
};

}  // namespace vaivel::image
