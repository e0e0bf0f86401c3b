// The attachment commands: the interface's adapters over the attachment protocol
// (core/attachments). The commands that seal and open (upload, the decrypted list,
// open) and the raw ones that relay already sealed data and metadata to and from the
// service. None touches the local database or changes an item.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "core/attachments/answers.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

// ---- Answers and arguments

// The answers are the protocol's (core/attachments/answers.hpp).
using core::attachments::AttachmentDecryptedDto;
using core::attachments::AttachmentInfoDto;
using core::attachments::AttachmentStatusDto;
using core::attachments::CreateAttachmentResultDto;
using core::attachments::OpenAttachmentDto;
using core::attachments::UploadAttachmentDto;

// Read from an object or from the array of the six values in this order.
struct CreateAttachmentArgs {
    std::string item_id;
    std::string filename_encrypted_b64;
    std::int64_t size_bytes = 0;
    std::int32_t chunk_count = 0;
    std::string enc_attachment_key_b64;
    std::optional<std::string> mime_type_hint;
};

// ---- The commands that seal and open

boost::asio::awaitable<AppResult<UploadAttachmentDto>> attachment_upload_for_item(
    AppState& state, std::string item_id, std::string plaintext_path,
    std::optional<std::string> mime_type_hint);
boost::asio::awaitable<AppResult<std::vector<AttachmentDecryptedDto>>> attachment_list_decrypted(
    AppState& state, std::optional<std::string> item_id);
boost::asio::awaitable<AppResult<OpenAttachmentDto>> attachment_open(AppState& state,
                                                                     std::string attachment_id,
                                                                     std::string output_path);

// ---- The raw commands

boost::asio::awaitable<AppResult<CreateAttachmentResultDto>> attachment_create(
    AppState& state, CreateAttachmentArgs args);
boost::asio::awaitable<AppResult<void>> attachment_upload_chunk(AppState& state,
                                                                std::string attachment_id,
                                                                std::int32_t idx,
                                                                std::string chunk_b64);
boost::asio::awaitable<AppResult<AttachmentStatusDto>> attachment_upload_file(
    AppState& state, std::string attachment_id, std::string encrypted_path,
    std::optional<std::uint64_t> chunk_size);
boost::asio::awaitable<AppResult<AttachmentStatusDto>> attachment_status(AppState& state,
                                                                         std::string attachment_id);
boost::asio::awaitable<AppResult<void>> attachment_commit(AppState& state,
                                                          std::string attachment_id);
boost::asio::awaitable<AppResult<std::vector<AttachmentInfoDto>>> attachment_list(
    AppState& state, std::optional<std::string> item_id);
boost::asio::awaitable<AppResult<std::string>> attachment_download_chunk(AppState& state,
                                                                         std::string attachment_id,
                                                                         std::int32_t idx);
boost::asio::awaitable<AppResult<AttachmentStatusDto>> attachment_download_file(
    AppState& state, std::string attachment_id, std::string output_path);
boost::asio::awaitable<AppResult<void>> attachment_remove(AppState& state,
                                                          std::string attachment_id);

// This family's rows of the command table.
std::span<const CommandRow> attachments_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::CreateAttachmentArgs);
