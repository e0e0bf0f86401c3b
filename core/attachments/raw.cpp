// The raw relays: sealed data and metadata passed to and from the service as they are.
#include <algorithm>
#include <unordered_set>

#include "common/private_file.hpp"
#include "core/attachments/attachments.hpp"
#include "core/attachments/files.hpp"
#include "core/rest/attachments.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// GCC 12 destroys a temporary of a co_await expression twice, so every call handed to
// the blocking pool captures by reference only; what it needs lives in the frame.

namespace corvane::core::attachments {

namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

// The raw upload's pieces: 1 MiB unless asked, never below 64 KiB.
constexpr std::uint64_t kRawChunkDefault = 1'048'576;
constexpr std::uint64_t kRawChunkMinimum = 65'536;

}  // namespace

boost::asio::awaitable<CoreResult<sp::CreateAttachmentResponse>> create_attachment(
    const Context& context, sp::CreateAttachmentRequest request) {
    const auto& cloud = context.cloud;
    co_return co_await on_pool(context, [&] {
        return rest::create_attachment(context.transport, cloud.server_url, cloud.token.view(),
                                       request);
    });
}

boost::asio::awaitable<CoreResult<void>> upload_chunk(const Context& context,
                                                      common::Uuid attachment_id,
                                                      std::int32_t index,
                                                      std::vector<std::uint8_t> chunk) {
    const auto& cloud = context.cloud;
    co_return co_await on_pool(context, [&] {
        return rest::upload_attachment_chunk(context.transport, cloud.server_url,
                                             cloud.token.view(), attachment_id, index,
                                             std::move(chunk));
    });
}

boost::asio::awaitable<CoreResult<sp::AttachmentStatus>> upload_file(
    const Context& context, common::Uuid attachment_id, std::string encrypted_path,
    std::optional<std::uint64_t> chunk_size) {
    auto file = co_await on_pool(context, [&] { return read_whole_file(encrypted_path); });
    if (!file)
        co_return std::unexpected(
            CoreError::other("read " + quoted_path(encrypted_path) +
                             " failed: " + common::os_error_text(file.error().code)));
    const std::uint64_t piece =
        chunk_size ? std::max(*chunk_size, kRawChunkMinimum) : kRawChunkDefault;

    // Without an answer every piece is sent: the service takes a piece it holds again.
    auto before = co_await attachment_status(context, attachment_id);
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
        auto sent = co_await upload_chunk(context, attachment_id, index, std::move(body));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    auto committed = co_await commit_attachment(context, attachment_id);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    co_return co_await attachment_status(context, attachment_id);
}

boost::asio::awaitable<CoreResult<sp::AttachmentStatus>> attachment_status(
    const Context& context, common::Uuid attachment_id) {
    const auto& cloud = context.cloud;
    co_return co_await on_pool(context, [&] {
        return rest::attachment_status(context.transport, cloud.server_url, cloud.token.view(),
                                       attachment_id);
    });
}

boost::asio::awaitable<CoreResult<void>> commit_attachment(const Context& context,
                                                           common::Uuid attachment_id) {
    const auto& cloud = context.cloud;
    co_return co_await on_pool(context, [&] {
        return rest::commit_attachment(context.transport, cloud.server_url, cloud.token.view(),
                                       attachment_id);
    });
}

boost::asio::awaitable<CoreResult<std::vector<sp::AttachmentInfo>>> list_attachments(
    const Context& context, std::optional<common::Uuid> item_id) {
    const auto& cloud = context.cloud;
    co_return co_await on_pool(context, [&] {
        return rest::list_attachments(context.transport, cloud.server_url, cloud.token.view(),
                                      item_id);
    });
}

boost::asio::awaitable<CoreResult<std::vector<std::uint8_t>>> download_chunk(
    const Context& context, common::Uuid attachment_id, std::int32_t index) {
    const auto& cloud = context.cloud;
    co_return co_await on_pool(context, [&] {
        return rest::download_attachment_chunk(context.transport, cloud.server_url,
                                               cloud.token.view(), attachment_id, index);
    });
}

boost::asio::awaitable<CoreResult<sp::AttachmentStatus>> download_file(const Context& context,
                                                                       common::Uuid attachment_id,
                                                                       std::string output_path) {
    auto status = co_await attachment_status(context, attachment_id);
    if (!status) co_return std::unexpected(std::move(status.error()));

    // Chunks go to a hidden temporary file as they arrive, so that neither memory nor
    // disk is set aside on the service's count, and the file takes its name,
    // owner-only, only once every chunk is in; a failure or a kill before leaves
    // nothing under that name.
    const auto write_failure = [&](const common::FileError& error) {
        return CoreError::other("write " + output_path +
                                " failed: " + common::os_error_text(error.code));
    };
    auto writer = co_await on_pool(context, [&] {
        return common::PrivateFileWriter::begin(output_path, common::WriteMode::Replace,
                                                common::Content::Plaintext);
    });
    if (!writer) co_return std::unexpected(write_failure(writer.error()));
    for (std::int32_t index = 0; index < status->chunk_count; ++index) {
        auto chunk = co_await download_chunk(context, attachment_id, index);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        auto appended = co_await on_pool(context, [&] { return writer->write(*chunk); });
        if (!appended) co_return std::unexpected(write_failure(appended.error()));
    }
    auto committed = co_await on_pool(context, [&] { return writer->commit(); });
    // A failed flush of the folder after the rename still leaves the whole file.
    if (!committed && !writer->committed())
        co_return std::unexpected(write_failure(committed.error()));
    co_return std::move(*status);
}

boost::asio::awaitable<CoreResult<void>> remove_attachment(const Context& context,
                                                           common::Uuid attachment_id) {
    const auto& cloud = context.cloud;
    co_return co_await on_pool(context, [&] {
        return rest::remove_attachment(context.transport, cloud.server_url, cloud.token.view(),
                                       attachment_id);
    });
}

}  // namespace corvane::core::attachments
