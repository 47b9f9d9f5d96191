// Page<T>: one page of a list together with the number of entries in the whole list.
#pragma once

#include <cstdint>
#include <vector>

namespace tamri {

template <typename T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
};

}  // namespace tamri
