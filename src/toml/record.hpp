#pragma once
// The record mapper: a record type is described once, and that description both reads it from
// TOML (defaults, required fields, unknown keys, value checks, messages at the right place) and
// writes it back in field order.
//
//     struct Port { std::string name = "game"; std::uint16_t port = 0; std::optional<u64> idle; };
//     struct Profile { std::string id; std::vector<Port> ports; Transport transport{}; };
//
//     const toml::Enumeration<Transport> transport_names("Transport",
//         {{"tcp", Transport::tcp}, {"udp", Transport::udp}});
//
//     const auto& port_record() {
//         static const auto record = toml::Record<Port>("Port", toml::UnknownKeys::refuse)
//             .field("name", &Port::name, toml::string())
//             .required("port", &Port::port, toml::integer<std::uint16_t>())
//             .field("idle", &Port::idle, toml::converted(toml::string(), parse_duration, format_duration));
//         return record;
//     }
//     ...  .required("ports", &Profile::ports, toml::array_of(port_record()))
//          .field("transport", &Profile::transport, transport_names)
//
//     Result<Profile> profile = toml::read(text, profile_record());       // rendered errors
//     Result<std::string> text = toml::write(profile_record(), profile);  // field order kept
//
// Absent fields keep the value of a default-constructed record (so the defaults live in the
// struct's member initialisers, once); a std::optional member stays empty. Keys are visited in
// byte order, then required fields are checked in declaration order; the first problem ends the
// read. A value parser is any type with `value_type`, `decode(node, value_type&) -> DecodeOutcome`,
// `expected()` (the word used in "invalid type: ..., expected <word>") and
// `encode(const value_type&) -> Value`.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "toml/reader.hpp"
#include "toml/writer.hpp"

namespace veskaloom::toml {

template <typename P>
concept ValueParser = requires(const P& parser, const ::toml::node& node, typename P::value_type& out,
                               const typename P::value_type& value) {
    { parser.decode(node, out) } -> std::same_as<DecodeOutcome>;
    { parser.expected() } -> std::convertible_to<std::string>;
    { parser.encode(value) } -> std::same_as<Value>;
};

// ---- scalar parsers ----

class StringParser {
public:
    using value_type = std::string;
    explicit StringParser(std::string expected) : expected_(std::move(expected)) {}
    DecodeOutcome decode(const ::toml::node& node, std::string& out) const;
    const std::string& expected() const { return expected_; }
    Value encode(const std::string& value) const { return Value::string(value); }

private:
    std::string expected_;
};

// `expected` is the word of the type errors: "a string", or "path string" for a path.
inline StringParser string(std::string expected = "a string") { return StringParser(std::move(expected)); }

class BooleanParser {
public:
    using value_type = bool;
    DecodeOutcome decode(const ::toml::node& node, bool& out) const;
    std::string expected() const { return "a boolean"; }
    Value encode(bool value) const { return Value::boolean(value); }
};

inline BooleanParser boolean() { return {}; }

namespace detail {
template <typename I>
constexpr const char* integer_word() {
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else
        return "i64";
}
}  // namespace detail

// A TOML integer within the range of I; outside it "invalid value: integer `N`, expected <word>".
template <std::integral I>
requires(!std::same_as<I, bool>) class IntegerParser {
public:
    using value_type = I;
    explicit IntegerParser(std::string expected) : expected_(std::move(expected)) {}

    DecodeOutcome decode(const ::toml::node& node, I& out) const {
        const auto* integer = node.as_integer();
        if (integer == nullptr) return problem_at(node, invalid_type(node, expected_));
        const std::int64_t value = integer->get();
        if (!in_range(value)) return problem_at(node, invalid_value(node, expected_));
        out = static_cast<I>(value);
        return {};
    }
    const std::string& expected() const { return expected_; }
    Value encode(I value) const {
        if constexpr (std::is_signed_v<I>)
            return Value::integer(value);
        else
            return Value::unsigned_integer(value);
    }

private:
    static bool in_range(std::int64_t value) {
        if constexpr (std::is_signed_v<I>) {
            return value >= std::numeric_limits<I>::min() && value <= std::numeric_limits<I>::max();
        } else {
            return value >= 0 && static_cast<std::uint64_t>(value) <= std::numeric_limits<I>::max();
        }
    }

    std::string expected_;
};

// `expected` defaults to the type's own word ("u16", "u64", ...); "usize" for counts.
template <std::integral I>
IntegerParser<I> integer(std::string expected = detail::integer_word<I>()) {
    return IntegerParser<I>(std::move(expected));
}

// ---- enumerations ----

// An enumeration read from one of its names; the names are listed, in the order given, in
// "unknown variant `x`, expected ..." and "invalid type: ..., expected enum <Type>".
template <typename E>
class Enumeration {
public:
    using value_type = E;

    Enumeration(std::string type_name, std::initializer_list<std::pair<std::string_view, E>> values)
        : expected_("enum " + std::move(type_name)), values_(values) {
        for (const auto& entry : values_) names_.push_back(entry.first);
    }

    std::optional<E> from_name(std::string_view name) const {
        for (const auto& [text, value] : values_) {
            if (text == name) return value;
        }
        return std::nullopt;
    }
    std::string_view name(E value) const {
        for (const auto& [text, entry] : values_) {
            if (entry == value) return text;
        }
        return {};
    }
    const std::vector<std::string_view>& names() const { return names_; }
    std::string unknown(std::string_view found) const { return unknown_variant(found, names_); }

    DecodeOutcome decode(const ::toml::node& node, E& out) const {
        const auto* text = node.as_string();
        if (text == nullptr) return problem_at(node, invalid_type(node, expected_));
        const auto value = from_name(text->get());
        if (!value) return problem_at(node, unknown(text->get()));
        out = *value;
        return {};
    }
    const std::string& expected() const { return expected_; }
    Value encode(E value) const { return Value::string(name(value)); }

private:
    std::string expected_;
    std::vector<std::pair<std::string_view, E>> values_;
    std::vector<std::string_view> names_;
};

// ---- combinators ----

// A TOML array whose elements are read with `element`; written as an array of tables when the
// elements are tables, else inline.
template <ValueParser P>
class ArrayParser {
public:
    using value_type = std::vector<typename P::value_type>;
    explicit ArrayParser(P element) : element_(std::move(element)) {}

    DecodeOutcome decode(const ::toml::node& node, value_type& out) const {
        const auto* array = node.as_array();
        if (array == nullptr) return problem_at(node, invalid_type(node, expected()));
        value_type values;
        values.reserve(array->size());
        for (const auto& item : *array) {
            typename P::value_type value{};
            VK_TRY(element_.decode(item, value));
            values.push_back(std::move(value));
        }
        out = std::move(values);
        return {};
    }
    std::string expected() const { return "a sequence"; }
    Value encode(const value_type& values) const {
        std::vector<Value> items;
        items.reserve(values.size());
        bool all_tables = !values.empty();
        for (const auto& value : values) {
            items.push_back(element_.encode(value));
            all_tables = all_tables && items.back().kind() == Value::Kind::table;
        }
        if (values.empty()) return Value::table_array({});
        if (all_tables) {
            std::vector<Table> tables;
            for (auto& item : items) tables.push_back(std::move(item.as_table()));
            return Value::table_array(std::move(tables));
        }
        return Value::array(items);
    }

private:
    P element_;
};

template <ValueParser P>
ArrayParser<P> array_of(P element) {
    return ArrayParser<P>(std::move(element));
}

// A value read with `base` and then turned into V by `parse`, whose error message is reported
// at the value; `format` turns V back for writing.
template <ValueParser Base, typename V>
class ConvertedParser {
public:
    using value_type = V;
    using base_type = typename Base::value_type;

    ConvertedParser(Base base, std::function<Result<V>(const base_type&)> parse,
                    std::function<base_type(const V&)> format)
        : base_(std::move(base)), parse_(std::move(parse)), format_(std::move(format)) {}

    DecodeOutcome decode(const ::toml::node& node, V& out) const {
        base_type raw{};
        VK_TRY(base_.decode(node, raw));
        auto parsed = parse_(raw);
        if (parsed.is_error()) return problem_at(node, parsed.error().to_string());
        out = std::move(parsed.value());
        return {};
    }
    std::string expected() const { return base_.expected(); }
    Value encode(const V& value) const { return base_.encode(format_(value)); }

private:
    Base base_;
    std::function<Result<V>(const base_type&)> parse_;
    std::function<base_type(const V&)> format_;
};

template <ValueParser Base, typename Parse, typename Format>
auto converted(Base base, Parse parse, Format format) {
    using V = typename std::invoke_result_t<Parse, const typename Base::value_type&>::value_type;
    return ConvertedParser<Base, V>(std::move(base), std::move(parse), std::move(format));
}

// ---- records ----

enum class UnknownKeys {
    refuse,  // "unknown field `x`, expected ..."
    ignore,  // passed over, whatever they hold
};

template <typename T>
class Record {
public:
    using value_type = T;

    // `name` is the record's type name as the messages show it ("struct <name>").
    Record(std::string name, UnknownKeys unknown_keys)
        : expected_("struct " + std::move(name)), unknown_keys_(unknown_keys) {}

    // An optional field: absent, it keeps the default of T (a std::optional member stays empty,
    // and is left out when written).
    template <typename M, ValueParser P>
    Record& field(std::string key, M T::*member, P parser) {
        return add(std::move(key), member, std::move(parser), false);
    }
    // A required field: absent, the read fails with "missing field `key`".
    template <typename M, ValueParser P>
    Record& required(std::string key, M T::*member, P parser) {
        return add(std::move(key), member, std::move(parser), true);
    }

    DecodeOutcome decode(const ::toml::node& node, T& out) const {
        const auto* table = node.as_table();
        if (table == nullptr) return problem_at(node, invalid_type(node, expected_));
        std::vector<bool> seen(fields_.size(), false);
        for (const auto& [key, value] : *table) {
            const auto index = index_of(key.str());
            if (!index) {
                if (unknown_keys_ == UnknownKeys::ignore) continue;
                return Problem{unknown_field(key.str(), keys_), key.source()};
            }
            seen[*index] = true;
            VK_TRY(fields_[*index]->decode(value, out));
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!seen[i] && fields_[i]->required) return Problem{missing_field(keys_[i]), table->source()};
        }
        return {};
    }
    const std::string& expected() const { return expected_; }

    Table encode_table(const T& value) const {
        Table table;
        for (const auto& field : fields_) {
            if (auto encoded = field->encode(value)) table.set(std::string(field->key), std::move(*encoded));
        }
        return table;
    }
    Value encode(const T& value) const { return Value::table(encode_table(value)); }

private:
    struct FieldBase {
        std::string key;
        bool required = false;
        virtual ~FieldBase() = default;
        virtual DecodeOutcome decode(const ::toml::node& node, T& out) const = 0;
        virtual std::optional<Value> encode(const T& value) const = 0;
    };

    template <typename M, typename P>
    struct Field final : FieldBase {
        M T::*member;
        P parser;
        Field(M T::*m, P p) : member(m), parser(std::move(p)) {}

        DecodeOutcome decode(const ::toml::node& node, T& out) const override {
            typename P::value_type value{};
            VK_TRY(parser.decode(node, value));
            out.*member = std::move(value);
            return {};
        }
        std::optional<Value> encode(const T& value) const override {
            if constexpr (std::is_same_v<M, std::optional<typename P::value_type>>) {
                if (!(value.*member)) return std::nullopt;
                return parser.encode(*(value.*member));
            } else {
                return parser.encode(value.*member);
            }
        }
    };

    template <typename M, typename P>
    Record& add(std::string key, M T::*member, P parser, bool required) {
        using V = typename P::value_type;
        static_assert(std::is_same_v<M, V> || std::is_same_v<M, std::optional<V>>,
                      "the member must hold the parser's value type, or an optional of it");
        auto field = std::make_shared<Field<M, P>>(member, std::move(parser));
        field->key = std::move(key);
        field->required = required;
        fields_.push_back(std::move(field));
        keys_.clear();
        for (const auto& f : fields_) keys_.push_back(f->key);
        return *this;
    }

    std::optional<std::size_t> index_of(std::string_view key) const {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key) return i;
        }
        return std::nullopt;
    }

    std::string expected_;
    UnknownKeys unknown_keys_;
    std::vector<std::shared_ptr<const FieldBase>> fields_;
    std::vector<std::string_view> keys_;  // views of the fields' keys, for the messages
};

// ---- whole documents ----

// Maps an already parsed document (parsed from `text`) onto a record. A problem about the
// root table itself (a missing root field) has no useful place and is shown alone.
template <typename T>
Result<T> decode(const ::toml::table& root, std::string_view text, const Record<T>& record) {
    T value{};
    const DecodeOutcome decoded = record.decode(root, value);
    if (decoded.is_error()) {
        Problem problem = decoded.release_error();
        if (problem.where.begin == root.source().begin && problem.where.end == root.source().end) {
            problem.where = {};
        }
        return Error(render(problem, text), ErrorKind::invalid_data);
    }
    return value;
}

// Parses `text` and maps it onto a record; every error is rendered with its place.
template <typename T>
Result<T> read(std::string_view text, const Record<T>& record) {
    auto root = VK_TRY(parse(text));
    return decode(root, text, record);
}

// The document text of a record, in field order.
template <typename T>
Result<std::string> write(const Record<T>& record, const T& value) {
    return to_text(record.encode_table(value));
}

}  // namespace veskaloom::toml
