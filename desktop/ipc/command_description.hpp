// What a built command reads and answers, as JSON text: every argument's key and the JSON
// form of its value, whether the request body is read raw, and the form of the result.
// Written from the same parameter list that reads the arguments, so that nothing has to
// be described twice; the command manifest prints it for the check against the
// interface's command map.
//
//   {"raw_body":false,"args":[{"key":"itemId","type":{"type":"string"}}],
//    "result":{"type":"nullable","of":{"type":"object","name":"VaultItem","fields":[...]}}}
//
// A form is {"type": "string" | "number" | "boolean" | "null" | "any"}, an "enum" with its
// "values", an "array" of "items", a "nullable" form "of" another (an optional: absent or
// null), or an "object" with its record "name" and "fields" (each a "key", a "type",
// "optional" when it may be absent when read and "omitted" when it is left out, rather
// than written as null, when it has no value). "any" is a value the framework cannot describe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json/json.hpp"

namespace corvane::desktop::detail {

// Records nest; past this depth a record is described by its name only, so that a
// record that holds itself cannot describe forever.
inline constexpr int kDescribedRecordDepth = 4;

template <class T>
struct DescribedOptional : std::false_type {};
template <class T>
struct DescribedOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

template <class T>
struct DescribedVector : std::false_type {};
template <class T, class A>
struct DescribedVector<std::vector<T, A>> : std::true_type {
    using Item = T;
};

template <class T>
struct DescribedByteArray : std::false_type {};
template <std::size_t N>
struct DescribedByteArray<std::array<std::uint8_t, N>> : std::true_type {};

void describe_simple(common::json::Writer& w, std::string_view type);

template <class T>
void describe_type(common::json::Writer& w, int depth);

template <class Spec>
void describe_fields(common::json::Writer& w, const Spec& spec, int depth) {
    namespace json = common::json;
    std::apply(
        [&](const auto&... field) {
            (
                [&] {
                    using F = std::remove_cvref_t<decltype(field)>;
                    if constexpr (requires { field.key; }) {
                        w.begin_object();
                        w.key("key");
                        w.string(field.key);
                        w.key("type");
                        if constexpr (std::is_same_v<typename F::Coder,
                                                     json::Codec<typename F::Member>>)
                            describe_type<typename F::Member>(w, depth + 1);
                        else
                            describe_simple(w, "any");  // a codec of its own
                        if (field.presence != json::Presence::Required) {
                            w.key("optional");
                            w.boolean(true);
                        }
                        if (field.presence == json::Presence::Omitted) {
                            w.key("omitted");
                            w.boolean(true);
                        }
                        w.end_object();
                    } else {
                        using S = typename F::Member;
                        describe_fields(w, json_record(std::type_identity<S>{}), depth);
                    }
                }(),
                ...);
        },
        spec.fields);
}

template <class T>
void describe_type(common::json::Writer& w, int depth) {
    namespace json = common::json;
    if constexpr (DescribedOptional<T>::value) {
        w.begin_object();
        w.key("type");
        w.string("nullable");
        w.key("of");
        describe_type<typename DescribedOptional<T>::Inner>(w, depth);
        w.end_object();
    } else if constexpr (std::is_void_v<T>) {
        describe_simple(w, "null");
    } else if constexpr (std::is_same_v<T, bool>) {
        describe_simple(w, "boolean");
    } else if constexpr (std::is_arithmetic_v<T>) {
        describe_simple(w, "number");
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, common::SecretString> ||
                         std::is_same_v<T, common::Uuid> || std::is_same_v<T, common::Timestamp>) {
        describe_simple(w, "string");
    } else if constexpr (json::JsonEnum<T>) {
        w.begin_object();
        w.key("type");
        w.string("enum");
        w.key("values");
        w.begin_array();
        for (const std::string_view name : json_enum_names(std::type_identity<T>{})) w.string(name);
        w.end_array();
        w.end_object();
    } else if constexpr (DescribedVector<T>::value) {
        w.begin_object();
        w.key("type");
        w.string("array");
        w.key("items");
        describe_type<typename DescribedVector<T>::Item>(w, depth);
        w.end_object();
    } else if constexpr (DescribedByteArray<T>::value || std::is_same_v<T, common::SecretBytes>) {
        w.begin_object();
        w.key("type");
        w.string("array");
        w.key("items");
        describe_simple(w, "number");
        w.end_object();
    } else if constexpr (std::is_same_v<T, json::OptionalSecretValue>) {
        w.begin_object();
        w.key("type");
        w.string("nullable");
        w.key("of");
        describe_simple(w, "any");
        w.end_object();
    } else if constexpr (json::JsonRecord<T>) {
        static constexpr auto kSpec = json_record(std::type_identity<T>{});
        w.begin_object();
        w.key("type");
        w.string("object");
        w.key("name");
        w.string(kSpec.name);
        if (depth < kDescribedRecordDepth) {
            w.key("fields");
            w.begin_array();
            describe_fields(w, kSpec, depth);
            w.end_array();
        }
        w.end_object();
    } else {
        describe_simple(w, "any");
    }
}

// The value a handler's result holds (async_command.hpp adds its awaitable).
template <class T>
struct Unwrapped {
    using Type = T;
};
template <class T, class E>
struct Unwrapped<std::expected<T, E>> {
    using Type = T;
};

// The parameters that read nothing from the argument object (the injected states, the
// calling window) have no key; the raw request body marks the command as one whose
// body is its bytes.
template <class Param>
void describe_param(common::json::Writer& w, bool& raw_body) {
    if constexpr (requires { Param::kKey; }) {
        w.begin_object();
        w.key("key");
        w.string(Param::key());
        w.key("type");
        describe_type<typename Param::Held>(w, 0);
        w.end_object();
    } else if constexpr (requires { Param::kRawBody; }) {
        raw_body = true;
    }
}

template <auto Fn, class... Params>
std::string describe_command() {
    using Called = decltype(Fn(Params::get(std::declval<typename Params::Held&>())...));
    common::json::Writer w;
    bool raw_body = false;
    w.begin_object();
    w.key("args");
    w.begin_array();
    (describe_param<Params>(w, raw_body), ...);
    w.end_array();
    w.key("raw_body");
    w.boolean(raw_body);
    w.key("result");
    describe_type<std::remove_cvref_t<typename Unwrapped<Called>::Type>>(w, 0);
    w.end_object();
    return w.take_string();
}

}  // namespace corvane::desktop::detail
