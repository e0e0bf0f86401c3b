// Codec of a closed scoped enumeration stored by name. An enumeration opts in with
//   constexpr std::span<const std::string_view> json_enum_names(std::type_identity<E>);
// found by argument-dependent lookup, listing the names in declaration order
// (the enumerator with value i has the name at index i). The table is checked
// when the codec is compiled: one name per enumerator, each the enumerator's
// own name in snake_case (SecureNote is "secure_note"), so a missing, extra or
// misplaced name fails the build.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json/codec.hpp"

namespace corvane::common::json {

template <class E>
concept JsonEnum = std::is_scoped_enum_v<E> && requires {
    {
        json_enum_names(std::type_identity<E>{})
        } -> std::convertible_to<std::span<const std::string_view>>;
};

namespace enum_check {

template <auto V>
constexpr std::string_view signature() {
    return __PRETTY_FUNCTION__;
}

// The enumerator's own name ("SecureNote"), or empty when no enumerator has the
// value V. GCC and Clang both spell the template argument after "V = ": the
// qualified enumerator, or "(Type)number" for a value without one.
template <auto V>
constexpr std::string_view enumerator_name() {
    constexpr std::string_view text = signature<V>();
    constexpr std::size_t start = text.find("V = ") + 4;
    constexpr std::string_view argument =
        text.substr(start, text.find_first_of(";]", start) - start);
    if (argument.empty() || argument.front() == '(') return {};
    const std::size_t scope = argument.rfind("::");
    return scope == std::string_view::npos ? argument : argument.substr(scope + 2);
}

constexpr bool is_snake_case_of(std::string_view identifier, std::string_view name) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        const char c = identifier[i];
        if (c >= 'A' && c <= 'Z') {
            if (i != 0 && (n >= name.size() || name[n++] != '_')) return false;
            if (n >= name.size() || name[n++] != static_cast<char>(c - 'A' + 'a')) return false;
        } else if (n >= name.size() || name[n++] != c) {
            return false;
        }
    }
    return n == name.size();
}

template <class E, std::size_t... I>
constexpr bool names_follow_enumerators(std::index_sequence<I...>) {
    constexpr auto names = json_enum_names(std::type_identity<E>{});
    return (is_snake_case_of(enumerator_name<static_cast<E>(I)>(), names[I]) && ...);
}

template <class E>
constexpr bool table_ends_with_enumerators() {
    constexpr std::size_t count = json_enum_names(std::type_identity<E>{}).size();
    using U = std::underlying_type_t<E>;
    if constexpr (!std::in_range<U>(count))
        return true;
    else
        return enumerator_name<static_cast<E>(count)>().empty();
}

}  // namespace enum_check

// "unknown variant `<name>`, expected one of `a`, `b`, ...". The name is quoted
// because it can only be a kind name, never a secret.
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

// The written form is the name as a string. Reading also takes the form
// {"<name>": null}, which nothing writes.
template <JsonEnum E>
struct Codec<E> {
    static constexpr std::span<const std::string_view> names() {
        return json_enum_names(std::type_identity<E>{});
    }
    static_assert(enum_check::table_ends_with_enumerators<E>(),
                  "an enumerator follows the last name of the enumeration's JSON name table");
    static_assert(enum_check::names_follow_enumerators<E>(
                      std::make_index_sequence<json_enum_names(std::type_identity<E>{}).size()>{}),
                  "the JSON name table must give each enumerator, in declaration order, its "
                  "own name in snake_case");

    // A value outside the enumeration (only a cast can make one) has the empty
    // name, which no reader takes back.
    static std::string_view name_of(E value) {
        const auto index = static_cast<std::size_t>(value);
        return index < names().size() ? names()[index] : std::string_view();
    }

    static bool lookup(std::string_view name, E& out) {
        const auto all = names();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == name) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return false;
    }

    static Status read(TextReader& r, E& out) {
        auto kind = r.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        std::string scratch;
        if (*kind == Kind::String) {
            auto name = r.read_string_view(scratch);
            if (!name) return std::unexpected(std::move(name.error()));
            if (!lookup(*name, out))
                return std::unexpected(r.error(unknown_variant_message(*name, names())));
            return {};
        }
        if (*kind != Kind::Object) {
            r.advance();
            return std::unexpected(r.error("expected value"));
        }
        if (auto begun = r.begin_object(); !begun) return begun;
        int c = r.peek_byte();
        if (c != '"') {
            if (c < 0) return std::unexpected(r.error("EOF while parsing an object"));
            r.advance();
            return std::unexpected(r.error(c == '}' ? "expected value" : "key must be a string"));
        }
        auto name = r.read_string_view(scratch);
        if (!name) return std::unexpected(std::move(name.error()));
        if (!lookup(*name, out))
            return std::unexpected(r.error(unknown_variant_message(*name, names())));
        c = r.peek_byte();
        if (c != ':') {
            if (c < 0) return std::unexpected(r.error("EOF while parsing an object"));
            r.advance();
            return std::unexpected(r.error("expected `:`"));
        }
        r.advance();
        auto unit = r.peek();
        if (!unit) return std::unexpected(std::move(unit.error()));
        if (*unit != Kind::Null) return std::unexpected(r.type_error(*unit, "unit"));
        if (auto null = r.read_null(); !null) return null;
        c = r.peek_byte();
        if (c < 0) return std::unexpected(r.error("EOF while parsing an object"));
        r.advance();
        if (c == '}') {
            r.close_container();
            return {};
        }
        return std::unexpected(r.error(c == ',' ? "expected value" : "expected `,` or `}`"));
    }

    template <GenericValue V>
    static Status read(const V& v, E& out) {
        if (v.is_string()) {
            const std::string_view name = v.template get_ref<const typename V::string_t&>();
            if (!lookup(name, out))
                return std::unexpected(Error{unknown_variant_message(name, names())});
            return {};
        }
        if (v.is_object()) {
            if (v.size() != 1)
                return std::unexpected(Error{"invalid value: map, expected map with a single key"});
            const auto member = v.begin();
            const std::string_view name = member.key();
            if (!lookup(name, out)) {
                return std::unexpected(Error{unknown_variant_message(name, names())});
            }
            if (!member.value().is_null())
                return std::unexpected(value_type_error(member.value(), "unit"));
            return {};
        }
        return std::unexpected(value_type_error(v, "string or map"));
    }

    static void write(Writer& w, E value) { w.string(name_of(value)); }
    template <GenericValue V>
    static V to_value(E value) {
        return string_value<V>(name_of(value));
    }
};

}  // namespace corvane::common::json
