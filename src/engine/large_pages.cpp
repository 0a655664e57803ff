#include "large_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace larkspur {

void advise_large_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t LARGE = std::uintptr_t{1} << 21;  // 2 MiB
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(data) + LARGE - 1) & ~(LARGE - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(LARGE - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace larkspur
