// Large working arrays that are read at random (one record per draw of a
// sampling loop) spend much of their time on address translation once
// they outgrow the translation caches. Where the system offers them on
// request, such arrays ask for large pages. This is a hint only: nothing
// computed depends on it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace larkspur {

// Asks for large pages over the whole pages inside [data, data + bytes);
// does nothing where the system has no such request or the range is small.
void advise_large_pages(void* data, std::size_t bytes);

// Reserves room for `count` elements of `v` (still empty) and asks for large
// pages before any of it is touched.
template <class T, class Allocator>
void reserve_large_pages(std::vector<T, Allocator>& v, std::size_t count) {
  v.reserve(count);
  if (v.capacity() > 0) advise_large_pages(v.data(), v.capacity() * sizeof(T));
}

// An allocator whose vectors leave new elements of plain types
// uninitialised when they grow without a value: a working array that is
// filled right away is then written once, not cleared first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace larkspur
