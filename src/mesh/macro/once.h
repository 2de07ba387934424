// Lazily computed values that keep their first non-zero result.
//
// Thread-safe: the first non-zero result is published under a lock and never changes again except
// through Set. A computing function may run more than once (when it yields zero, or when tasks
// race on the first computation); it runs without the lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace mesh::macro {

// The zero of a type: 0, the empty text, an absent handle or container.
template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return !static_cast<bool>(v);  // handles and optionals: absent is zero, present-but-empty is not
  }
}

template <class T>
class Once {
 public:
  using Compute = std::function<T()>;

  Once() = default;
  explicit Once(Compute compute) : compute_(std::move(compute)) {}

  // The kept value; computes (and keeps a non-zero result) while it is zero.
  T Get() {
    Compute compute;
    {
      std::lock_guard l(mu_);
      if (!IsZero(value_) || !compute_) return value_;
      compute = compute_;
    }
    return Keep(compute());
  }
  // Get, with compute run instead of the computing function (which stays as it is) while the
  // value is zero.
  template <class F>
  T GetBy(F&& compute) {
    {
      std::lock_guard l(mu_);
      if (!IsZero(value_)) return value_;
    }
    return Keep(compute());
  }
  // Sets the computing function, then Get.
  T GetWith(Compute compute) {
    {
      std::lock_guard l(mu_);
      compute_ = std::move(compute);
    }
    return Get();
  }
  // The computing function's result, not kept; zero without a function.
  T New() {
    Compute compute;
    {
      std::lock_guard l(mu_);
      compute = compute_;
    }
    return compute ? compute() : T{};
  }
  // Replaces the kept value, whatever was there.
  void Set(T v) {
    std::lock_guard l(mu_);
    value_ = std::move(v);
  }
  // Sets the computing function and returns this Once.
  Once& With(Compute compute) {
    std::lock_guard l(mu_);
    compute_ = std::move(compute);
    return *this;
  }

 private:
  // Keeps v unless a non-zero value is kept already; the kept value.
  T Keep(T v) {
    std::lock_guard l(mu_);
    if (IsZero(value_)) value_ = std::move(v);
    return value_;
  }

  std::mutex mu_;
  T value_{};
  Compute compute_;
};

}  // namespace mesh::macro
