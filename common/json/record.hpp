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
// declared in the namespace of the type and found by argument-dependent lookup.
// The table belongs in the one source file that compiles the codecs of the
// record's family; the header declares them (declare.hpp), so that it does not
// pull in the JSON library. Reading starts from a value-initialised record, so
// a member that is absent keeps the default of its member initialiser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json/codec.hpp"
#include "common/json/enumeration.hpp"

namespace corvane::common::json {

// How a member is treated when it is absent from what is read, and when written.
enum class Presence : std::uint8_t {
    Required,   // absent: the read fails
    Defaulted,  // absent: keeps its default; always written
    Omitted,    // a std::optional: absent or null reads as none; none is not written
};

template <class T, class M, class C>
struct FieldSpec {
    using Owner = T;
    using Member = M;
    using Coder = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    std::string_view key;
    M T::*member;
    Presence presence;
};

// A sub-record whose members are written inline, at this place among the
// parent's members, and read from the parent's own members.
template <class T, class S>
struct FlattenSpec {
    using Owner = T;
    using Member = S;
    S T::*member;
};

// A member that must be present when read. `C` overrides the member type's codec.
template <class C = void, class T, class M>
constexpr FieldSpec<T, M, C> required(std::string_view key, M T::*member) {
    return {key, member, Presence::Required};
}

// A member that keeps its default when absent. A std::optional member is written
// as null when it holds no value.
template <class C = void, class T, class M>
constexpr FieldSpec<T, M, C> optional(std::string_view key, M T::*member) {
    return {key, member, Presence::Defaulted};
}

// A std::optional member written only when it holds a value. Absent and null
// both read as none (a null is never written, but other writers send it for
// "no value"); any other value must have the inner type's form. `C` overrides
// the codec of the std::optional.
template <class C = void, class T, class M>
constexpr FieldSpec<T, std::optional<M>, C> omitted(std::string_view key,
                                                    std::optional<M> T::*member) {
    return {key, member, Presence::Omitted};
}

// A sub-record (itself a record with a field table) flattened into its parent.
// Keys must stay unique across the parent and all it flattens. A record with a
// flattened member is read from an object only, never from the positional array.
template <class T, class S>
constexpr FlattenSpec<T, S> flattened(S T::*member) {
    return {member};
}

template <class T, class... Fields>
struct RecordSpec {
    std::string_view name;  // "VaultItem": errors say "struct VaultItem"
    std::tuple<Fields...> fields;
    bool deny_unknown = false;  // a key the table does not name fails the read
};

template <class T, class... Fields>
constexpr RecordSpec<T, Fields...> record(std::string_view name, Fields... fields) {
    return {name, std::tuple<Fields...>(fields...)};
}

// A record whose object form may hold only the keys of its table, for input that
// must carry nothing else (an unknown key could smuggle in free text).
template <class T, class... Fields>
constexpr RecordSpec<T, Fields...> strict_record(std::string_view name, Fields... fields) {
    return {name, std::tuple<Fields...>(fields...), true};
}

template <class T>
concept JsonRecord = std::is_class_v<T> && requires {
    json_record(std::type_identity<T>{});
};

std::string duplicate_field_message(std::string_view key);
std::string missing_field_message(std::string_view key);
// "unknown field `<key>`, expected one of `a`, `b`"
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys);
// "invalid length <n>, expected struct <name> with <count> elements"
std::string record_length_message(std::size_t length, std::string_view name, std::size_t count);

template <class F>
inline constexpr bool kIsFlatten = false;
template <class T, class S>
inline constexpr bool kIsFlatten<FlattenSpec<T, S>> = true;

// The codec of a record built from its field table.
template <JsonRecord T>
struct RecordCodec {
    static constexpr auto kSpec = json_record(std::type_identity<T>{});
    using Fields = std::remove_cvref_t<decltype(kSpec.fields)>;
    static constexpr std::size_t kCount = std::tuple_size_v<Fields>;

    template <std::size_t I>
    using FieldAt = std::tuple_element_t<I, Fields>;

    using Seen = std::uint64_t;
    using TextReadFn = Status (*)(TextReader&, T&);
    template <GenericValue V>
    using ValueReadFn = Status (*)(const V&, T&);

    // One key that is read: a member of this record or of a flattened one. Its readers
    // from a generic value are in kValueReaders, so that reading text alone never
    // needs the generic value's library.
    struct Leaf {
        std::string_view key;
        bool required;
        TextReadFn text;
    };

    template <std::size_t I>
    static constexpr bool field_holds_secret() {
        using F = FieldAt<I>;
        if constexpr (kIsFlatten<F>)
            return RecordCodec<typename F::Member>::kHoldsSecret;
        else
            return codec_holds_secret<typename F::Coder>();
    }
    static constexpr bool kHoldsSecret = []<std::size_t... I>(std::index_sequence<I...>) {
        return (field_holds_secret<I>() || ...);
    }
    (std::make_index_sequence<kCount>{});

    static constexpr bool has_flattened() {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return (kIsFlatten<FieldAt<I>> || ...);
        }
        (std::make_index_sequence<kCount>{});
    }
    static constexpr bool kHasFlattened = has_flattened();

    template <std::size_t I>
    static Status read_text_member(TextReader& r, T& out) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        return FieldAt<I>::Coder::read(r, out.*(field.member));
    }
    template <std::size_t I, GenericValue V>
    static Status read_value_member(const V& v, T& out) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        return FieldAt<I>::Coder::read(v, out.*(field.member));
    }
    template <std::size_t I, std::size_t J>
    static Status read_text_flat(TextReader& r, T& out) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        using Sub = RecordCodec<typename FieldAt<I>::Member>;
        return Sub::kLeaves[J].text(r, out.*(field.member));
    }
    template <std::size_t I, std::size_t J, GenericValue V>
    static Status read_value_flat(const V& v, T& out) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        using Sub = RecordCodec<typename FieldAt<I>::Member>;
        return Sub::template kValueReaders<V>[J](v, out.*(field.member));
    }

    template <std::size_t I>
    static constexpr auto leaves_of() {
        using F = FieldAt<I>;
        if constexpr (kIsFlatten<F>) {
            using S = typename F::Member;
            static_assert(JsonRecord<S>, "a flattened member must be a record with a field table");
            using Sub = RecordCodec<S>;
            return []<std::size_t... J>(std::index_sequence<J...>) {
                return std::array<Leaf, sizeof...(J)>{
                    Leaf{Sub::kLeaves[J].key, Sub::kLeaves[J].required, &read_text_flat<I, J>}...};
            }
            (std::make_index_sequence<Sub::kLeafCount>{});
        } else {
            constexpr const auto& field = std::get<I>(kSpec.fields);
            return std::array<Leaf, 1>{
                Leaf{field.key, field.presence == Presence::Required, &read_text_member<I>}};
        }
    }

    template <std::size_t I, GenericValue V>
    static constexpr auto value_readers_of() {
        using F = FieldAt<I>;
        if constexpr (kIsFlatten<F>) {
            using Sub = RecordCodec<typename F::Member>;
            return []<std::size_t... J>(std::index_sequence<J...>) {
                return std::array<ValueReadFn<V>, sizeof...(J)>{&read_value_flat<I, J, V>...};
            }
            (std::make_index_sequence<Sub::kLeafCount>{});
        } else {
            return std::array<ValueReadFn<V>, 1>{&read_value_member<I, V>};
        }
    }

    template <class E, std::size_t A, std::size_t B>
    static constexpr std::array<E, A + B> join(const std::array<E, A>& a,
                                               const std::array<E, B>& b) {
        std::array<E, A + B> out{};
        for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
        for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
        return out;
    }

    template <std::size_t I = 0>
    static constexpr auto make_leaves() {
        if constexpr (I + 1 == kCount)
            return leaves_of<I>();
        else
            return join(leaves_of<I>(), make_leaves<I + 1>());
    }
    template <GenericValue V, std::size_t I = 0>
    static constexpr auto make_value_readers() {
        if constexpr (I + 1 == kCount)
            return value_readers_of<I, V>();
        else
            return join(value_readers_of<I, V>(), make_value_readers<V, I + 1>());
    }
    static_assert(kCount > 0, "a record has at least one member");
    static constexpr auto kLeaves = make_leaves();
    // The readers from a generic value, in the order of kLeaves.
    template <GenericValue V>
    static constexpr auto kValueReaders = make_value_readers<V>();
    static constexpr std::size_t kLeafCount = kLeaves.size();
    static_assert(kLeafCount <= 64, "a record reads at most 64 keys");

    static constexpr bool keys_unique() {
        for (std::size_t i = 0; i < kLeafCount; ++i) {
            for (std::size_t j = i + 1; j < kLeafCount; ++j) {
                if (kLeaves[i].key == kLeaves[j].key) return false;
            }
        }
        return true;
    }
    static_assert(keys_unique(), "a key is declared twice (flattened members included)");

    // The positional form must hold every member up to the last required one.
    static constexpr std::size_t min_positional() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kLeafCount; ++i) {
            if (kLeaves[i].required) n = i + 1;
        }
        return n;
    }
    static constexpr std::size_t kMinPositional = min_positional();

    static constexpr auto kKeys = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{kLeaves[I].key...};
    }
    (std::make_index_sequence<kLeafCount>{});

    static int find(std::string_view key) {
        for (std::size_t i = 0; i < kLeafCount; ++i) {
            if (kLeaves[i].key == key) return static_cast<int>(i);
        }
        return -1;
    }

    static std::string expected_type() { return "struct " + std::string(kSpec.name); }

    static const std::string_view* first_missing(Seen seen) {
        for (std::size_t i = 0; i < kLeafCount; ++i) {
            if (kLeaves[i].required && (seen & (Seen{1} << i)) == 0) return &kLeaves[i].key;
        }
        return nullptr;
    }

    static Status read(TextReader& r, T& out) {
        auto kind = r.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == Kind::Object) return read_object(r, out);
        if (*kind == Kind::Array && !kHasFlattened) return read_positional(r, out);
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
                if constexpr (kSpec.deny_unknown)
                    return std::unexpected(r.error(unknown_field_message(key, kKeys)));
                if (auto skipped = r.skip_value(); !skipped) return skipped;
                continue;
            }
            const Seen bit = Seen{1} << index;
            if (seen & bit) return std::unexpected(r.error(duplicate_field_message(key)));
            seen |= bit;
            if (auto read = kLeaves[static_cast<std::size_t>(index)].text(r, out); !read)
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
            auto read = count < kLeafCount ? kLeaves[count].text(r, out) : r.skip_value();
            if (!read) return read;
            ++count;
        }
        if (count < kMinPositional || count > kLeafCount) {
            return std::unexpected(r.error(record_length_message(count, kSpec.name, kLeafCount)));
        }
        return {};
    }

    template <GenericValue V>
    static Status read(const V& v, T& out) {
        if (v.is_object()) {
            Seen seen = 0;
            for (auto it = v.begin(); it != v.end(); ++it) {
                const int index = find(it.key());
                if (index < 0) {
                    if constexpr (kSpec.deny_unknown)
                        return std::unexpected(Error{unknown_field_message(it.key(), kKeys)});
                    continue;
                }
                seen |= Seen{1} << index;
                if (auto read = kValueReaders<V>[static_cast<std::size_t>(index)](it.value(), out);
                    !read)
                    return read;
            }
            if (const auto* missing = first_missing(seen))
                return std::unexpected(Error{missing_field_message(*missing)});
            return {};
        }
        if (v.is_array() && !kHasFlattened) {
            // Elements first, then the length, in the order the text reader meets them.
            const std::size_t count = v.size();
            for (std::size_t i = 0; i < count && i < kLeafCount; ++i) {
                if (auto read = kValueReaders<V>[i](v[i], out); !read) return read;
            }
            if (count < kMinPositional || count > kLeafCount) {
                return std::unexpected(Error{record_length_message(count, kSpec.name, kLeafCount)});
            }
            return {};
        }
        return std::unexpected(value_type_error(v, expected_type()));
    }

    // The members without the braces, so that a parent can flatten them.
    static void write_members(Writer& w, const T& value) {
        [&]<std::size_t... I>(std::index_sequence<I...>) { (write_member<I>(w, value), ...); }
        (std::make_index_sequence<kCount>{});
    }
    template <std::size_t I>
    static void write_member(Writer& w, const T& value) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        using F = FieldAt<I>;
        if constexpr (kIsFlatten<F>) {
            RecordCodec<typename F::Member>::write_members(w, value.*(field.member));
        } else {
            if constexpr (field.presence == Presence::Omitted) {
                if (!(value.*(field.member)).has_value()) return;
            }
            static_assert(Writer::needs_no_escape(field.key), "a record key is written as it is");
            w.plain_key(field.key);
            F::Coder::write(w, value.*(field.member));
        }
    }
    static void write(Writer& w, const T& value) {
        w.begin_object();
        write_members(w, value);
        w.end_object();
    }

    template <GenericValue V>
    static void convert_members(V& out, const T& value) {
        [&]<std::size_t... I>(std::index_sequence<I...>) { (convert_member<I>(out, value), ...); }
        (std::make_index_sequence<kCount>{});
    }
    template <std::size_t I, GenericValue V>
    static void convert_member(V& out, const T& value) {
        constexpr const auto& field = std::get<I>(kSpec.fields);
        using F = FieldAt<I>;
        if constexpr (kIsFlatten<F>) {
            RecordCodec<typename F::Member>::convert_members(out, value.*(field.member));
        } else {
            if constexpr (field.presence == Presence::Omitted) {
                if (!(value.*(field.member)).has_value()) return;
            }
            out[typename V::string_t(field.key)] =
                F::Coder::template to_value<V>(value.*(field.member));
        }
    }
    template <GenericValue V>
    requires(std::same_as<V, SecretValue> || !kHoldsSecret) static V to_value(const T& value) {
        V out = V::object();
        convert_members(out, value);
        return out;
    }
};

template <JsonRecord T>
struct Codec<T> : RecordCodec<T> {};

// The text functions of a declared codec (declare.hpp), compiled where the record's
// field table is visible, by CORVANE_JSON_DEFINE_CODEC. Its generic-value functions are
// compiled there too when that file includes value_codec.hpp.
template <class T, bool Secret>
Status DeclaredCodec<T, Secret>::read(TextReader& r, T& out) {
    return RecordCodec<T>::read(r, out);
}
template <class T, bool Secret>
void DeclaredCodec<T, Secret>::write(Writer& w, const T& value) {
    static_assert(RecordCodec<T>::kHoldsSecret == Secret,
                  "declare the codec with CORVANE_JSON_DECLARE_SECRET_CODEC exactly when the "
                  "record holds a secret");
    RecordCodec<T>::write(w, value);
}

}  // namespace corvane::common::json
