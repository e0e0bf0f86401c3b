// Reading a 1PUX archive: every limit is checked before anything is decompressed
// or parsed, and only "export.attributes" and "export.data" are ever read, each
// into a buffer bounded by its limit, whatever sizes the archive declares.
#include "core/import/onepassword_pux.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "common/json/json.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::import::onepassword_pux {
namespace {

using common::SecretString;

constexpr std::string_view kExportData = "export.data";
constexpr std::string_view kExportAttributes = "export.attributes";
constexpr std::string_view kFilesPrefix = "files/";

// Ends the archive with zip_discard, which writes nothing back and also frees the source that the
// archive took over when it was opened.
struct ArchiveCloser {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const noexcept {
        (void)zip_fclose(entry);  // read-only: closing reports nothing we act on
    }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Builds a little-endian number by starting at its last byte and shifting left, so the bytes 50 4b
// 05 06 give 0x06054b50. The caller must make sure that `at + width` lies within `bytes`, and a
// width above 8 would push bytes out of the result.
std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i) value = value << 8 | bytes[at + i - 1];
    return value;
}

// The largest entry count that any end-of-central-directory record in the tail
// declares (its ZIP64 record included). The ZIP reader sets up every entry the
// record declares when it opens the archive, so a hostile count is refused
// before that, not after.
std::uint64_t declared_entry_count(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kEndRecord = 22;
    constexpr std::size_t kMaxComment = 65'535;
    constexpr std::size_t kLocator = 20;
    constexpr std::size_t kZip64EndRecord = 56;
    std::uint64_t largest = 0;
    if (bytes.size() < kEndRecord) return 0;
    // The record is at least 22 bytes long and may be followed by a comment of up to 65,535 bytes,
    // so its start lies between `first` and `last`. A buffer of 100 bytes gives last = 78 and
    // first = 0.
    const std::size_t last = bytes.size() - kEndRecord;
    const std::size_t first = last > kMaxComment ? last - kMaxComment : 0;
    // Runs from `last` down to and including `first`. The test sees the value before the
    // decrement, so the body does not run with a wrapped index when `first` is 0.
    for (std::size_t at = last + 1; at-- > first;) {
        if (read_le(bytes, at, 4) != 0x06054b50) continue;
        largest = std::max(largest, read_le(bytes, at + 10, 2));
        // The 16-bit count ends at 65,535, which is below kMaxEntries, so only the 64-bit count of
        // a ZIP64 record can pass the limit. That record is found through the 20-byte locator
        // directly before this one.
        if (at < kLocator || read_le(bytes, at - kLocator, 4) != 0x07064b50) continue;
        const std::uint64_t record = read_le(bytes, at - kLocator + 8, 8);
        // `record` comes from the file and can be any 64-bit number. Subtracting from the buffer
        // size instead of adding to `record` avoids a wrap, and the size test before it keeps the
        // subtraction from going below zero.
        if (bytes.size() < kZip64EndRecord || record > bytes.size() - kZip64EndRecord ||
            read_le(bytes, record, 4) != 0x06064b50)
            continue;
        largest = std::max(largest, read_le(bytes, record + 32, 8));
    }
    return largest;
}

// A name that would leave the folder it were extracted to. Nothing is
// extracted here, but no export writes such a name: the archive was made to
// attack some reader.
bool is_unsafe_name(std::string_view name) {
    if (name.starts_with('/') || name.starts_with('\\')) return true;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return true;
    // Splits at both kinds of slash and compares whole components, so "files/..\x" is refused for
    // its middle part while "a..b" passes. An end at the name's size moves `start` past it, which
    // ends the loop.
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string reader_error(zip_t* archive) { return zip_strerror(archive); }

// The whole decompressed stream of an open entry, never more than limit + 1
// bytes of it, so an entry that understates its size is still cut off. A
// stream that expands far beyond its compressed size is refused as a ZIP bomb
// once past the floor.
std::expected<SecretString, std::string> read_bounded(zip_file_t* entry, std::uint64_t limit,
                                                      std::string_view name,
                                                      const zip_stat_t& stat) {
    // An entry without a recorded compressed size counts as 0 bytes, so it is refused as soon as
    // it passes the floor.
    const std::uint64_t compressed =
        (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : std::uint64_t{0};
    const auto bomb = [&](std::uint64_t expanded) {
        // With 9,999 compressed bytes, 4,999,999 expanded bytes pass and 5,000,000 are refused,
        // since 5,000,000 / 500 = 10,000. Dividing the expanded size avoids a product that could
        // overflow.
        return expanded > kRatioCheckFloor && expanded / kMaxExpansionRatio >= compressed + 1;
    };
    const auto bomb_text = [&] {
        return "1PUX " + std::string(name) + " expands to more than " +
               std::to_string(kMaxExpansionRatio) + " times its compressed size";
    };
    // A declared size that already gives the bomb away saves the decompression. The same test runs
    // in the loop on the bytes that really arrive, as the declaration may be false.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && bomb(stat.size)) return fail(bomb_text());

    constexpr std::uint64_t kChunk = 65'536;
    SecretString out;
    auto& buffer = out.storage();
    const std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    // The declared size is only a hint for the reservation. It is capped at the limit, so a false
    // one cannot make the reader reserve more than `limit` + 1 bytes here.
    buffer.reserve(static_cast<std::size_t>(std::min(declared, limit) + 1));
    std::uint64_t total = 0;
    for (;;) {
        // `total` is at most `limit` here, so at least one byte is asked for. Once exactly `limit`
        // bytes are in, the request is for one more: getting none accepts the entry, getting one
        // refuses it.
        const std::uint64_t want = std::min(kChunk, limit + 1 - total);
        buffer.resize(static_cast<std::size_t>(total + want));
        const zip_int64_t got = zip_fread(entry, buffer.data() + total, want);
        if (got < 0) {
            return fail("Cannot read 1PUX " + std::string(name) + ": " + zip_file_strerror(entry));
        }
        total += static_cast<std::uint64_t>(got);
        buffer.resize(static_cast<std::size_t>(total));
        if (total > limit) return fail("1PUX " + std::string(name) + " exceeds its size limit");
        if (bomb(total)) return fail(bomb_text());
        if (got == 0) break;
    }
    return out;
}

struct OpenedEntry {
    Entry entry;
    zip_stat_t stat;
};

// The entry of that exact name, opened for reading, with its declared sizes.
std::expected<OpenedEntry, std::string> open_entry(zip_t* archive, std::string_view name) {
    const std::string c_name(name);
    const zip_int64_t index = zip_name_locate(archive, c_name.c_str(), 0);
    if (index < 0) return fail(reader_error(archive));
    OpenedEntry opened{};
    zip_stat_init(&opened.stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &opened.stat) != 0)
        return fail(reader_error(archive));
    opened.entry.reset(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!opened.entry) return fail(reader_error(archive));
    return opened;
}

// False when the entry states no size; the limit then rests on read_bounded, which counts the
// bytes as they arrive.
bool declared_over(const zip_stat_t& stat, std::uint64_t limit) {
    return (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > limit;
}

// Trimming serves only the blank test: a usable name keeps its outer white space, and a missing or
// blank one gives `fallback`.
std::string name_or(const std::optional<SecretString>& name, std::string fallback) {
    return name && !vault::trim_white_space(name->view()).empty() ? std::string(name->view())
                                                                  : std::move(fallback);
}

// Everything gathered so far is dropped: an import of part of the archive would
// look complete.
ImportResult too_many_items() {
    ImportResult result;
    result.errors.push_back("1PUX contains more than " + std::to_string(kMaxImportItems) +
                            " items");
    return result;
}

// Past one folder more than an import may bring, further folders and the warnings
// that come with them are only counted as that one: the import commands refuse the
// result, and a hostile archive of empty accounts or vaults cannot make the walk
// build millions of them. The items are still walked, so that an archive over both
// limits is refused for its items.
bool over_folder_limit(const ImportResult& result) {
    // With exactly kMaxImportCollections folders this is still false, so one more is added. At
    // 200,001 it turns true and stays so, as the walk only appends folders.
    return result.folders.size() > kMaxImportCollections;
}

void add_folder(ImportResult& result, storage::FolderRecord folder) {
    if (!over_folder_limit(result)) result.folders.push_back(std::move(folder));
}

void add_structure_warning(ImportResult& result, std::string warning) {
    if (!over_folder_limit(result)) result.warnings.push_back(std::move(warning));
}

}  // namespace

// Walks accounts, vaults and items in archive order over the tree that read_export_data returns. A
// record that cannot be used leaves an error text and the walk goes on, until add_record_error
// returns false; the import then ends with what it has gathered. Too many items instead replaces
// the whole result.
ImportResult import_1password_pux(std::span<const std::uint8_t> archive,
                                  const common::Clock& clock) {
    ImportResult result;
    auto data = read_export_data(archive);
    if (!data) {
        result.errors.push_back(std::move(data.error()));
        return result;
    }
    // Set before the walk, so that the early returns that give back `result` carry the count too.
    result.attachments_omitted = data->binary_files;

    std::size_t n = 0;
    // `at` can rely on the member, because read_export_data refuses a root without an accounts
    // array.
    for (const Json& account : data->root.at("accounts")) {
        const std::string account_number = std::to_string(++n);
        if (!account.is_object()) {
            if (!add_record_error(result, "Account " + account_number + " is not an object"))
                return result;
            continue;
        }
        const Json* attributes = member(&account, "attrs");
        const std::string account_name =
            name_or(first_scalar(attributes, {"accountName", "name", "email"}),
                    "1Password Account " + account_number);
        const std::string account_index = std::to_string(n - 1);
        const std::array<std::string_view, 2> account_parts = {account_name, account_index};
        // The name and position count only when the account has no id of its own. In that case
        // renaming or reordering accounts changes the identifier, and with it the ids made from
        // it.
        const SecretString account_identifier =
            source_identifier("account", first_scalar(attributes, {"uuid", "id"}), account_parts);
        const common::Uuid account_id = stable_source_uuid("account", account_identifier.view());
        // The account's folder comes before its vaults' folders, which name it as parent, and is
        // kept even when the account turns out to have no vaults array.
        add_folder(result, {.id = account_id,
                            .name = account_name,
                            .parent_id = std::nullopt,
                            .created_at = clock.now()});

        const Json* vaults = member(&account, "vaults");
        if (vaults == nullptr || !vaults->is_array()) {
            add_structure_warning(result,
                                  "Account " + account_number + " does not contain a vaults array");
            continue;
        }
        std::size_t m = 0;
        for (const Json& vault : *vaults) {
            const std::string vault_number = std::to_string(++m);
            if (result.items.size() >= kMaxImportItems) return too_many_items();
            const std::string where = vault_number + " in account " + account_number;
            if (!vault.is_object()) {
                if (!add_record_error(result, "Vault " + where + " is not an object"))
                    return result;
                continue;
            }
            const Json* vault_attributes = member(&vault, "attrs");
            const std::string vault_name =
                name_or(scalar_string(member(vault_attributes, "name")), "Vault " + vault_number);
            const std::string vault_index = std::to_string(m - 1);
            // The account identifier is among the parts so that vaults with no id of their own,
            // but the same name and position in two accounts, get different identifiers.
            const std::array<std::string_view, 3> vault_parts = {account_identifier.view(),
                                                                 vault_name, vault_index};
            const SecretString vault_identifier = source_identifier(
                "vault", first_scalar(vault_attributes, {"uuid", "id"}), vault_parts);
            const common::Uuid vault_id = stable_source_uuid("vault", vault_identifier.view());
            add_folder(result, {.id = vault_id,
                                .name = vault_name,
                                .parent_id = account_id,
                                .created_at = clock.now()});

            const Json* items = member(&vault, "items");
            if (items == nullptr || !items->is_array()) {
                add_structure_warning(result,
                                      "Vault " + where + " does not contain an items array");
                continue;
            }
            std::size_t k = 0;
            for (const Json& item : *items) {
                ++k;
                if (result.items.size() >= kMaxImportItems) return too_many_items();
                auto converted =
                    convert_item(item, vault_id, vault_identifier.view(), k - 1, clock.now());
                // The conversion has three outcomes: an error text, success without an item for
                // one in the trash, and success with an item. The double dereference below opens
                // the expected first and the optional second.
                if (!converted) {
                    if (!add_record_error(result, "Account " + account_number + ", vault " +
                                                      vault_number + ", item " + std::to_string(k) +
                                                      ": " + converted.error()))
                        return result;
                } else if (!converted->has_value()) {
                    ++result.skipped;
                } else {
                    result.items.push_back(std::move(**converted));
                }
            }
        }
    }
    if (result.attachments_omitted > 0) {
        result.warnings.push_back(
            "The 1PUX archive contains " + std::to_string(result.attachments_omitted) +
            " binary file(s) (documents, attachments, or custom icons). Item metadata was "
            "imported, but binary file content was not imported.");
    }
    return result;
}

// Goes from cheap checks to costly ones: first the size and the entry count from the raw bytes,
// then the names from the opened directory, and last the two entries that are decompressed and
// parsed.
std::expected<ExportData, std::string> read_export_data(std::span<const std::uint8_t> archive) {
    if (archive.empty()) return fail("1PUX file is empty");
    if (archive.size() > kMaxArchiveBytes)
        return fail("1PUX file exceeds the " + std::to_string(kMaxArchiveBytes >> 20) +
                    " MiB limit");
    const std::string too_many_entries =
        "1PUX archive contains more than " + std::to_string(kMaxEntries) + " entries";
    if (declared_entry_count(archive) > kMaxEntries) return fail(too_many_entries);

    zip_error_t error;
    zip_error_init(&error);
    // The source reads the caller's bytes in place; it never frees them.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (source == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail("Invalid 1PUX ZIP archive: " + text);
    }
    Archive zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open the archive owns it, and freeing it separately would free it twice.
    if (!zip) {
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail("Invalid 1PUX ZIP archive: " + text);
    }
    zip_error_fini(&error);

    const auto entries = static_cast<std::uint64_t>(zip_get_num_entries(zip.get(), 0));
    // The reader's name table keeps the first entry of each name, so a later
    // entry that finds another index under its own name repeats it.
    for (std::uint64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(zip.get(), i, 0);
        if (name != nullptr && zip_name_locate(zip.get(), name, 0) != static_cast<zip_int64_t>(i))
            return fail(
                "1PUX archive must contain exactly one export.data and no duplicate entry "
                "names");
    }
    if (entries > kMaxEntries) return fail(too_many_entries);

    std::uint64_t export_data_entries = 0;
    std::uint64_t binary_files = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip.get(), i, 0, &stat) != 0)
            return fail("Cannot inspect 1PUX archive: " + reader_error(zip.get()));
        const char* decoded = zip_get_name(zip.get(), i, 0);
        // The decoded name may differ from the stored bytes when libzip converts the encoding, so
        // both forms go through the path check.
        const char* stored = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
        if (decoded == nullptr || stored == nullptr)
            return fail("Invalid 1PUX entry name: " + reader_error(zip.get()));
        const std::string_view name = decoded;
        const std::string_view raw = stored;
        if (is_unsafe_name(name) || is_unsafe_name(raw)) {
            return fail("Invalid 1PUX entry name: entry " + std::to_string(i + 1) +
                        " is an absolute path or has a \"..\" component");
        }
        if (name == kExportData) ++export_data_entries;
        // Names ending in a slash stand for folders and hold no content, so "files/" itself is not
        // counted while "files/a.png" is.
        if (name.starts_with(kFilesPrefix) && !raw.ends_with('/') && !raw.ends_with('\\'))
            ++binary_files;
    }
    // The loop over duplicate names has already refused a repeated export.data, so what this
    // chiefly catches is an archive that has none.
    if (export_data_entries != 1) {
        return fail("1PUX archive must contain exactly one export.data entry (found " +
                    std::to_string(export_data_entries) + ")");
    }

    // Optional; when present it must at least be JSON, though nothing in it is used.
    if (auto attributes = open_entry(zip.get(), kExportAttributes)) {
        if (declared_over(attributes->stat, kMaxExportAttributesBytes))
            return fail("1PUX export.attributes exceeds the 1 MiB limit");
        auto text = read_bounded(attributes->entry.get(), kMaxExportAttributesBytes,
                                 kExportAttributes, attributes->stat);
        if (!text) return fail(std::move(text.error()));
        if (auto parsed = common::json::parse_secret(text->view()); !parsed)
            return fail("Invalid 1PUX export.attributes JSON: " + parsed.error().to_string());
    }

    auto data = open_entry(zip.get(), kExportData);
    if (!data) return fail("Cannot read 1PUX export.data: " + data.error());
    if (declared_over(data->stat, kMaxExportDataBytes)) {
        return fail("1PUX export.data exceeds the " + std::to_string(kMaxExportDataBytes >> 20) +
                    " MiB limit");
    }
    auto text = read_bounded(data->entry.get(), kMaxExportDataBytes, kExportData, data->stat);
    if (!text) return fail(std::move(text.error()));
    data->entry.reset();
    auto root = common::json::parse_secret(text->view());
    // The raw text holds the same passwords as the tree, so it is emptied once parsed, before the
    // returns below.
    text->clear();
    if (!root) return fail("Invalid 1PUX export.data JSON: " + root.error().to_string());
    const Json* accounts = member(&*root, "accounts");
    if (accounts == nullptr || !accounts->is_array())
        return fail("1PUX export.data does not contain an accounts array");
    return ExportData{.root = std::move(*root), .binary_files = binary_files};
}

}  // namespace corvane::core::import::onepassword_pux
