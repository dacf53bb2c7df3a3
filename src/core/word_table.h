#pragma once
// The tables behind the typed lists of words that cross layers (events, outbox actions): each
// pairs every enumerator with its text, in the order of the enumeration, so that the text is
// looked up by the enumerator's value.
#include <cstddef>

namespace velvio {

template <typename Pair, size_t N>
constexpr bool in_enumeration_order(const Pair (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(table[i].first) != i) return false;
  }
  return true;
}

}  // namespace velvio
