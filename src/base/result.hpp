/*
 * Carries success or failure as a return value that the caller has to test before unwrapping. The
 * general form keeps both alternatives in one variant; the void form keeps just an optional Error.
 * A function fails by returning an Error, which converts implicitly, and context() or
 * with_context() can extend that error on a temporary before VK_TRY or VK_CO_TRY passes it up. The
 * accessors require the matching state, which they check by assert and therefore not in builds
 * with NDEBUG.
 */
#pragma once
// Result<T>: a value or an Error. VK_TRY returns early with the error; VK_CO_TRY does the same
// inside a coroutine.

#include <cassert>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace veskaloom {

template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(const T& value) : storage_(std::in_place_index<0>, value) {}
    Result(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
    // Lets a function return whatever T can be built from, such as a string literal for
    // Result<std::string>. The exclusions leave T, Error and Result itself to their own
    // constructors. Explicit constructors of T count too: returning 3 as a
    // Result<std::vector<int>> gives three zeros.
    template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
        : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return storage_.index() == 0; }
    bool is_error() const { return storage_.index() == 1; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(storage_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(storage_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(storage_));
    }
    // Moves the value out but leaves the variant on index 0, so has_value() stays true and a
    // second call yields a moved-from value.
    T release_value() { return std::move(value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& {
        assert(is_error());
        return std::get<1>(storage_);
    }
    Error& error() & {
        assert(is_error());
        return std::get<1>(storage_);
    }
    Error release_error() { return std::move(error()); }

    // Copies the value, since the Result is const here. The fallback is converted to T just when
    // there is an error, but the caller has evaluated its expression either way.
    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // Puts a context message in front of the error's chain; a value passes unchanged.
    Result context(std::string outer) && {
        // Inside a && method `*this` is still an lvalue, so this picks the non-const error() and
        // changes the stored error in place before the move below.
        if (is_error()) error().context(std::move(outer));
        return std::move(*this);
    }
    // Same, with the message built only on error.
    template <typename F>
    requires std::is_invocable_r_v<std::string, F> Result with_context(F&& make_outer) && {
        if (is_error()) error().context(std::invoke(std::forward<F>(make_outer)));
        return std::move(*this);
    }

private:
    // Index 0 is the value and index 1 the error; constructors and accessors select by index, not
    // by type.
    std::variant<T, Error> storage_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    // A default-constructed Result is success, which is why `return {};` ends a Result<void>
    // function without error.
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    bool is_error() const { return error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }
    void release_value() const { assert(has_value()); }

    const Error& error() const& {
        assert(is_error());
        return *error_;
    }
    Error& error() & {
        assert(is_error());
        return *error_;
    }
    // Needs is_error(). The optional stays engaged after the move, so the Result still counts as
    // an error.
    Error release_error() { return std::move(*error_); }

    Result context(std::string outer) && {
        if (is_error()) error_->context(std::move(outer));
        return std::move(*this);
    }
    template <typename F>
    requires std::is_invocable_r_v<std::string, F> Result with_context(F&& make_outer) && {
        if (is_error()) error_->context(std::invoke(std::forward<F>(make_outer)));
        return std::move(*this);
    }

private:
    std::optional<Error> error_;
};

}  // namespace veskaloom

// Evaluates a Result expression; on error returns the error from the enclosing function,
// otherwise yields the value. (A GNU statement expression, which g++ and clang both build.)
#define VK_TRY(expression)                          \
    __extension__({                                 \
        auto vk_try_result_ = (expression);         \
        if (vk_try_result_.is_error()) [[unlikely]] \
            return vk_try_result_.release_error();  \
        vk_try_result_.release_value();             \
    })

// A coroutine cannot use a plain return; co_return hands the Error to the promise, whose return
// type must accept one.
#define VK_CO_TRY(expression)                         \
    __extension__({                                   \
        auto vk_try_result_ = (expression);           \
        if (vk_try_result_.is_error()) [[unlikely]]   \
            co_return vk_try_result_.release_error(); \
        vk_try_result_.release_value();               \
    })
