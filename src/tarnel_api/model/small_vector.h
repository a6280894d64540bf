/*
 * Stores a contiguous sequence either in raw bytes inside the object or in one heap block; a null
 * heap_ means inline. Element access, iteration and growth go through data(), which makes that
 * choice. Constructors and copy assignment fill through assign() and emplace_back(), which reach
 * the heap through reserve(), while moves go through take(). A list that has gone to the heap
 * stays there until it is released or moved from, so clearing or erasing keeps its block.
 */
#pragma once

// A vector that keeps its first N elements inside itself and only a longer list on the heap.
// A namespace holds millions of lists that almost always have one element (a file's chunk, a
// frame's segment): with the element inline each costs no allocation of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnel::model {

template <class T, size_t N>
class SmallVector {
  static_assert(N > 0);

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  // A written body, unlike a defaulted constructor, keeps value-initialisation from zeroing
  // storage_ first.
  SmallVector() noexcept {}
  SmallVector(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  // The iterator_category condition removes this overload for non-iterators such as two integers;
  // there is no count-and-value constructor.
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  SmallVector(It first, It last) {
    assign(first, last);
  }
  SmallVector(const std::vector<T>& items) { assign(items.begin(), items.end()); }  // NOLINT
  SmallVector(std::vector<T>&& items) {                                             // NOLINT
    assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  // Only the inline case moves elements one by one, but it makes the whole move as likely to throw
  // as T's own move constructor.
  SmallVector(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    take(std::move(other));
  }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      // Must come before take(), which overwrites heap_ and would otherwise lose the old block and
      // its elements.
      release();
      take(std::move(other));
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> items) {
    clear();
    assign(items.begin(), items.end());
    return *this;
  }
  ~SmallVector() { release(); }

  // The elements as a std::vector, for callers that hand lists on.
  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

  T* data() noexcept { return heap_ != nullptr ? heap_ : inline_data(); }
  const T* data() const noexcept { return heap_ != nullptr ? heap_ : inline_data(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](size_t i) noexcept { return data()[i]; }
  const T& operator[](size_t i) const noexcept { return data()[i]; }
  T& at(size_t i) {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data()[i];
  }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data()[i];
  }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& back() const noexcept { return data()[size_ - 1]; }

  // Moves the elements to a block of exactly n and never shrinks. Growth invalidates every
  // pointer, reference and iterator into the list.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    T* grown = std::allocator<T>().allocate(n);
    T* old = data();
    std::uninitialized_move(old, old + size_, grown);
    std::destroy(old, old + size_);
    // Inline storage is part of the object, so only a former heap block is freed, with the same
    // count it was allocated with.
    if (heap_ != nullptr) std::allocator<T>().deallocate(heap_, capacity_);
    heap_ = grown;
    capacity_ = static_cast<uint32_t>(n);
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // The argument may be an element of this list: build the new one before moving house.
      T value(std::forward<Args>(args)...);
      // Capacity doubles from N, so with N = 1 it runs 1, 2, 4, 8 and appending stays amortised
      // constant time.
      reserve(size_t{capacity_} * 2);
      T* at = std::construct_at(data() + size_, std::move(value));
      ++size_;
      return *at;
    }
    T* at = std::construct_at(data() + size_, std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  // The list must not be empty: size_ is unsigned and would wrap.
  void pop_back() noexcept {
    --size_;
    std::destroy_at(data() + size_);
  }
  // Shifts the tail down over the gap, then destroys the leftover slots. Erasing positions 1 to 3
  // of a b c d e moves d and e to 1 and 2, destroys slots 3 and 4, and returns a pointer to d.
  iterator erase(const_iterator first, const_iterator last) {
    T* at = begin() + (first - cbegin());
    T* stop = begin() + (last - cbegin());
    T* kept_end = std::move(stop, end(), at);
    std::destroy(kept_end, end());
    size_ -= static_cast<uint32_t>(stop - at);
    return at;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  // Inserts by setting the tail aside and appending again: 2 and 3 put at index 1 of {1, 4} leave
  // {1}, then append 2, 3 and the saved 4. The source range must not lie in this list, as its tail
  // is moved out and destroyed before the range is read.
  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    // Kept as an index because appending may reallocate and leave pos dangling.
    const auto index = static_cast<size_t>(pos - cbegin());
    std::vector<T> tail(std::make_move_iterator(begin() + index), std::make_move_iterator(end()));
    std::destroy(begin() + index, end());
    size_ = static_cast<uint32_t>(index);
    for (; first != last; ++first)
      emplace_back(*first);
    for (T& t : tail)
      emplace_back(std::move(t));
    return begin() + index;
  }
  void clear() noexcept {
    std::destroy(begin(), end());
    size_ = 0;
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallVector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_data() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* inline_data() const noexcept {
    return std::launder(reinterpret_cast<const T*>(storage_));
  }

  template <class It>
  void assign(It first, It last) {
    // Forward iterators can be counted first, giving one exact allocation. A single-pass input
    // range would be used up by counting, so it grows as it goes.
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      reserve(static_cast<size_t>(std::distance(first, last)));
    }
    for (; first != last; ++first)
      emplace_back(*first);
  }
  // Takes other's elements, leaving it empty; this one holds nothing.
  void take(SmallVector&& other) {
    // A heap block changes owner by pointer, so its elements keep their addresses; other falls
    // back to empty inline storage with capacity N. Inline elements have to be moved singly, and
    // clear() then destroys the moved-from ones.
    if (other.heap_ != nullptr) {
      heap_ = std::exchange(other.heap_, nullptr);
      capacity_ = std::exchange(other.capacity_, N);
      size_ = std::exchange(other.size_, 0);
      return;
    }
    std::uninitialized_move(other.begin(), other.end(), inline_data());
    size_ = other.size_;
    other.clear();
  }
  void release() noexcept {
    clear();
    if (heap_ != nullptr) std::allocator<T>().deallocate(heap_, capacity_);
    heap_ = nullptr;
    capacity_ = N;
  }

  T* heap_ = nullptr;
  uint32_t size_ = 0;
  // Equals N while inline, otherwise the exact count given to allocate(), which deallocate() needs
  // back.
  uint32_t capacity_ = N;
  // Raw bytes, so T needs no default constructor and only the first size_ slots hold live objects,
  // and only while heap_ is null.
  alignas(T) unsigned char storage_[N * sizeof(T)];
};

// As std::erase_if does for a std::vector; found by argument lookup.
template <class T, size_t N, class Pred>
size_t erase_if(SmallVector<T, N>& list, Pred pred) {
  // Packs the kept elements at the front in their order; the erase then only destroys the rest.
  auto kept = std::remove_if(list.begin(), list.end(), pred);
  const auto removed = static_cast<size_t>(list.end() - kept);
  list.erase(kept, list.end());
  return removed;
}

}  // namespace tarnel::model
