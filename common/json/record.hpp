// Declarative records: a type describes its members once, in a field table, and
// gets a reader (object in any key order, or the positional array), a writer
// (keys in declared order) and a conversion into a generic value from it.
//
//   constexpr auto json_record(std::type_identity<KdfParams>) {
//       namespace j = corvane::common::json;
//       return j::record<KdfParams>("KdfParams",
//                                   j::required("algorithm", &KdfParams::algorithm),
//                                   j::optional("memory_kb", &KdfParams::memory_kb));
//   }
//
// declared beside the type and found by argument-dependent lookup. Reading starts
// from a value-initialised record, so an optional member that is absent keeps
// the default of its member initialiser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json/codec.hpp"
#include "common/json/enumeration.hpp"

namespace corvane::common::json {

template <class T, class M, class C>
struct FieldSpec {
    using Owner = T;
    using Member = M;
    using Coder = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    std::string_view key;
    M T::*member;
    bool required;
};

// A member that must be present when read. `C` overrides the member type's codec.
template <class C = void, class T, class M>
constexpr FieldSpec<T, M, C> required(std::string_view key, M T::*member) {
    return {key, member, true};
}

// A member that keeps its default when absent.
template <class C = void, class T, class M>
constexpr FieldSpec<T, M, C> optional(std::string_view key, M T::*member) {
    return {key, member, false};
}

template <class T, class... Fields>
struct RecordSpec {
    std::string_view name;  // "VaultItem": errors say "struct VaultItem"
    std::tuple<Fields...> fields;
};

template <class T, class... Fields>
constexpr RecordSpec<T, Fields...> record(std::string_view name, Fields... fields) {
    return {name, std::tuple<Fields...>(fields...)};
}

template <class T>
concept JsonRecord = std::is_class_v<T> && requires {
    json_record(std::type_identity<T>{});
};

std::string duplicate_field_message(std::string_view key);
std::string missing_field_message(std::string_view key);
// "invalid length <n>, expected struct <name> with <count> elements"
std::string record_length_message(std::size_t length, std::string_view name, std::size_t count);

template <JsonRecord T>
struct Codec<T> {
    static constexpr auto kSpec = json_record(std::type_identity<T>{});
    static constexpr std::size_t kCount = std::tuple_size_v<decltype(kSpec.fields)>;
    static_assert(kCount > 0 && kCount <= 64, "a record has 1 to 64 members");

    using Seen = std::uint64_t;
    using TextReadFn = Status (*)(TextReader&, T&);
    using ValueReadFn = Status (*)(const Value&, T&);

    template <std::size_t I>
    static Status read_text_member(TextReader& r, T& out) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
        return Coder::read(r, out.*(field.member));
    }
    template <std::size_t I>
    static Status read_value_member(const Value& v, T& out) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
        return Coder::read(v, out.*(field.member));
    }

    template <std::size_t... I>
    static constexpr auto make_tables(std::index_sequence<I...>) {
        struct Tables {
            std::array<std::string_view, kCount> keys;
            std::array<bool, kCount> required;
            std::array<TextReadFn, kCount> text;
            std::array<ValueReadFn, kCount> value;
        };
        return Tables{{std::get<I>(kSpec.fields).key...},
                      {std::get<I>(kSpec.fields).required...},
                      {&read_text_member<I>...},
                      {&read_value_member<I>...}};
    }
    static constexpr auto kTables = make_tables(std::make_index_sequence<kCount>{});

    // The positional form must hold every member up to the last required one.
    static constexpr std::size_t min_positional() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kCount; ++i) {
            if (kTables.required[i]) n = i + 1;
        }
        return n;
    }
    static constexpr std::size_t kMinPositional = min_positional();

    static int find(std::string_view key) {
        for (std::size_t i = 0; i < kCount; ++i) {
            if (kTables.keys[i] == key) return static_cast<int>(i);
        }
        return -1;
    }

    static std::string expected_type() { return "struct " + std::string(kSpec.name); }

    static const std::string_view* first_missing(Seen seen) {
        for (std::size_t i = 0; i < kCount; ++i) {
            if (kTables.required[i] && (seen & (Seen{1} << i)) == 0) return &kTables.keys[i];
        }
        return nullptr;
    }

    static Status read(TextReader& r, T& out) {
        auto kind = r.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == Kind::Object) return read_object(r, out);
        if (*kind == Kind::Array) return read_positional(r, out);
        return std::unexpected(r.type_error(*kind, expected_type()));
    }

    static Status read_object(TextReader& r, T& out) {
        if (auto begun = r.begin_object(); !begun) return begun;
        Seen seen = 0;
        std::string scratch;
        std::string_view key;
        for (bool first = true;; first = false) {
            auto more = r.next_member(first, key, scratch);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            const int index = find(key);
            if (index < 0) {
                if (auto skipped = r.skip_value(); !skipped) return skipped;
                continue;
            }
            const Seen bit = Seen{1} << index;
            if (seen & bit) return std::unexpected(r.error(duplicate_field_message(key)));
            seen |= bit;
            if (auto read = kTables.text[static_cast<std::size_t>(index)](r, out); !read)
                return read;
        }
        if (const auto* missing = first_missing(seen)) {
            return std::unexpected(r.error(missing_field_message(*missing)));
        }
        return {};
    }

    static Status read_positional(TextReader& r, T& out) {
        if (auto begun = r.begin_array(); !begun) return begun;
        std::size_t count = 0;
        for (bool first = true;; first = false) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            // Extra elements are still checked and counted, so that the error
            // gives the real length.
            auto read = count < kCount ? kTables.text[count](r, out) : r.skip_value();
            if (!read) return read;
            ++count;
        }
        if (count < kMinPositional || count > kCount) {
            return std::unexpected(r.error(record_length_message(count, kSpec.name, kCount)));
        }
        return {};
    }

    static Status read(const Value& v, T& out) {
        if (v.is_object()) {
            Seen seen = 0;
            for (auto it = v.begin(); it != v.end(); ++it) {
                const int index = find(it.key());
                if (index < 0) continue;
                seen |= Seen{1} << index;
                if (auto read = kTables.value[static_cast<std::size_t>(index)](it.value(), out);
                    !read)
                    return read;
            }
            if (const auto* missing = first_missing(seen))
                return std::unexpected(Error{missing_field_message(*missing)});
            return {};
        }
        if (v.is_array()) {
            // Elements first, then the length, in the order the text reader meets them.
            const std::size_t count = v.size();
            for (std::size_t i = 0; i < count && i < kCount; ++i) {
                if (auto read = kTables.value[i](v[i], out); !read) return read;
            }
            if (count < kMinPositional || count > kCount) {
                return std::unexpected(Error{record_length_message(count, kSpec.name, kCount)});
            }
            return {};
        }
        return std::unexpected(value_type_error(v, expected_type()));
    }

    template <std::size_t... I>
    static void write_members(Writer& w, const T& value, std::index_sequence<I...>) {
        (write_member<I>(w, value), ...);
    }
    template <std::size_t I>
    static void write_member(Writer& w, const T& value) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
        w.key(field.key);
        Coder::write(w, value.*(field.member));
    }
    static void write(Writer& w, const T& value) {
        w.begin_object();
        write_members(w, value, std::make_index_sequence<kCount>{});
        w.end_object();
    }

    template <std::size_t... I>
    static void convert_members(Value& out, const T& value, std::index_sequence<I...>) {
        (convert_member<I>(out, value), ...);
    }
    template <std::size_t I>
    static void convert_member(Value& out, const T& value) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
        out[std::string(field.key)] = Coder::to_value(value.*(field.member));
    }
    static Value to_value(const T& value) {
        Value out = Value::object();
        convert_members(out, value, std::make_index_sequence<kCount>{});
        return out;
    }
};

}  // namespace corvane::common::json
