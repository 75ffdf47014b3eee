#pragma once
// Outcome<T, E>: a value or a small error value, for the codec's decode and encode paths.
// Unlike Result<T> it never allocates, so a flood of malformed datagrams costs no heap work;
// callers convert the error to an Error (to_error) where they leave the codec.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace veskaloom::proto {

template <typename T, typename E>
class [[nodiscard]] Outcome {
public:
    Outcome(const T& value) : storage_(std::in_place_index<0>, value) {}
    Outcome(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
    Outcome(const E& error) : storage_(std::in_place_index<1>, error) {}

    bool has_value() const { return storage_.index() == 0; }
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

    const E& error() const {
        assert(!has_value());
        return std::get<1>(storage_);
    }

private:
    std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Outcome<void, E> {
public:
    Outcome() = default;
    Outcome(const E& error) : error_(error) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const E& error() const {
        assert(error_.has_value());
        return *error_;
    }

private:
    std::optional<E> error_;
};

}  // namespace veskaloom::proto
