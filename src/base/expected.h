// A value or an error, for operations whose failures the caller decides about.
//
// A small stand-in for C++23's std::expected: Expected<T, E> holds either a T or an E. Reading the
// value of an Expected that holds an error (or the reverse) is a programming error and aborts.
#pragma once

#include <cstdlib>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tess {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class Expected {
 public:
  // A default-constructed Expected holds a default-constructed value (so that tasks returning one
  // can go through co_spawn, whose completion needs a default value on failure).
  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return check_value(), std::get<0>(v_); }
  const T& value() const& { return check_value(), std::get<0>(v_); }
  T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const {
    if (has_value()) std::abort();
    return std::get<1>(v_);
  }

 private:
  void check_value() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

// An operation that returns nothing on success.
template <class E>
class Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : error_(std::move(e.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const E& error() const {
    if (!failed_) std::abort();
    return error_;
  }

 private:
  E error_{};
  bool failed_ = false;
};

// Errors of this program's own that have no operating-system code.
enum class Errc {
  background_task_failed = 1,  // a blocking-pool job ended without delivering a result
};

const std::error_category& tess_category();

inline std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), tess_category()};
}

}  // namespace tess

template <>
struct std::is_error_code_enum<tess::Errc> : std::true_type {};
