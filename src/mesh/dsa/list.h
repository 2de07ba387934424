// The ordered list: elements in the order of addition, or in stable ascending order of an
// ordering function after every addition.
//
// Not thread-safe: one task at a time may change a list, and no reader may run meanwhile. The
// registry fills its groups during start-up and only reads them afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mesh/dsa/map.h"

namespace mesh::dsa {

template <class T>
class List {
 public:
  using Less = std::function<bool(const T&, const T&)>;

  List() = default;
  explicit List(Less less) : less_(std::move(less)) {}

  // Appends v; an ordered list then sorts again, stably.
  void Ad(T v) {
    elements_.push_back(std::move(v));
    if (less_) std::stable_sort(elements_.begin(), elements_.end(), less_);
  }
  // A copy of the elements in their order.
  std::vector<T> Clone() const { return elements_; }
  // A new unordered list of the elements for which f is true, in source order.
  std::shared_ptr<List<T>> Filter(const std::function<bool(const T&)>& f) const {
    auto out = NewList();
    for (const T& e : elements_) {
      if (f(e)) out->Ad(e);
    }
    return out;
  }
  // A text-keyed map of unordered lists, one per distinct value of f, each in source order.
  std::shared_ptr<ConcurrentMap<std::string, std::shared_ptr<List<T>>>> Group(
      const std::function<std::string(const T&)>& f) const {
    auto groups = NewStringMap<std::shared_ptr<List<T>>>();
    for (const T& e : elements_) {
      groups->PutIfy(f(e), [](const std::string&) { return NewList(); })->Ad(e);
    }
    return groups;
  }
  // REQUIRES: 0 <= i < Len().
  const T& Gt(int64_t i) const { return elements_[static_cast<size_t>(i)]; }
  int64_t Len() const { return static_cast<int64_t>(elements_.size()); }
  // The first element, or the empty value.
  T Peek() const { return elements_.empty() ? T{} : elements_.front(); }
  // REQUIRES: 0 <= i < Len().
  void Rm(int64_t i) { elements_.erase(elements_.begin() + i); }

  static std::shared_ptr<List<T>> NewList() { return std::make_shared<List<T>>(); }
  static std::shared_ptr<List<T>> NewSortList(Less less) {
    return std::make_shared<List<T>>(std::move(less));
  }

 private:
  std::vector<T> elements_;
  Less less_;
};

template <class T>
std::shared_ptr<List<T>> NewList() {
  return List<T>::NewList();
}
template <class T>
std::shared_ptr<List<T>> NewSortList(typename List<T>::Less less) {
  return List<T>::NewSortList(std::move(less));
}

}  // namespace mesh::dsa
