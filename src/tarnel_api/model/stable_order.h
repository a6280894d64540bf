#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace tarnel::model {

// Sorts by key keeping the order of equal keys, without std::stable_sort's temporary buffer
// (deprecated in the standard library in use). Already sorted input costs one pass.
template <class List, class Less>
void stable_sort_by(List& items, Less less) {
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (less(items[a], items[b])) return true;
    if (less(items[b], items[a])) return false;
    return a < b;
  });
  List sorted;
  sorted.reserve(items.size());
  for (size_t i : order)
    sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace tarnel::model
