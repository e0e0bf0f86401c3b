#include "desktop/commands/attachments.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/utf8.hpp"
#include "core/rest/attachments.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed_blob.hpp"
#include "desktop/commands/data.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "sync_protocol/attachment_messages.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// GCC 12 destroys a temporary of a co_await expression twice, so every call handed to
// the blocking pool captures by reference only; what it needs lives in the frame.

namespace corvane::desktop::commands {

namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

constexpr std::size_t kPlainChunk = sp::kAttachmentPlainChunkBytes;
constexpr std::size_t kSealedChunk = sp::kMaxAttachmentChunkBytes;
// The raw upload's pieces: 1 MiB unless asked, never below 64 KiB.
constexpr std::uint64_t kRawChunkDefault = 1'048'576;
constexpr std::uint64_t kRawChunkMinimum = 65'536;

constexpr std::string_view kNotConfigured = "Cloud sync not configured";
constexpr std::string_view kNeedsV1Keys = "Attachments require cloud sync + v1 key hierarchy";
constexpr std::string_view kSessionChanged = "Attachment download session changed";
constexpr std::string_view kTaskFailed = "background task failed";

// The server URL and access token one command uses from its start to its end.
struct CloudCopy {
    std::string server_url;
    common::SecretString token;
};

AppResult<CloudCopy> cloud_copy(AppState& state) {
    auto config = state.sync_manager()->get_config();
    if (!config) return std::unexpected(AppError::internal(std::string(kNotConfigured)));
    return CloudCopy{.server_url = std::move(config->server_url),
                     .token = std::move(config->access_token)};
}

AppResult<common::Uuid> parse_id(std::string_view text) {
    auto id = common::Uuid::parse(text);
    if (!id) return std::unexpected(AppError::from_uuid(id.error()));
    return *id;
}

// The service's records of one item's attachments (of all of them for an absent or
// empty id), the id checked first.
boost::asio::awaitable<AppResult<std::vector<sync_protocol::AttachmentInfo>>> list_records(
    AppState& state, const CloudCopy& cloud, const std::optional<std::string>& item_id) {
    std::optional<common::Uuid> filter;
    if (item_id && !item_id->empty()) {
        auto id = parse_id(*item_id);
        if (!id) co_return std::unexpected(std::move(id.error()));
        filter = *id;
    }
    const auto& client = *state.http_client();
    auto records = co_await on_blocking_pool([&] {
        return rest::list_attachments(client, cloud.server_url, cloud.token.view(), filter);
    });
    if (!records) co_return std::unexpected(AppError::from(std::move(records.error())));
    co_return std::move(*records);
}

// The first steps of every raw command about one attachment: the configuration
// copy, then its id.
struct Target {
    CloudCopy cloud;
    common::Uuid id;
};

AppResult<Target> target_of(AppState& state, std::string_view attachment_id) {
    auto cloud = cloud_copy(state);
    if (!cloud) return std::unexpected(std::move(cloud.error()));
    auto id = parse_id(attachment_id);
    if (!id) return std::unexpected(std::move(id.error()));
    return Target{.cloud = std::move(*cloud), .id = *id};
}

// The path as a quoted text: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string quoted_path(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Why strict base64 refused `text`, for the messages that name the fault.
std::string base64_fault(std::string_view text) {
    const auto symbol = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    std::size_t end = text.size();
    while (end > 0 && text.size() - end < 2 && text[end - 1] == '=') --end;
    for (std::size_t i = 0; i < end; ++i) {
        if (!symbol(text[i])) {
            char message[64];
            std::snprintf(message, sizeof message, "Invalid symbol %u, offset %zu.",
                          static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
            return message;
        }
    }
    if (text.size() % 4 != 0) return "Invalid input length.";
    if (end % 4 == 1) return "Invalid padding.";
    return "Invalid last symbol.";
}

AppResult<std::vector<std::uint8_t>> decode_b64(std::string_view text, std::string_view label) {
    auto bytes = common::base64_decode(text);
    if (!bytes)
        return std::unexpected(
            AppError::invalid_input(std::string(label) + ": " + base64_fault(text)));
    return std::move(*bytes);
}

// The whole file, or the errno of the failing call.
std::expected<common::SecretBytes, int> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    common::SecretBytes out;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return std::unexpected(code);
        }
        if (got == 0) break;
        out.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return out;
}

// The last normal component of `path`; none when it ends in ".." or is a root.
std::optional<std::string> file_name_of(std::string_view path) {
    std::optional<std::string> last;
    for (const auto& part : std::filesystem::path(path)) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    if (!last || *last == ".." || *last == "/") return std::nullopt;
    return last;
}

AttachmentStatusDto to_dto(const sp::AttachmentStatus& status) {
    return AttachmentStatusDto{.id = status.id.to_string(),
                               .status = status.status,
                               .uploaded_chunks = status.uploaded_chunks,
                               .chunk_count = status.chunk_count};
}

std::string time_text(const common::Timestamp& at) { return common::format_rfc3339_offset(at); }

// Session generation and configuration version at the start of an open: both
// the same, with the vault still unlocked, is the same download.
struct DownloadBinding {
    std::uint64_t generation = 0;
    std::uint64_t config_version = 0;

    bool holds(AppState& state) const {
        const auto snapshot = state.session()->session_snapshot();
        return snapshot.unlocked && snapshot.generation == generation &&
               state.sync_manager()->configuration_version() == config_version;
    }
    AppResult<void> check(AppState& state) const {
        if (!holds(state))
            return std::unexpected(AppError::session_locked(std::string(kSessionChanged)));
        return {};
    }
};

// The sealed attachment key opened under the vault key, if it is one.
std::optional<crypto::Key32> open_attachment_key(const crypto::VaultKey& vault_key,
                                                 std::span<const std::uint8_t> sealed,
                                                 const common::Uuid& id, bool log_failure) {
    auto opened = crypto::aead::decrypt(vault_key, sealed);
    if (!opened) {
        if (log_failure)
            common::log_warn("decrypt attachment_key for " + id.to_string() +
                             " failed: " + opened.error().message());
        return std::nullopt;
    }
    if (opened->size() != crypto::Key32::size()) return std::nullopt;
    return crypto::Key32(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

// Writes the decrypted attachment only while the session it was opened in still
// holds, under the session's database lock.
AppResult<std::uint64_t> persist_download(AppState& state, std::uint64_t generation,
                                          std::string_view output_path,
                                          std::span<const std::uint8_t> plaintext) {
    auto written = state.session()->with_db_in_session(
        generation, [&](storage::Database&) -> core::CoreResult<AppResult<std::uint64_t>> {
            return write_private_file(output_path, plaintext);
        });
    if (!written) return std::unexpected(AppError::from(std::move(written.error())));
    if (!*written) return std::unexpected(AppError::internal(written->error().message()));
    return **written;
}

}  // namespace

AppResult<crypto::VaultKey> require_vault_key(AppState& state) {
    auto material = state.session()->get_v1_keys();
    if (!material) return std::unexpected(AppError::invalid_input(std::string(kNeedsV1Keys)));
    return material->vault_key;  // the rest of the copy is wiped with it
}

AppResult<void> validate_download_shape(std::int64_t size_bytes, std::int32_t chunk_count) {
    const auto size = static_cast<std::uint64_t>(size_bytes);
    const auto count = static_cast<std::uint32_t>(chunk_count);
    if (size > static_cast<std::uint64_t>(kMaxAttachmentPlainBytes) ||
        count > static_cast<std::uint32_t>(kMaxAttachmentChunks) || (size == 0) != (count == 0))
        return std::unexpected(AppError::invalid_input("Invalid attachment size or chunk count"));
    return {};
}

// ---- Upload

namespace {

// What an upload sends: the sealed key and name, and the sealed chunks.
struct SealedUpload {
    std::int64_t size_bytes = 0;
    crypto::SealedBlob enc_attachment_key;
    crypto::SealedBlob filename_encrypted;
    std::vector<std::vector<std::uint8_t>> chunks;
};

// Steps from the metadata to the last sealed chunk, on the blocking pool.
AppResult<SealedUpload> read_and_seal(const std::string& path, const std::string& name,
                                      const crypto::VaultKey& vault_key) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(AppError::invalid_input("read metadata " + quoted_path(path) + ": " +
                                                       os_error_text(errno)));
    if (info.st_size > kMaxAttachmentPlainBytes)
        return std::unexpected(AppError::invalid_input(
            "File too large: " + std::to_string(info.st_size) + " bytes (max " +
            std::to_string(kMaxAttachmentPlainBytes) + " bytes)"));
    auto plaintext = read_whole_file(path);
    if (!plaintext)
        return std::unexpected(AppError::invalid_input("read " + quoted_path(path) + ": " +
                                                       os_error_text(plaintext.error())));

    crypto::Key32 key;
    if (!crypto::fill_random(key.bytes())) return std::unexpected(AppError::internal("RNG failed"));
    SealedUpload out;
    out.size_bytes = static_cast<std::int64_t>(plaintext->size());
    auto sealed_key = crypto::aead::encrypt(vault_key, key.bytes());
    if (!sealed_key) return std::unexpected(AppError::from(std::move(sealed_key.error())));
    out.enc_attachment_key = std::move(*sealed_key);
    auto sealed_name = crypto::aead::encrypt(
        key, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    if (!sealed_name) return std::unexpected(AppError::from(std::move(sealed_name.error())));
    out.filename_encrypted = std::move(*sealed_name);
    const std::span<const std::uint8_t> all = plaintext->span();
    out.chunks.reserve((all.size() + kPlainChunk - 1) / kPlainChunk);
    for (std::size_t at = 0; at < all.size(); at += kPlainChunk) {
        auto sealed =
            crypto::aead::encrypt(key, all.subspan(at, std::min(kPlainChunk, all.size() - at)));
        if (!sealed) return std::unexpected(AppError::from(std::move(sealed.error())));
        out.chunks.push_back(std::move(*sealed));
    }
    return out;  // the plaintext and the key are wiped as they go
}

}  // namespace

boost::asio::awaitable<AppResult<UploadAttachmentDto>> attachment_upload_for_item(
    AppState& state, std::string item_id, std::string plaintext_path,
    std::optional<std::string> mime_type_hint) {
    auto cloud = cloud_copy(state);
    if (!cloud) co_return std::unexpected(std::move(cloud.error()));
    auto item = parse_id(item_id);
    if (!item) co_return std::unexpected(std::move(item.error()));
    auto vault_key = require_vault_key(state);
    if (!vault_key) co_return std::unexpected(std::move(vault_key.error()));
    const auto name = file_name_of(plaintext_path);
    if (!name || !common::is_valid_utf8(*name))
        co_return std::unexpected(AppError::invalid_input("invalid filename: " + plaintext_path));

    auto sealed =
        co_await on_blocking_pool([&] { return read_and_seal(plaintext_path, *name, *vault_key); });
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    if (sealed->chunks.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        co_return std::unexpected(AppError::invalid_input("chunk_count overflow"));
    const auto chunk_count = static_cast<std::int32_t>(sealed->chunks.size());

    const auto& client = *state.http_client();
    const sp::CreateAttachmentRequest body{.item_id = *item,
                                           .filename_encrypted = sealed->filename_encrypted,
                                           .size_bytes = sealed->size_bytes,
                                           .chunk_count = chunk_count,
                                           .enc_attachment_key = sealed->enc_attachment_key,
                                           .mime_type_hint = mime_type_hint};
    auto created = co_await on_blocking_pool([&] {
        return rest::create_attachment(client, cloud->server_url, cloud->token.view(), body);
    });
    if (!created) co_return std::unexpected(AppError::from(std::move(created.error())));
    const common::Uuid id = created->attachment_id;

    core::CoreResult<void> sent;
    for (std::int32_t index = 0; index < chunk_count && sent; ++index) {
        auto& chunk = sealed->chunks[static_cast<std::size_t>(index)];
        sent = co_await on_blocking_pool([&] {
            return rest::upload_attachment_chunk(client, cloud->server_url, cloud->token.view(), id,
                                                 index, std::move(chunk));
        });
    }
    if (sent) {
        sent = co_await on_blocking_pool([&] {
            return rest::commit_attachment(client, cloud->server_url, cloud->token.view(), id);
        });
    }
    if (!sent) {
        auto removed = co_await on_blocking_pool([&] {
            return rest::remove_attachment(client, cloud->server_url, cloud->token.view(), id);
        });
        (void)removed;  // the upload's own failure is what the caller needs to hear
        co_return std::unexpected(AppError::from(std::move(sent.error())));
    }
    co_return UploadAttachmentDto{.attachment_id = id.to_string(),
                                  .size_bytes = sealed->size_bytes,
                                  .chunk_count = chunk_count,
                                  .filename = *name,
                                  .mime_type_hint = std::move(mime_type_hint)};
}

// ---- Listing and opening

boost::asio::awaitable<AppResult<std::vector<AttachmentDecryptedDto>>> attachment_list_decrypted(
    AppState& state, std::optional<std::string> item_id) {
    auto cloud = cloud_copy(state);
    if (!cloud) co_return std::unexpected(std::move(cloud.error()));
    auto vault_key = require_vault_key(state);
    if (!vault_key) co_return std::unexpected(std::move(vault_key.error()));
    auto records = co_await list_records(state, *cloud, item_id);
    if (!records) co_return std::unexpected(std::move(records.error()));

    std::vector<AttachmentDecryptedDto> rows;
    for (const auto& record : *records) {
        if (!record.enc_attachment_key) continue;
        const auto key = open_attachment_key(*vault_key, *record.enc_attachment_key, record.id,
                                             /*log_failure=*/true);
        if (!key) continue;
        const auto name = crypto::aead::decrypt(*key, record.filename_encrypted);
        if (!name) continue;
        const std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
        if (!common::is_valid_utf8(text)) continue;
        rows.push_back(AttachmentDecryptedDto{
            .id = record.id.to_string(),
            .item_id = record.item_id.to_string(),
            .filename = std::string(text),
            .size_bytes = record.size_bytes,
            .chunk_count = record.chunk_count,
            .mime_type_hint = record.mime_type_hint,
            .status = record.status,
            .created_at = time_text(record.created_at),
            .committed_at = record.committed_at ? std::optional(time_text(*record.committed_at))
                                                : std::nullopt});
    }
    co_return rows;
}

boost::asio::awaitable<AppResult<OpenAttachmentDto>> attachment_open(AppState& state,
                                                                     std::string attachment_id,
                                                                     std::string output_path) {
    const auto snapshot = state.session()->session_snapshot();
    if (!snapshot.unlocked) co_return std::unexpected(AppError::session_locked("Vault is locked"));
    const DownloadBinding binding{.generation = snapshot.generation,
                                  .config_version = state.sync_manager()->configuration_version()};
    auto cloud = cloud_copy(state);
    if (!cloud) co_return std::unexpected(std::move(cloud.error()));
    auto id = parse_id(attachment_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto vault_key = require_vault_key(state);
    if (!vault_key) co_return std::unexpected(std::move(vault_key.error()));

    const auto& client = *state.http_client();
    auto records = co_await on_blocking_pool([&] {
        return rest::list_attachments(client, cloud->server_url, cloud->token.view(), std::nullopt);
    });
    if (!records) co_return std::unexpected(AppError::from(std::move(records.error())));
    if (auto held = binding.check(state); !held) co_return std::unexpected(std::move(held.error()));
    const auto found = std::find_if(records->begin(), records->end(),
                                    [&](const sp::AttachmentInfo& r) { return r.id == *id; });
    if (found == records->end())
        co_return std::unexpected(
            AppError::not_found("attachment " + id->to_string() + " not found"));
    const sp::AttachmentInfo& record = *found;
    if (auto shape = validate_download_shape(record.size_bytes, record.chunk_count); !shape)
        co_return std::unexpected(std::move(shape.error()));
    if (!record.enc_attachment_key)
        co_return std::unexpected(AppError::internal("attachment missing encryption key"));
    auto opened_key = crypto::aead::decrypt(*vault_key, *record.enc_attachment_key);
    if (!opened_key) co_return std::unexpected(AppError::from(std::move(opened_key.error())));
    if (opened_key->size() != crypto::Key32::size())
        co_return std::unexpected(AppError::internal("decrypted attachment_key size mismatch"));
    const crypto::Key32 key(std::span<const std::uint8_t, 32>(opened_key->data(), 32));
    auto name = crypto::aead::decrypt(key, record.filename_encrypted);
    if (!name) co_return std::unexpected(AppError::from(std::move(name.error())));
    const std::string_view name_text(reinterpret_cast<const char*>(name->data()), name->size());
    if (!common::is_valid_utf8(name_text))
        co_return std::unexpected(AppError::internal("filename utf-8 decode failed"));

    // At most 25 MiB, as the shape check ensured; a chunk may not carry more.
    const auto size = static_cast<std::size_t>(record.size_bytes);
    common::SecretBytes plaintext(size);
    std::size_t filled = 0;
    for (std::int32_t index = 0; index < record.chunk_count; ++index) {
        if (auto held = binding.check(state); !held)
            co_return std::unexpected(std::move(held.error()));
        auto sealed = co_await on_blocking_pool([&] {
            return rest::download_attachment_chunk(client, cloud->server_url, cloud->token.view(),
                                                   *id, index);
        });
        if (!sealed) co_return std::unexpected(AppError::from(std::move(sealed.error())));
        if (auto held = binding.check(state); !held)
            co_return std::unexpected(std::move(held.error()));
        if (sealed->size() > kSealedChunk)
            co_return std::unexpected(AppError::invalid_input("Attachment chunk is too large"));
        auto piece = crypto::aead::decrypt(key, *sealed);
        if (!piece) co_return std::unexpected(AppError::from(std::move(piece.error())));
        if (piece->size() > size - filled)
            co_return std::unexpected(
                AppError::invalid_input("Attachment size does not match its metadata"));
        std::copy(piece->data(), piece->data() + piece->size(), plaintext.data() + filled);
        filled += piece->size();
    }
    if (filled != size)
        co_return std::unexpected(AppError::invalid_input("Attachment download is incomplete"));
    if (auto held = binding.check(state); !held) co_return std::unexpected(std::move(held.error()));

    auto written = co_await on_blocking_pool(
        [&] { return persist_download(state, binding.generation, output_path, plaintext.span()); });
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return OpenAttachmentDto{.size_bytes = static_cast<std::int64_t>(*written),
                                .filename = std::string(name_text)};
}

// ---- The raw commands

boost::asio::awaitable<AppResult<CreateAttachmentResultDto>> attachment_create(
    AppState& state, CreateAttachmentArgs args) {
    auto cloud = cloud_copy(state);
    if (!cloud) co_return std::unexpected(std::move(cloud.error()));
    auto name = decode_b64(args.filename_encrypted_b64, "filename_encrypted_b64");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto key = decode_b64(args.enc_attachment_key_b64, "enc_attachment_key_b64");
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto item = parse_id(args.item_id);
    if (!item) co_return std::unexpected(std::move(item.error()));
    const sp::CreateAttachmentRequest body{.item_id = *item,
                                           .filename_encrypted = std::move(*name),
                                           .size_bytes = args.size_bytes,
                                           .chunk_count = args.chunk_count,
                                           .enc_attachment_key = std::move(*key),
                                           .mime_type_hint = std::move(args.mime_type_hint)};
    const auto& client = *state.http_client();
    auto created = co_await on_blocking_pool([&] {
        return rest::create_attachment(client, cloud->server_url, cloud->token.view(), body);
    });
    if (!created) co_return std::unexpected(AppError::from(std::move(created.error())));
    co_return CreateAttachmentResultDto{.attachment_id = created->attachment_id.to_string(),
                                        .upload_chunk_size = created->upload_chunk_size};
}

boost::asio::awaitable<AppResult<void>> attachment_upload_chunk(AppState& state,
                                                                std::string attachment_id,
                                                                std::int32_t idx,
                                                                std::string chunk_b64) {
    auto target = target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const CloudCopy& cloud = target->cloud;
    const common::Uuid& id = target->id;
    auto chunk = decode_b64(chunk_b64, "chunk_b64");
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    const auto& client = *state.http_client();
    auto sent = co_await on_blocking_pool([&] {
        return rest::upload_attachment_chunk(client, cloud.server_url, cloud.token.view(), id, idx,
                                             std::move(*chunk));
    });
    if (!sent) co_return std::unexpected(AppError::from(std::move(sent.error())));
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<AttachmentStatusDto>> attachment_upload_file(
    AppState& state, std::string attachment_id, std::string encrypted_path,
    std::optional<std::uint64_t> chunk_size) {
    auto target = target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const CloudCopy& cloud = target->cloud;
    const common::Uuid& id = target->id;
    auto file = co_await on_blocking_pool([&]() -> std::expected<common::SecretBytes, int> {
        return read_whole_file(encrypted_path);
    });
    if (!file)
        co_return std::unexpected(AppError::internal("read " + quoted_path(encrypted_path) +
                                                     " failed: " + os_error_text(file.error())));
    const std::uint64_t piece =
        chunk_size ? std::max(*chunk_size, kRawChunkMinimum) : kRawChunkDefault;

    const auto& client = *state.http_client();
    auto before = co_await on_blocking_pool(
        [&] { return rest::attachment_status(client, cloud.server_url, cloud.token.view(), id); });
    std::unordered_set<std::int32_t> present;
    if (before) present.insert(before->uploaded_chunks.begin(), before->uploaded_chunks.end());

    const std::span<const std::uint8_t> all = file->span();
    std::int32_t index = 0;
    for (std::uint64_t at = 0; at < all.size(); at += piece, ++index) {
        if (present.contains(index)) continue;
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece, all.size() - at));
        std::vector<std::uint8_t> body(all.begin() + static_cast<std::ptrdiff_t>(at),
                                       all.begin() + static_cast<std::ptrdiff_t>(at + length));
        auto sent = co_await on_blocking_pool([&] {
            return rest::upload_attachment_chunk(client, cloud.server_url, cloud.token.view(), id,
                                                 index, std::move(body));
        });
        if (!sent) co_return std::unexpected(AppError::from(std::move(sent.error())));
    }
    auto committed = co_await on_blocking_pool(
        [&] { return rest::commit_attachment(client, cloud.server_url, cloud.token.view(), id); });
    if (!committed) co_return std::unexpected(AppError::from(std::move(committed.error())));
    auto after = co_await on_blocking_pool(
        [&] { return rest::attachment_status(client, cloud.server_url, cloud.token.view(), id); });
    if (!after) co_return std::unexpected(AppError::from(std::move(after.error())));
    co_return to_dto(*after);
}

boost::asio::awaitable<AppResult<AttachmentStatusDto>> attachment_status(
    AppState& state, std::string attachment_id) {
    auto target = target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const CloudCopy& cloud = target->cloud;
    const common::Uuid& id = target->id;
    const auto& client = *state.http_client();
    auto status = co_await on_blocking_pool(
        [&] { return rest::attachment_status(client, cloud.server_url, cloud.token.view(), id); });
    if (!status) co_return std::unexpected(AppError::from(std::move(status.error())));
    co_return to_dto(*status);
}

boost::asio::awaitable<AppResult<void>> attachment_commit(AppState& state,
                                                          std::string attachment_id) {
    auto target = target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const CloudCopy& cloud = target->cloud;
    const common::Uuid& id = target->id;
    const auto& client = *state.http_client();
    auto committed = co_await on_blocking_pool(
        [&] { return rest::commit_attachment(client, cloud.server_url, cloud.token.view(), id); });
    if (!committed) co_return std::unexpected(AppError::from(std::move(committed.error())));
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<std::vector<AttachmentInfoDto>>> attachment_list(
    AppState& state, std::optional<std::string> item_id) {
    auto cloud = cloud_copy(state);
    if (!cloud) co_return std::unexpected(std::move(cloud.error()));
    auto records = co_await list_records(state, *cloud, item_id);
    if (!records) co_return std::unexpected(std::move(records.error()));
    std::vector<AttachmentInfoDto> rows;
    rows.reserve(records->size());
    for (const auto& record : *records) {
        rows.push_back(AttachmentInfoDto{
            .id = record.id.to_string(),
            .item_id = record.item_id.to_string(),
            .filename_encrypted_b64 = common::base64_encode(record.filename_encrypted),
            .size_bytes = record.size_bytes,
            .chunk_count = record.chunk_count,
            .enc_attachment_key_b64 =
                record.enc_attachment_key
                    ? std::optional(common::base64_encode(*record.enc_attachment_key))
                    : std::nullopt,
            .mime_type_hint = record.mime_type_hint,
            .status = record.status,
            .created_at = time_text(record.created_at),
            .committed_at = record.committed_at ? std::optional(time_text(*record.committed_at))
                                                : std::nullopt});
    }
    co_return rows;
}

boost::asio::awaitable<AppResult<std::string>> attachment_download_chunk(AppState& state,
                                                                         std::string attachment_id,
                                                                         std::int32_t idx) {
    auto target = target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const CloudCopy& cloud = target->cloud;
    const common::Uuid& id = target->id;
    const auto& client = *state.http_client();
    auto chunk = co_await on_blocking_pool([&] {
        return rest::download_attachment_chunk(client, cloud.server_url, cloud.token.view(), id,
                                               idx);
    });
    if (!chunk) co_return std::unexpected(AppError::from(std::move(chunk.error())));
    co_return common::base64_encode(*chunk);
}

boost::asio::awaitable<AppResult<AttachmentStatusDto>> attachment_download_file(
    AppState& state, std::string attachment_id, std::string output_path) {
    auto target = target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const CloudCopy& cloud = target->cloud;
    const common::Uuid& id = target->id;
    const auto& client = *state.http_client();
    auto status = co_await on_blocking_pool(
        [&] { return rest::attachment_status(client, cloud.server_url, cloud.token.view(), id); });
    if (!status) co_return std::unexpected(AppError::from(std::move(status.error())));

    // Chunks go to a hidden temporary file as they arrive, so that neither memory
    // nor disk is set aside on the service's count, and the file takes its name,
    // owner-only, only once every chunk is in; a failure or a kill before leaves
    // nothing under that name.
    const auto write_failure = [&](const common::FileError& error) {
        return AppError::internal("write " + output_path + " failed: " + os_error_text(error.code));
    };
    auto writer = co_await on_blocking_pool(
        [&] { return common::PrivateFileWriter::begin(output_path, common::WriteMode::Replace); });
    if (!writer) co_return std::unexpected(write_failure(writer.error()));
    for (std::int32_t index = 0; index < status->chunk_count; ++index) {
        auto chunk = co_await on_blocking_pool([&] {
            return rest::download_attachment_chunk(client, cloud.server_url, cloud.token.view(), id,
                                                   index);
        });
        if (!chunk) co_return std::unexpected(AppError::from(std::move(chunk.error())));
        auto appended = co_await on_blocking_pool([&] { return writer->write(*chunk); });
        if (!appended) co_return std::unexpected(write_failure(appended.error()));
    }
    auto committed = co_await on_blocking_pool([&] { return writer->commit(); });
    // A failed flush of the folder after the rename still leaves the whole file.
    if (!committed && !writer->committed())
        co_return std::unexpected(write_failure(committed.error()));
    co_return to_dto(*status);
}

boost::asio::awaitable<AppResult<void>> attachment_remove(AppState& state,
                                                          std::string attachment_id) {
    auto target = target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const CloudCopy& cloud = target->cloud;
    const common::Uuid& id = target->id;
    const auto& client = *state.http_client();
    auto removed = co_await on_blocking_pool(
        [&] { return rest::remove_attachment(client, cloud.server_url, cloud.token.view(), id); });
    if (!removed) co_return std::unexpected(AppError::from(std::move(removed.error())));
    co_return AppResult<void>{};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> attachments_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"attachment_list", Async, true,
         async_command<&attachment_list, Inject<AppState>,
                       Arg<"item_id", std::optional<std::string>>>},
        {"attachment_list_decrypted", Async, true,
         async_command<&attachment_list_decrypted, Inject<AppState>,
                       Arg<"item_id", std::optional<std::string>>>},
        {"attachment_status", Async, true,
         async_command<&attachment_status, Inject<AppState>, Arg<"attachment_id", std::string>>},
        {"attachment_create", Async, true,
         async_command<&attachment_create, Inject<AppState>, Arg<"args", CreateAttachmentArgs>>},
        {"attachment_upload_chunk", Async, true,
         async_command<&attachment_upload_chunk, Inject<AppState>,
                       Arg<"attachment_id", std::string>, Arg<"idx", std::int32_t>,
                       Arg<"chunk_b64", std::string>>},
        {"attachment_upload_file", Async, true,
         async_command<&attachment_upload_file, Inject<AppState>, Arg<"attachment_id", std::string>,
                       Arg<"encrypted_path", std::string>,
                       Arg<"chunk_size", std::optional<std::uint64_t>>>},
        {"attachment_upload_for_item", Async, true,
         async_command<&attachment_upload_for_item, Inject<AppState>, Arg<"item_id", std::string>,
                       Arg<"plaintext_path", std::string>,
                       Arg<"mime_type_hint", std::optional<std::string>>>},
        {"attachment_commit", Async, true,
         async_command<&attachment_commit, Inject<AppState>, Arg<"attachment_id", std::string>>},
        {"attachment_download_chunk", Async, true,
         async_command<&attachment_download_chunk, Inject<AppState>,
                       Arg<"attachment_id", std::string>, Arg<"idx", std::int32_t>>},
        {"attachment_download_file", Async, true,
         async_command<&attachment_download_file, Inject<AppState>,
                       Arg<"attachment_id", std::string>, Arg<"output_path", std::string>>},
        {"attachment_open", Async, true,
         async_command<&attachment_open, Inject<AppState>, Arg<"attachment_id", std::string>,
                       Arg<"output_path", std::string>>},
        {"attachment_remove", Async, true,
         async_command<&attachment_remove, Inject<AppState>, Arg<"attachment_id", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<UploadAttachmentDto>) {
    namespace j = common::json;
    using R = UploadAttachmentDto;
    return j::record<R>(
        "UploadAttachmentDto", j::required("attachment_id", &R::attachment_id),
        j::required("size_bytes", &R::size_bytes), j::required("chunk_count", &R::chunk_count),
        j::required("filename", &R::filename), j::optional("mime_type_hint", &R::mime_type_hint));
}

constexpr auto json_record(std::type_identity<AttachmentDecryptedDto>) {
    namespace j = common::json;
    using R = AttachmentDecryptedDto;
    return j::record<R>(
        "AttachmentDecryptedDto", j::required("id", &R::id), j::required("item_id", &R::item_id),
        j::required("filename", &R::filename), j::required("size_bytes", &R::size_bytes),
        j::required("chunk_count", &R::chunk_count),
        j::optional("mime_type_hint", &R::mime_type_hint), j::required("status", &R::status),
        j::required("created_at", &R::created_at), j::optional("committed_at", &R::committed_at));
}

constexpr auto json_record(std::type_identity<OpenAttachmentDto>) {
    namespace j = common::json;
    using R = OpenAttachmentDto;
    return j::record<R>("OpenAttachmentDto", j::required("size_bytes", &R::size_bytes),
                        j::required("filename", &R::filename));
}

constexpr auto json_record(std::type_identity<CreateAttachmentArgs>) {
    namespace j = common::json;
    using R = CreateAttachmentArgs;
    return j::record<R>("CreateAttachmentArgs", j::required("item_id", &R::item_id),
                        j::required("filename_encrypted_b64", &R::filename_encrypted_b64),
                        j::required("size_bytes", &R::size_bytes),
                        j::required("chunk_count", &R::chunk_count),
                        j::required("enc_attachment_key_b64", &R::enc_attachment_key_b64),
                        j::optional("mime_type_hint", &R::mime_type_hint));
}

constexpr auto json_record(std::type_identity<CreateAttachmentResultDto>) {
    namespace j = common::json;
    using R = CreateAttachmentResultDto;
    return j::record<R>("CreateAttachmentResultDto",
                        j::required("attachment_id", &R::attachment_id),
                        j::required("upload_chunk_size", &R::upload_chunk_size));
}

constexpr auto json_record(std::type_identity<AttachmentStatusDto>) {
    namespace j = common::json;
    using R = AttachmentStatusDto;
    return j::record<R>("AttachmentStatusDto", j::required("id", &R::id),
                        j::required("status", &R::status),
                        j::required("uploaded_chunks", &R::uploaded_chunks),
                        j::required("chunk_count", &R::chunk_count));
}

constexpr auto json_record(std::type_identity<AttachmentInfoDto>) {
    namespace j = common::json;
    using R = AttachmentInfoDto;
    return j::record<R>(
        "AttachmentInfoDto", j::required("id", &R::id), j::required("item_id", &R::item_id),
        j::required("filename_encrypted_b64", &R::filename_encrypted_b64),
        j::required("size_bytes", &R::size_bytes), j::required("chunk_count", &R::chunk_count),
        j::optional("enc_attachment_key_b64", &R::enc_attachment_key_b64),
        j::optional("mime_type_hint", &R::mime_type_hint), j::required("status", &R::status),
        j::required("created_at", &R::created_at), j::optional("committed_at", &R::committed_at));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::UploadAttachmentDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::AttachmentDecryptedDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::OpenAttachmentDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::CreateAttachmentArgs);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::CreateAttachmentResultDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::AttachmentStatusDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::AttachmentInfoDto);
