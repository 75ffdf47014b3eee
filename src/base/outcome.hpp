#pragma once
// Outcome<T, E>: a value or a small typed error value (an enum or a few words), for hot paths and
// for callers that branch on the exact failure. Unlike Result<T> it never allocates, so a flood
// of malformed datagrams costs no heap work; callers convert E to an Error where they leave the
// module. VK_TRY (base/result.hpp) unwraps both.
//
// Hand an Outcome on by reference or unwrap it; never copy it (a by-value parameter included):
// g++ 12.2 at -O2 miscompiles the copy of an Outcome whose value was copied in from a named
// local, when its two alternatives hold different scalars at the same offsets (scalar
// replacement of aggregates then reads the value through the error's field layout).

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace veskaloom {

template <typename T, typename E>
class [[nodiscard]] Outcome {
public:
    Outcome(const T& value) : storage_(std::in_place_index<0>, value) {}
    Outcome(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
    Outcome(const E& error) : storage_(std::in_place_index<1>, error) {}

    bool has_value() const { return storage_.index() == 0; }
    bool is_error() const { return !has_value(); }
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
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    T release_value() { return std::move(value()); }

    const E& error() const {
        assert(!has_value());
        return std::get<1>(storage_);
    }
    E release_error() const { return error(); }

private:
    std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Outcome<void, E> {
public:
    Outcome() = default;
    Outcome(const E& error) : error_(error) {}
    Outcome(E&& error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    bool is_error() const { return error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void release_value() const { assert(has_value()); }
    const E& error() const {
        assert(error_.has_value());
        return *error_;
    }
    E release_error() const { return error(); }

private:
    std::optional<E> error_;
};

}  // namespace veskaloom
