// The manifest's three members that say how urgent an update is: read apart from the
// request, which needs the application, so that the reader can be fuzzed on its own.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "common/json/reader.hpp"
#include "desktop/services/update_manifest.hpp"

namespace corvane::desktop {

namespace json = common::json;

namespace {

// A text member, or none when it is null.
std::expected<std::optional<std::string>, std::string> read_text(json::TextReader& reader,
                                                                 std::string_view key) {
    // The kind is looked at before anything is consumed, so a wrong type can be reported by the
    // member's name. A null is consumed and gives none, which makes it the same as a missing
    // member to the caller.
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error().to_string());
    if (*kind == json::Kind::Null) {
        if (auto read = reader.read_null(); !read) return std::unexpected(read.error().to_string());
        return std::nullopt;
    }
    if (*kind != json::Kind::String)
        return std::unexpected("member \"" + std::string(key) + "\" is not a string");
    std::string text;
    if (auto read = reader.read_string(text); !read)
        return std::unexpected(read.error().to_string());
    return text;
}

}  // namespace

// Works on whole characters: a lead byte is grouped with up to three continuation bytes, so the
// cut cannot fall inside one. Malformed UTF-8 is not repaired; a stray continuation byte counts as
// one character and is kept.
std::string plain_reason(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxCriticalReasonBytes));
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (c >= 0xC0) {
            while (i + length < text.size() &&
                   (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80 && length < 4)
                ++length;
        }
        // C1 controls are two bytes in UTF-8, C2 80 to C2 9F: C2 85 is dropped, while C2 A0, the
        // no-break space, stays. The length test comes before the second byte is read.
        const bool control =
            c < 0x20 || c == 0x7F ||
            (c == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
        if (!control) {
            // Stops at the first character that does not fit, rather than filling up with shorter
            // ones after it: with 299 bytes held, a two-byte character ends the text at 299.
            // Dropped controls do not count towards the limit.
            if (out.size() + length > kMaxCriticalReasonBytes) break;
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::expected<std::optional<UpdateMetadata>, std::string> read_update_manifest(
    std::string_view body) {
    // The request stops reading at the limit; a body handed over by any other way is held
    // to it here.
    if (body.size() > kMaxManifestBytes)
        return std::unexpected("the manifest is larger than " + std::to_string(kMaxManifestBytes) +
                               " bytes");
    json::TextReader reader(body);
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error().to_string());
    if (*kind != json::Kind::Object) return std::unexpected("the manifest is not an object");
    if (auto begun = reader.begin_object(); !begun)
        return std::unexpected(begun.error().to_string());

    // These stay empty for a missing member and for a null alike, so the rules after the loop
    // treat both the same.
    std::optional<std::string> priority_text;
    std::optional<std::string> reason;
    std::optional<std::string> local_access;
    // Two readers of one manifest must never see two different updates: a member named
    // twice, read here or by the updater, makes the whole manifest unreadable.
    std::set<std::string, std::less<>> seen;
    std::string scratch;
    for (bool first = true;; first = false) {
        std::string_view name;
        auto more = reader.next_member(first, name, scratch);
        if (!more) return std::unexpected(more.error().to_string());
        if (!*more) break;
        if (!seen.emplace(name).second)
            return std::unexpected("member \"" + std::string(name) + "\" occurs twice");
        std::optional<std::string>* target = nullptr;
        if (name == "update_priority")
            target = &priority_text;
        else if (name == "critical_reason")
            target = &reason;
        else if (name == "critical_local_access")
            target = &local_access;
        // Other members may have any type and do not refuse the manifest, but their value has to
        // be consumed before the next name can be read.
        if (target == nullptr) {
            if (auto skipped = reader.skip_value(); !skipped)
                return std::unexpected(skipped.error().to_string());
            continue;
        }
        const std::string key(name);
        auto text = read_text(reader, key);
        if (!text) return std::unexpected(std::move(text.error()));
        *target = std::move(*text);
    }
    // A failure here refuses the manifest although its members have been read; no result has been
    // built yet.
    if (auto finished = reader.finish(); !finished)
        return std::unexpected(finished.error().to_string());

    UpdateMetadata metadata;
    if (priority_text) {
        bool known = false;
        for (std::size_t i = 0; i < kUpdatePriorityNames.size(); ++i) {
            if (*priority_text == kUpdatePriorityNames[i]) {
                // The index in kUpdatePriorityNames is the enumerator's value: "critical" at index
                // 2 becomes UpdatePriority::Critical. The array and the enum must keep the same
                // order.
                metadata.priority = static_cast<UpdatePriority>(i);
                known = true;
            }
        }
        if (!known) return std::unexpected("unknown update_priority \"" + *priority_text + "\"");
    }
    // A missing priority counts as optional. Local access alone does not make a result: with
    // "blocked" but neither priority nor reason, the answer is still none. A reason that is
    // present but empty does count.
    if (metadata.priority == UpdatePriority::Optional && !reason) return std::nullopt;
    if (reason) metadata.critical_reason = plain_reason(*reason);
    // An unknown access value is dropped without an error, whereas an unknown priority refuses the
    // whole manifest.
    if (local_access && (*local_access == "blocked" || *local_access == "read_only"))
        metadata.critical_local_access = std::move(local_access);
    return metadata;
}

}  // namespace corvane::desktop
