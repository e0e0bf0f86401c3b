// Codec of a closed enumeration stored by name. An enumeration opts in with
//   constexpr std::span<const std::string_view> json_enum_names(std::type_identity<E>);
// found by argument-dependent lookup, listing the names in declaration order
// (the enumerator with value i has the name at index i).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json/codec.hpp"

namespace corvane::common::json {

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
    {
        json_enum_names(std::type_identity<E>{})
        } -> std::convertible_to<std::span<const std::string_view>>;
};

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

    static std::string_view name_of(E value) { return names()[static_cast<std::size_t>(value)]; }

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
