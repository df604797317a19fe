// A table from node addresses to small values, for the walks that meet a
// shared node at several places and must know it again.
#ifndef ZEL_ENGINE_ADDRESS_TABLE_H
#define ZEL_ENGINE_ADDRESS_TABLE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {

class BasicExpression;

// Open addressing with linear probing, at most half full, allocated at the
// first entry.  The caller keeps the nodes alive while their addresses are in
// the table, so that an address names one node.
template <class Value>
class AddressTable {
 public:
  // The value of n, or null when n is not in the table.
  Value const* Find(BasicExpression const* n) const {
    if (count_ == 0) return nullptr;
    for (size_t i = Home(n);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].node == n) return &slots_[i].value;
      if (slots_[i].node == nullptr) return nullptr;
    }
  }
  Value* Find(BasicExpression const* n) {
    return const_cast<Value*>(static_cast<AddressTable const&>(*this).Find(n));
  }
  // Adds n, which the table does not hold yet.
  void Add(BasicExpression const* n, Value v) { Insert(n, v); }
  // The value of n, entered as v when the table does not hold n; the
  // reference lasts until the next entry.
  Value& FindOrAdd(BasicExpression const* n, Value v) {
    if (Value* known = Find(n)) return *known;
    return Insert(n, v);
  }
  // Empties the table, keeping its room.
  void Clear() {
    if (count_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), Slot{nullptr, Value()});
    count_ = 0;
  }

 private:
  struct Slot {
    BasicExpression const* node;
    Value value;
  };
  size_t Home(BasicExpression const* n) const {
    const auto u = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(n));
    return static_cast<size_t>((u * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  Value& Insert(BasicExpression const* n, Value v) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    ++count_;
    return Place({n, v}).value;
  }
  Slot& Place(Slot s) {
    size_t i = Home(s.node);
    while (slots_[i].node != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
    return slots_[i];
  }
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const size_t size = old.empty() ? 64 : 2 * old.size();
    slots_.assign(size, Slot{nullptr, Value()});
    shift_ = 64;
    for (size_t k = size; k > 1; k >>= 1) --shift_;
    for (Slot const& s : old)
      if (s.node != nullptr) Place(s);
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
  int shift_ = 64;
};

}  // namespace zel

#endif  // ZEL_ENGINE_ADDRESS_TABLE_H
