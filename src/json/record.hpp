#pragma once
// The record mapper for JSON: a record type is described once, and the description writes it
// (compact text or value tree, members in declaration order) and reads it back strictly.
//
//     struct Leg { std::string state; std::optional<double> rtt_ms; };
//     struct Row { u64 id = 0; std::optional<u16> pop; Leg leg; std::vector<u64> seen; };
//
//     const json::Record<Leg>& leg_record() {
//         static const auto record = json::Record<Leg>("Leg")
//             .required("state", &Leg::state, json::string())
//             .skippable("rtt_ms", &Leg::rtt_ms, json::number());
//         return record;
//     }
//     ...  .required("id", &Row::id, json::unsigned_integer<u64>())
//          .nullable("pop", &Row::pop, json::unsigned_integer<u16>())
//          .required("leg", &Row::leg, leg_record())
//          .defaulted("seen", &Row::seen, json::list_of(json::unsigned_integer<u64>()))
//
//     std::string text;
//     json::write_text(row_record(), row, text);                  // {"id":1,"pop":null,...}
//     json::Value tree = json::to_value(row_record(), row);       // same members, keys sorted
//     Result<Row> back = json::read_text(text, row_record());
//
// How a member is written and read, by the way it was added:
//   required   always written; reading fails without it ("missing field `k`")
//   defaulted  always written; absent, it keeps the default of a value-initialised record
//   nullable   a std::optional member, written as null when empty; absent or null reads empty
//   skippable  a std::optional member, left out when empty; absent or null reads empty
// Reading a record: an object whose members come in any order; a key the record does not list
// is passed over with its value; a listed key given twice fails ("duplicate field `k`"). A
// record may also be given as an array of its values in declaration order: missing trailing
// values fail ("invalid length 3, expected struct Row with 4 elements") unless they are all
// defaulted members, and extra values fail the same way; a record made `whole_arrays()` takes
// only arrays with every value. Any other value fails with "invalid type: ..., expected struct
// Row". A value of the wrong kind for its member fails with "invalid type", an integer out of
// its member's range with "invalid value".
//
// A codec is any type with `value_type`, `read(Reader&, value_type&) -> Result<void>` (which
// takes exactly one value), `write(Output&, const value_type&)` and `expected()` (the words
// after "expected" in its errors). A Record is itself a codec, so records nest.

#include <concepts>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/input.hpp"
#include "json/output.hpp"

namespace veskaloom::json {

template <typename C>
concept Codec = requires(const C& codec, Reader& reader, typename C::value_type& out,
                         const typename C::value_type& value, Output& output) {
    { codec.read(reader, out) } -> std::same_as<Result<void>>;
    codec.write(output, value);
    { codec.expected() } -> std::convertible_to<std::string_view>;
};

// ---- scalars ----

// An integer in the range of U; a negative or too large integer is an invalid value.
template <std::unsigned_integral U>
requires(!std::same_as<U, bool>) class UnsignedCodec {
public:
    using value_type = U;

    Result<void> read(Reader& reader, U& out) const {
        const Token& token = reader.next();
        if (token.kind == TokenKind::unsigned_integer &&
            token.unsigned_value <= std::numeric_limits<U>::max()) {
            out = static_cast<U>(token.unsigned_value);
            return {};
        }
        if (token.kind == TokenKind::unsigned_integer || token.kind == TokenKind::signed_integer)
            return reader.invalid_value(token, expected());
        return reader.invalid_type(token, expected());
    }
    void write(Output& out, U value) const { out.unsigned_integer(value); }
    std::string_view expected() const {
        if constexpr (sizeof(U) == 1) return "u8";
        if constexpr (sizeof(U) == 2) return "u16";
        if constexpr (sizeof(U) == 4) return "u32";
        return "u64";
    }
};

template <std::unsigned_integral U>
UnsignedCodec<U> unsigned_integer() {
    return {};
}

// A double; integers are taken too. Written as number() says (null when not finite).
class NumberCodec {
public:
    using value_type = double;
    Result<void> read(Reader& reader, double& out) const;
    void write(Output& out, double value) const { out.number(value); }
    std::string_view expected() const { return "f64"; }
};
inline NumberCodec number() { return {}; }

class BooleanCodec {
public:
    using value_type = bool;
    Result<void> read(Reader& reader, bool& out) const;
    void write(Output& out, bool value) const { out.boolean(value); }
    std::string_view expected() const { return "a boolean"; }
};
inline BooleanCodec boolean() { return {}; }

class StringCodec {
public:
    using value_type = std::string;
    Result<void> read(Reader& reader, std::string& out) const;
    void write(Output& out, std::string_view value) const { out.string(value); }
    std::string_view expected() const { return "a string"; }
};
inline StringCodec string() { return {}; }

// Any JSON value, held as a tree (a key given twice in one object fails).
class ValueCodec {
public:
    using value_type = Value;
    Result<void> read(Reader& reader, Value& out) const;
    void write(Output& out, const Value& value) const { write_value(out, value); }
    std::string_view expected() const { return "any valid JSON value"; }
};
inline ValueCodec any_value() { return {}; }

// An enumeration written by name. `Names` gives `from_name(text) -> std::optional<E>`,
// `name(E)`, `names()` (for "unknown variant") and `expected()` ("enum <Type>"); the
// enumerations of the TOML record mapper serve as they are. The table must outlive the codec.
template <typename Names>
class EnumCodec {
public:
    using value_type = typename Names::value_type;

    explicit EnumCodec(const Names& names) : names_(&names) {}

    Result<void> read(Reader& reader, value_type& out) const {
        const Token& token = reader.next();
        if (token.kind != TokenKind::string) return reader.invalid_type(token, expected());
        const auto value = names_->from_name(token.text);
        if (!value) return reader.unknown_variant(token.text, names_->names());
        out = *value;
        return {};
    }
    void write(Output& out, const value_type& value) const { out.string(names_->name(value)); }
    std::string_view expected() const { return names_->expected(); }

private:
    const Names* names_;
};

template <typename Names>
EnumCodec<Names> enumeration(const Names& names) {
    return EnumCodec<Names>(names);
}

// ---- combinators ----

// Null reads as empty, anything else with `codec`.
template <Codec C>
Result<void> read_optional(Reader& reader, const C& codec, std::optional<typename C::value_type>& out) {
    if (reader.peek().kind == TokenKind::null) {
        reader.next();
        out.reset();
        return {};
    }
    typename C::value_type value{};
    VK_TRY(codec.read(reader, value));
    out = std::move(value);
    return {};
}

// A value or null.
template <Codec C>
class OptionalCodec {
public:
    using value_type = std::optional<typename C::value_type>;

    explicit OptionalCodec(C inner) : inner_(std::move(inner)) {}

    Result<void> read(Reader& reader, value_type& out) const { return read_optional(reader, inner_, out); }
    void write(Output& out, const value_type& value) const {
        if (value)
            inner_.write(out, *value);
        else
            out.null();
    }
    std::string_view expected() const { return inner_.expected(); }

private:
    C inner_;
};

template <Codec C>
OptionalCodec<C> optional_of(C inner) {
    return OptionalCodec<C>(std::move(inner));
}

// A JSON array held in a std::vector, or in another sequence container (std::deque).
template <Codec C, typename Container = std::vector<typename C::value_type>>
class ListCodec {
public:
    using value_type = Container;

    explicit ListCodec(C element) : element_(std::move(element)) {}

    Result<void> read(Reader& reader, value_type& out) const {
        const Token& token = reader.next();
        if (token.kind != TokenKind::begin_array) return reader.invalid_type(token, expected());
        out.clear();
        while (reader.peek().kind != TokenKind::end_array) {
            typename C::value_type element{};
            VK_TRY(element_.read(reader, element));
            out.push_back(std::move(element));
        }
        reader.next();
        return {};
    }
    void write(Output& out, const value_type& values) const {
        out.begin_array();
        for (const auto& value : values) element_.write(out, value);
        out.end_array();
    }
    std::string_view expected() const { return "a sequence"; }

private:
    C element_;
};

template <typename Container, Codec C>
ListCodec<C, Container> list_of(C element) {
    return ListCodec<C, Container>(std::move(element));
}
template <Codec C>
ListCodec<C> list_of(C element) {
    return ListCodec<C>(std::move(element));
}

// ---- records ----

enum class Presence : u8 { required, defaulted, nullable, skippable };

template <typename T>
class Record {
public:
    using value_type = T;

    // `name` is the record's type name as the errors show it ("struct <name>").
    explicit Record(std::string_view name) : expected_("struct " + std::string(name)) {}

    template <Codec C>
    Record& required(std::string_view key, typename C::value_type T::*member, C codec) {
        return add<typename C::value_type>(key, Presence::required, member, std::move(codec));
    }
    template <Codec C>
    Record& defaulted(std::string_view key, typename C::value_type T::*member, C codec) {
        return add<typename C::value_type>(key, Presence::defaulted, member, std::move(codec));
    }
    template <Codec C>
    Record& nullable(std::string_view key, std::optional<typename C::value_type> T::*member, C codec) {
        return add<std::optional<typename C::value_type>>(key, Presence::nullable, member, std::move(codec));
    }
    template <Codec C>
    Record& skippable(std::string_view key, std::optional<typename C::value_type> T::*member, C codec) {
        return add<std::optional<typename C::value_type>>(key, Presence::skippable, member, std::move(codec));
    }

    // In the array form, defaulted members must be given too.
    Record& whole_arrays() {
        whole_arrays_ = true;
        return *this;
    }

    Result<void> read(Reader& reader, T& out) const {
        const Token& token = reader.next();
        if (token.kind == TokenKind::begin_object) return read_members(reader, out);
        if (token.kind == TokenKind::begin_array) return read_values(reader, out);
        return reader.invalid_type(token, expected_);
    }

    void write(Output& out, const T& value) const {
        out.begin_object();
        for (const auto& field : fields_) field->write(out, value);
        out.end_object();
    }

    const std::string& expected() const { return expected_; }

private:
    struct FieldBase {
        std::string key;
        Presence presence = Presence::required;
        virtual ~FieldBase() = default;
        // Reads the value that stands for the member (null included).
        virtual Result<void> read(Reader& reader, T& out) const = 0;
        // Writes the key and the value, or nothing for an empty skippable member.
        virtual void write(Output& out, const T& value) const = 0;
    };

    template <typename M, typename C>
    struct Field final : FieldBase {
        M T::*member;
        C codec;
        Field(M T::*m, C c) : member(m), codec(std::move(c)) {}

        Result<void> read(Reader& reader, T& out) const override {
            if constexpr (std::is_same_v<M, typename C::value_type>) {
                return codec.read(reader, out.*member);
            } else {
                return read_optional(reader, codec, out.*member);
            }
        }
        void write(Output& out, const T& value) const override {
            const M& member_value = value.*member;
            if constexpr (std::is_same_v<M, typename C::value_type>) {
                out.key(this->key);
                codec.write(out, member_value);
            } else {
                if (!member_value && this->presence == Presence::skippable) return;
                out.key(this->key);
                if (member_value)
                    codec.write(out, *member_value);
                else
                    out.null();
            }
        }
    };

    template <typename M, typename C>
    Record& add(std::string_view key, Presence presence, M T::*member, C codec) {
        auto field = std::make_shared<Field<M, C>>(member, std::move(codec));
        field->key = std::string(key);
        field->presence = presence;
        fields_.push_back(std::move(field));
        return *this;
    }

    const FieldBase* find(std::string_view key, std::size_t& index) const {
        for (index = 0; index < fields_.size(); ++index)
            if (fields_[index]->key == key) return fields_[index].get();
        return nullptr;
    }

    Result<void> read_members(Reader& reader, T& out) const {
        std::vector<bool> seen(fields_.size(), false);
        while (reader.peek().kind == TokenKind::key) {
            const Token& key = reader.next();
            std::size_t index = 0;
            const FieldBase* field = find(key.text, index);
            if (field == nullptr) {
                reader.skip();
                continue;
            }
            if (seen[index]) return reader.duplicate_field(field->key);
            seen[index] = true;
            VK_TRY(field->read(reader, out));
        }
        reader.next();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!seen[i] && fields_[i]->presence == Presence::required)
                return reader.missing_field(fields_[i]->key);
        }
        return {};
    }

    Result<void> read_values(Reader& reader, T& out) const {
        std::size_t count = 0;
        while (reader.peek().kind != TokenKind::end_array) {
            if (count < fields_.size())
                VK_TRY(fields_[count]->read(reader, out));
            else
                reader.skip();
            ++count;
        }
        reader.next();
        bool complete = count <= fields_.size();
        for (std::size_t i = count; i < fields_.size(); ++i)
            complete = complete && !whole_arrays_ && fields_[i]->presence == Presence::defaulted;
        if (!complete)
            return reader.invalid_length(count, expected_ + " with " + std::to_string(fields_.size()) +
                                                    (fields_.size() == 1 ? " element" : " elements"));
        return {};
    }

    std::string expected_;
    bool whole_arrays_ = false;
    std::vector<std::shared_ptr<const FieldBase>> fields_;
};

// ---- whole documents ----

// Reads a whole text (one value, only white space after it) with a codec.
template <Codec C>
Result<typename C::value_type> read_text(std::string_view text, const C& codec) {
    Reader reader = VK_TRY(Reader::parse(text));
    typename C::value_type value{};
    VK_TRY(codec.read(reader, value));
    return value;
}

// Appends the compact text of a value to `out`.
template <Codec C>
void write_text(const C& codec, const typename C::value_type& value, std::string& out) {
    TextWriter writer(out);
    codec.write(writer, value);
}

// The value tree of a value: the same members and values as its text.
template <Codec C>
Value to_value(const C& codec, const typename C::value_type& value) {
    TreeBuilder builder;
    codec.write(builder, value);
    return builder.take();
}

}  // namespace veskaloom::json
