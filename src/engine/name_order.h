// The order of names by their bytes (as std::string compares them), with a
// key that decides most comparisons in one integer comparison.
#ifndef ZEL_ENGINE_NAME_ORDER_H
#define ZEL_ENGINE_NAME_ORDER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel {

// The first eight bytes of name as a big-endian number, a shorter name padded
// with zero bytes.  Names whose prefixes differ compare as their prefixes do;
// names with equal prefixes compare as whole strings.
inline std::uint64_t NamePrefix(std::string const& name) {
  std::uint64_t p = 0;
  for (std::size_t i = 0; i < 8; ++i)
    p = (p << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return p;
}

}  // namespace zel

#endif  // ZEL_ENGINE_NAME_ORDER_H
