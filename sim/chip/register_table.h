// A model's registers as data: offset, name in each direction, and the
// variant under which a register is there (the UART's divisor latch, a
// register only one instance has). Whether a register is modelled, its
// trace name and the lookup that peek, read and write start from come from
// the rows; what an access does stays in the model's own code, which
// switches on the row's id.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace vaivel::sim {

struct RegisterRow {
  std::uint32_t offset;
  const char *read_name;   // nullptr: reading it is not modelled
  const char *write_name;  // nullptr: writing it is not modelled
  int id;                  // what the model's code switches on
  // Variant bits the model's current state must all have for the register
  // to be there (0: always).
  unsigned variant = 0;
  // Several registers of one kind from `offset` on, `stride` bytes apart;
  // their names get the index appended ("ADDR" -> "ADDR0".."ADDR7").
  unsigned count = 1;
  unsigned stride = 4;
};

class RegisterTable {
 public:
  // One register of a row, as found at an offset.
  struct Hit {
    const RegisterRow *row;
    unsigned index;  // within its row (0 for a single register)
    const char *read_name;
    const char *write_name;
    const char *name(bool is_write) const { return is_write ? write_name : read_name; }
  };

  RegisterTable(std::initializer_list<RegisterRow> rows) : rows_(rows) {
    std::uint32_t end = 0;
    for (const RegisterRow &r : rows_) end = std::max(end, r.offset + (r.count - 1) * r.stride + 1);
    std::vector<std::vector<Hit>> at(end);
    for (const RegisterRow &r : rows_) {
      for (unsigned i = 0; i < r.count; ++i) {
        at[r.offset + i * r.stride].push_back({&r, i, name_of(r.read_name, r.count, i), name_of(r.write_name, r.count, i)});
      }
    }
    start_.reserve(end + 1);
    for (const auto &hits : at) {
      start_.push_back(static_cast<std::uint32_t>(hits_.size()));
      hits_.insert(hits_.end(), hits.begin(), hits.end());
    }
    start_.push_back(static_cast<std::uint32_t>(hits_.size()));
  }
  RegisterTable(const RegisterTable &) = delete;
  RegisterTable &operator=(const RegisterTable &) = delete;

  // The register at `offset` for this direction under `variant`, or nullptr
  // where none is modelled.
  const Hit *find(std::uint32_t offset, bool is_write, unsigned variant = 0) const {
    if (offset + 1 >= start_.size()) return nullptr;
    for (std::uint32_t i = start_[offset]; i < start_[offset + 1]; ++i) {
      const Hit &h = hits_[i];
      if ((h.row->variant & variant) == h.row->variant && h.name(is_write) != nullptr) return &h;
    }
    return nullptr;
  }
  const char *name(std::uint32_t offset, bool is_write, unsigned variant = 0) const {
    const Hit *h = find(offset, is_write, variant);
    return h != nullptr ? h->name(is_write) : nullptr;
  }

 private:
  const char *name_of(const char *base, unsigned count, unsigned i) {
    if (base == nullptr || count == 1) return base;
    names_.push_back(base + std::to_string(i));
    return names_.back().c_str();
  }

  std::vector<RegisterRow> rows_;
  std::deque<std::string> names_;  // indexed names, kept where they do not move
  std::vector<Hit> hits_;          // by offset
  std::vector<std::uint32_t> start_;
};

}  // namespace vaivel::sim
