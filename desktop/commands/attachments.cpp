/*
 * Carries the attachment commands between the interface and the attachment core: a command takes a
 * context, reads its textual arguments, awaits one core operation and turns the result or the
 * error into its answer. Core errors leave through failure, while faults in the arguments are
 * reported as they were made here. attachment_open differs in that it binds itself to the session
 * before anything else and writes its output from here, under the session's database lock. The
 * command table and the JSON mapping of the one structured argument follow at the end.
 */
#include "desktop/commands/attachments.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "common/encoding.hpp"
#include "core/attachments/answers.hpp"
#include "core/attachments/attachments.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "desktop/commands/data.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "sync_protocol/attachment_messages.hpp"

namespace corvane::desktop::commands {

namespace {

namespace att = core::attachments;
namespace sp = sync_protocol;

// For core errors only; what parse_uuid and decode_b64 return is an AppError already and is passed
// on as it is.
AppError failure(core::CoreError error) { return AppError::from(std::move(error)); }

// The protocol's context with the cloud configuration as it is now; every command
// takes it first, before it reads its arguments.
boost::asio::awaitable<AppResult<att::Context>> context_of(AppState& state) {
    // The executor leads to the blocking pool that the context is given. This is why the function
    // is a coroutine, although connect itself is not awaited.
    const auto executor = co_await boost::asio::this_coro::executor;
    auto context = att::connect(*state.session(), *state.sync_manager(), *state.http_client(),
                                AsyncRuntime::blocking_pool_of(executor));
    if (!context) co_return std::unexpected(failure(std::move(context.error())));
    co_return std::move(*context);
}

// The filter of a listing: none for an absent or empty id.
AppResult<std::optional<common::Uuid>> parse_filter(const std::optional<std::string>& item_id) {
    // An empty string is caught before parse_uuid sees it, so an interface that sends an empty id
    // gets the same listing as one that sends none.
    if (!item_id || item_id->empty()) return std::optional<common::Uuid>();
    auto id = parse_uuid(*item_id);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional(*id);
}

// Why strict base64 refused `text`, for the messages that name the fault.
std::string base64_fault(std::string_view text) {
    // The equals sign is left out on purpose: one that remains inside the checked range is
    // reported as an invalid symbol.
    const auto symbol = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    // Takes off at most two trailing equals signs. QUI= ends at 3 and QQ== at 2. Q=== also ends at
    // 2, so the sign at offset 1 stays in the range and is named as symbol 61.
    std::size_t end = text.size();
    while (end > 0 && text.size() - end < 2 && text[end - 1] == '=') --end;
    for (std::size_t i = 0; i < end; ++i) {
        if (!symbol(text[i])) {
            // The longest message has 48 characters, with a three-digit symbol and a twenty-digit
            // offset, so it fits with its terminator.
            char message[64];
            // The cast through unsigned char keeps bytes above 127 positive: 0xC3 is printed as
            // 195, also where char is signed.
            std::snprintf(message, sizeof message, "Invalid symbol %u, offset %zu.",
                          static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
            return message;
        }
    }
    // Reached only when each symbol before the padding is in the alphabet. QUJDR has five
    // characters, and 5 % 4 is 1, so its length is the fault.
    if (text.size() % 4 != 0) return "Invalid input length.";
    if (end % 4 == 1) return "Invalid padding.";
    // What remains is a last symbol with bits set beyond the last whole byte. In QR== the R is 17,
    // binary 010001, and its low four bits belong to no byte; QQ== ends in 010000 and is fine.
    // Text that decodes would end up here too, so call this only after a refusal.
    return "Invalid last symbol.";
}

// The label is the argument's own name, so the caller can tell which one was refused, as in
// "chunk_b64: Invalid input length."
AppResult<std::vector<std::uint8_t>> decode_b64(std::string_view text, std::string_view label) {
    auto bytes = common::base64_decode(text);
    if (!bytes)
        return std::unexpected(
            AppError::invalid_input(std::string(label) + ": " + base64_fault(text)));
    return std::move(*bytes);
}

// Writes the decrypted attachment only while the session it was opened in still
// holds, under the session's database lock.
AppResult<std::uint64_t> persist_download(AppState& state, std::uint64_t generation,
                                          std::string_view output_path,
                                          std::span<const std::uint8_t> plaintext) {
    // Two results are nested. The outer one is the session's refusal to run the callback, the
    // inner one is the outcome of the file write; keeping them apart lets a failed write not pass
    // for a session error. The database argument is unnamed because the call is made for the lock
    // and the generation test.
    auto written = state.session()->with_db_in_session(
        generation, [&](storage::Database&) -> core::CoreResult<AppResult<std::uint64_t>> {
            return write_private_file(output_path, plaintext);
        });
    if (!written) return std::unexpected(failure(std::move(written.error())));
    // A failed write is rebuilt as an internal error that keeps only the message.
    if (!*written) return std::unexpected(AppError::internal(written->error().message()));
    // Unwraps the outer result, then the inner one; the number ends up as size_bytes in the answer
    // of attachment_open.
    return **written;
}

// The first steps of every raw command about one attachment: the context, then the id.
struct Target {
    att::Context context;
    common::Uuid id;
};

// The id is a view into the caller's string and is read after the first suspension. Callers must
// await this at once and keep their string, as the commands do with their own parameter. If both
// the context and the id are bad, the context's error is the one returned.
boost::asio::awaitable<AppResult<Target>> target_of(AppState& state,
                                                    std::string_view attachment_id) {
    auto context = co_await context_of(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto id = parse_uuid(attachment_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return Target{.context = std::move(*context), .id = *id};
}

}  // namespace

// ---- The commands that seal and open

boost::asio::awaitable<AppResult<UploadAttachmentDto>> attachment_upload_for_item(
    AppState& state, std::string item_id, std::string plaintext_path,
    std::optional<std::string> mime_type_hint) {
    auto context = co_await context_of(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto item = parse_uuid(item_id);
    if (!item) co_return std::unexpected(std::move(item.error()));
    // The file is not opened here; its path goes to the core step together with the optional type
    // hint.
    auto uploaded = co_await att::upload_for_item(*context, *item, std::move(plaintext_path),
                                                  std::move(mime_type_hint));
    if (!uploaded) co_return std::unexpected(failure(std::move(uploaded.error())));
    co_return att::upload_answer(std::move(*uploaded));
}

boost::asio::awaitable<AppResult<std::vector<AttachmentDecryptedDto>>> attachment_list_decrypted(
    AppState& state, std::optional<std::string> item_id) {
    auto context = co_await context_of(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // The keys are asked for before the filter is read, as this command always answered.
    if (auto key = att::require_vault_key(*state.session()); !key)
        co_return std::unexpected(failure(std::move(key.error())));
    // An empty filter value is no error here, but a malformed one is, and it is reported only
    // after the key test has passed.
    auto filter = parse_filter(item_id);
    if (!filter) co_return std::unexpected(std::move(filter.error()));
    auto listed = co_await att::list_decrypted(*context, *filter);
    if (!listed) co_return std::unexpected(failure(std::move(listed.error())));
    std::vector<AttachmentDecryptedDto> rows;
    rows.reserve(listed->size());
    // Each row is moved into its answer, hence the non-const reference. The answers keep the order
    // in which the core listed them.
    for (auto& row : *listed) rows.push_back(att::decrypted_answer(std::move(row)));
    co_return rows;
}

boost::asio::awaitable<AppResult<OpenAttachmentDto>> attachment_open(AppState& state,
                                                                     std::string attachment_id,
                                                                     std::string output_path) {
    // Taken before the first await, so the generation is that of the session in which the command
    // was called. If it is 4 here and the session has moved on to 5 when the download ends,
    // persist_download asks for 4 and nothing is written.
    auto binding = att::bind_download(*state.session(), *state.sync_manager());
    if (!binding) co_return std::unexpected(failure(std::move(binding.error())));
    auto target = co_await target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto opened = co_await att::open_attachment(target->context, *binding, target->id);
    if (!opened) co_return std::unexpected(failure(std::move(opened.error())));
    // Runs on the pool because it writes a file and may wait for the database lock. The span
    // points into opened, which this frame keeps until the write has been awaited.
    auto written = co_await on_blocking_pool([&] {
        return persist_download(state, binding->generation, output_path, opened->plaintext.span());
    });
    if (!written) co_return std::unexpected(std::move(written.error()));
    // The size is the number of bytes written, converted to the signed type of the answer, and not
    // a size announced by the service.
    co_return OpenAttachmentDto{.size_bytes = static_cast<std::int64_t>(*written),
                                .filename = std::move(opened->filename)};
}

// ---- The raw commands

boost::asio::awaitable<AppResult<CreateAttachmentResultDto>> attachment_create(
    AppState& state, CreateAttachmentArgs args) {
    auto context = co_await context_of(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // The arguments are read in a fixed order, name, key, item id, and the first fault ends the
    // command. With two broken arguments only the earlier one is named.
    auto name = decode_b64(args.filename_encrypted_b64, "filename_encrypted_b64");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto key = decode_b64(args.enc_attachment_key_b64, "enc_attachment_key_b64");
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto item = parse_uuid(args.item_id);
    if (!item) co_return std::unexpected(std::move(item.error()));
    // Nothing is sealed here: the decoded name and key go on as the caller supplied them.
    // attachment_upload_for_item is the command that starts from a plaintext file.
    sp::CreateAttachmentRequest body{.item_id = *item,
                                     .filename_encrypted = std::move(*name),
                                     .size_bytes = args.size_bytes,
                                     .chunk_count = args.chunk_count,
                                     .enc_attachment_key = std::move(*key),
                                     .mime_type_hint = std::move(args.mime_type_hint)};
    auto created = co_await att::create_attachment(*context, std::move(body));
    if (!created) co_return std::unexpected(failure(std::move(created.error())));
    co_return att::created_answer(*created);
}

boost::asio::awaitable<AppResult<void>> attachment_upload_chunk(AppState& state,
                                                                std::string attachment_id,
                                                                std::int32_t idx,
                                                                std::string chunk_b64) {
    auto target = co_await target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Decoded after the id was parsed, so a malformed id is reported before a broken chunk. Every
    // four characters give up to three bytes, and text and bytes are in memory together;
    // attachment_upload_file takes a path instead.
    auto chunk = decode_b64(chunk_b64, "chunk_b64");
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    auto sent = co_await att::upload_chunk(target->context, target->id, idx, std::move(*chunk));
    if (!sent) co_return std::unexpected(failure(std::move(sent.error())));
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<AttachmentStatusDto>> attachment_upload_file(
    AppState& state, std::string attachment_id, std::string encrypted_path,
    std::optional<std::uint64_t> chunk_size) {
    auto target = co_await target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // The chunk size stays optional on its way down; no default is chosen here.
    auto status = co_await att::upload_file(target->context, target->id, std::move(encrypted_path),
                                            chunk_size);
    if (!status) co_return std::unexpected(failure(std::move(status.error())));
    co_return att::status_answer(*status);
}

boost::asio::awaitable<AppResult<AttachmentStatusDto>> attachment_status(
    AppState& state, std::string attachment_id) {
    auto target = co_await target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // The qualifier is needed, because the bare name means this command inside its own namespace.
    auto status = co_await att::attachment_status(target->context, target->id);
    if (!status) co_return std::unexpected(failure(std::move(status.error())));
    co_return att::status_answer(*status);
}

boost::asio::awaitable<AppResult<void>> attachment_commit(AppState& state,
                                                          std::string attachment_id) {
    auto target = co_await target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Success carries no status here, unlike attachment_upload_file; a caller that wants one asks
    // attachment_status afterwards.
    auto committed = co_await att::commit_attachment(target->context, target->id);
    if (!committed) co_return std::unexpected(failure(std::move(committed.error())));
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<std::vector<AttachmentInfoDto>>> attachment_list(
    AppState& state, std::optional<std::string> item_id) {
    auto context = co_await context_of(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // Unlike attachment_list_decrypted, no vault key is asked for between the context and the
    // filter, as the records are answered without being opened here.
    auto filter = parse_filter(item_id);
    if (!filter) co_return std::unexpected(std::move(filter.error()));
    auto records = co_await att::list_attachments(*context, *filter);
    if (!records) co_return std::unexpected(failure(std::move(records.error())));
    std::vector<AttachmentInfoDto> rows;
    rows.reserve(records->size());
    // The answer is built from a const record, so nothing is moved out of the core's result, in
    // contrast to the decrypted listing.
    for (const auto& record : *records) rows.push_back(att::info_answer(record));
    co_return rows;
}

boost::asio::awaitable<AppResult<std::string>> attachment_download_chunk(AppState& state,
                                                                         std::string attachment_id,
                                                                         std::int32_t idx) {
    auto target = co_await target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto chunk = co_await att::download_chunk(target->context, target->id, idx);
    if (!chunk) co_return std::unexpected(failure(std::move(chunk.error())));
    // The counterpart of attachment_upload_chunk: the bytes are returned as base64 text because
    // the command's answer is a string, and they are not decrypted on the way.
    co_return common::base64_encode(*chunk);
}

boost::asio::awaitable<AppResult<AttachmentStatusDto>> attachment_download_file(
    AppState& state, std::string attachment_id, std::string output_path) {
    auto target = co_await target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Writing the output is left to the core step, and the answer is a status. attachment_open
    // instead returns the decrypted file's name and size.
    auto status = co_await att::download_file(target->context, target->id, std::move(output_path));
    if (!status) co_return std::unexpected(failure(std::move(status.error())));
    co_return att::status_answer(*status);
}

boost::asio::awaitable<AppResult<void>> attachment_remove(AppState& state,
                                                          std::string attachment_id) {
    auto target = co_await target_of(state, attachment_id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Like the commit, this answers with bare success or with the core's error, so a caller that
    // shows a list has to fetch it again.
    auto removed = co_await att::remove_attachment(target->context, target->id);
    if (!removed) co_return std::unexpected(failure(std::move(removed.error())));
    co_return AppResult<void>{};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> attachments_command_rows() {
    using enum CommandKind;
    // Static storage keeps the returned span valid after the call. Each Arg gives the name and
    // type of one parameter, in the order of the function's signature after the state, so a new
    // parameter needs its Arg in the same place.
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
    // A compile-time test, so a row whose kind does not fit its wrapper cannot reach a running
    // program.
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

// Maps the args object of attachment_create to its struct. Five members must be present in the
// JSON; mime_type_hint alone may be absent. The type_identity parameter carries no data and only
// selects this overload. A member added to the struct has to be added here too, or it is not read.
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

}  // namespace corvane::desktop::commands

// Stands outside the namespace, hence the fully qualified type, and after the json_record overload
// that describes it.
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::CreateAttachmentArgs);
