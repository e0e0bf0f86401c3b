#include "core/attachments/chunk_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/private_file.hpp"
#include "core/rest/attachments.hpp"

namespace corvane::core::attachments {
namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

// Chunks an upload seals ahead of the one it sends next: enough that the wire never waits
// for the cipher, few enough that it holds a few megabytes besides its file.
constexpr std::size_t kChunksAhead = kChunksInFlight + 1;

// The chunks of an upload, sealed in order by a helper thread up to kChunksAhead past
// the one taken last, and by the taking thread itself when the helper has not reached
// the one it needs (so the upload never waits for a thread that is not running).
class SealedAhead {
public:
    SealedAhead(const SealedUpload& upload, const common::Uuid& id, const PlaintextFile* file)
        : upload_(upload),
          id_(id),
          file_(file),
          slots_(static_cast<std::size_t>(upload.chunk_count)) {}

    // The helper's loop, until every chunk is sealed or `stop` is asked.
    void seal_ahead(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!changed_.wait(lock, stop, [&] { return i < taken_ + kChunksAhead; })) return;
            if (slots_[i].state != State::Waiting) continue;
            slots_[i].state = State::Sealing;
            lock.unlock();
            auto chunk = seal_guarded(i);
            lock.lock();
            slots_[i].chunk.emplace(std::move(chunk));
            slots_[i].state = State::Sealed;
            changed_.notify_all();
        }
    }

    // Chunk `i`, taken once, in order.
    CoreResult<std::vector<std::uint8_t>> take(std::size_t i) {
        std::unique_lock lock(mutex_);
        taken_ = i + 1;
        changed_.notify_all();
        Slot& slot = slots_[i];
        if (slot.state == State::Waiting) {
            slot.state = State::Taken;
            lock.unlock();
            return seal_one(i);
        }
        changed_.wait(lock, [&] { return slot.state == State::Sealed; });
        slot.state = State::Taken;
        auto chunk = std::move(*slot.chunk);
        slot.chunk.reset();
        return chunk;
    }

private:
    // On the helper thread, where a throw would end the program: it fails the chunk instead.
    CoreResult<std::vector<std::uint8_t>> seal_guarded(std::size_t i) const {
        try {
            return seal_one(i);
        } catch (const std::exception& error) {
            return std::unexpected(CoreError::other(std::string("Task join: ") + error.what()));
        }
    }

    CoreResult<std::vector<std::uint8_t>> seal_one(std::size_t i) const {
        const auto index = static_cast<std::int32_t>(i);
        if (file_ == nullptr) return seal_chunk(upload_, id_, index);
        const PieceSpan span = piece_of(upload_.size_bytes, index);
        common::SecretBytes piece(span.length);
        if (auto read = file_->read_at(span.offset, piece.span()); !read) {
            const int code = read.error().code;
            return std::unexpected(CoreError::invalid_argument(
                "read " + quoted_path(file_->path()) + ": " +
                (code != 0 ? common::os_error_text(code)
                           : std::string("the file became shorter while it was uploaded"))));
        }
        return seal_piece(upload_, id_, index, piece.span());
    }

    enum class State : std::uint8_t { Waiting, Sealing, Sealed, Taken };
    struct Slot {
        State state = State::Waiting;
        std::optional<CoreResult<std::vector<std::uint8_t>>> chunk;
    };

    const SealedUpload& upload_;
    const common::Uuid& id_;
    const PlaintextFile* file_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Slot> slots_;
    std::size_t taken_ = 0;
};

// The chunks of a download as they come in, in any order: opened by a helper thread (or
// by the receiving thread when the helper falls behind) and placed into the plaintext in
// order. A chunk that came before one still on the wire waits opened (the count is
// bounded by the format).
class OpenedInOrder {
public:
    OpenedInOrder(const AttachmentKey& key, const sp::AttachmentInfo& record)
        : key_(key), record_(record), slots_(static_cast<std::size_t>(record.chunk_count)) {}

    void received(std::size_t i, rest::HttpResponse sealed) {
        std::lock_guard lock(mutex_);
        slots_[i].sealed.emplace(std::move(sealed));
        waiting_.push_back(i);
        changed_.notify_all();
    }

    void fail(CoreError error) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_.emplace(std::move(error));
        changed_.notify_all();
    }
    bool failed() {
        std::lock_guard lock(mutex_);
        return failure_.has_value();
    }

    // Before another chunk is asked for: opens chunks here while the helper has fallen
    // behind, never waiting for one still on the wire (this thread is the one that
    // receives it); false once the download has failed.
    bool make_room() {
        std::unique_lock lock(mutex_);
        while (!failure_ && waiting_.size() >= kChunksInFlight) open_one(lock);
        return !failure_;
    }

    // The helper's loop, until `stop` is asked. It first makes the plaintext's room, while
    // the first chunk is on the wire.
    void open_arriving(const std::stop_token& stop) {
        try {
            common::SecretBytes room(static_cast<std::size_t>(record_.size_bytes));
            std::unique_lock lock(mutex_);
            plaintext_ = std::move(room);
            made_ = true;
            changed_.notify_all();
            while (changed_.wait(lock, stop, [&] { return !waiting_.empty() || failure_; })) {
                if (failure_) return;
                open_one(lock);
            }
        } catch (const std::exception& error) {
            // A throw here would end the program: the download fails instead, and nobody
            // waits for the room any longer.
            std::lock_guard lock(mutex_);
            if (!failure_)
                failure_.emplace(CoreError::other(std::string("Task join: ") + error.what()));
            made_ = true;
            changed_.notify_all();
        }
    }

    // Once nothing is on the wire and the helper has ended: what is left opened, and the
    // whole plaintext.
    CoreResult<common::SecretBytes> finish() {
        std::unique_lock lock(mutex_);
        while (!failure_ && !waiting_.empty()) open_one(lock);
        if (failure_) return std::unexpected(std::move(*failure_));
        if (placed_ != slots_.size() || filled_ != plaintext_.size())
            return std::unexpected(
                CoreError::invalid_argument("Attachment download is incomplete"));
        return std::move(plaintext_);
    }

private:
    struct Slot {
        std::optional<rest::HttpResponse> sealed;
        // Opened: either at its own place in the plaintext (its piece's span in the
        // format's layout), or, for a chunk of another length or an older cipher, apart.
        std::optional<PieceSpan> in_place;
        std::optional<common::SecretBytes> piece;
    };

    // Opens the chunk that waited longest, with the lock released while the cipher runs:
    // straight into its place in the plaintext when it fills it (no other thread writes
    // there), else into a piece of its own.
    void open_one(std::unique_lock<std::mutex>& lock) {
        // While this waited for the room, another thread may have taken what was waiting.
        changed_.wait(lock, [&] { return made_; });
        if (waiting_.empty()) return;
        const std::size_t i = waiting_.front();
        waiting_.pop_front();
        rest::HttpResponse sealed = std::move(*slots_[i].sealed);
        slots_[i].sealed.reset();
        lock.unlock();
        const auto index = static_cast<std::int32_t>(i);
        const PieceSpan span = piece_of(record_.size_bytes, index);
        CoreResult<bool> in_place = false;
        if (span.length > 0 && span.offset + span.length <= plaintext_.size()) {
            in_place = open_chunk_into(
                key_, record_.id, index, record_.chunk_count, sealed.body.bytes(),
                plaintext_.span().subspan(static_cast<std::size_t>(span.offset), span.length));
        }
        std::optional<CoreResult<common::SecretBytes>> piece;
        if (in_place && !*in_place)
            piece.emplace(
                open_chunk(key_, record_.id, index, record_.chunk_count, sealed.body.bytes()));
        sealed = rest::HttpResponse{};
        lock.lock();
        if (!in_place) {
            if (!failure_) failure_.emplace(std::move(in_place.error()));
        } else if (piece && !*piece) {
            if (!failure_) failure_.emplace(std::move(piece->error()));
        } else if (piece) {
            slots_[i].piece.emplace(std::move(**piece));
        } else {
            slots_[i].in_place = span;
        }
        place_in_order();
        changed_.notify_all();
    }

    // Every opened chunk whose predecessors are placed, in order, each right after them.
    // A chunk opened in place is there already, unless a shorter one came before it; it
    // then moves down, within its own place and the room the shorter one left.
    void place_in_order() {
        while (!failure_ && placed_ < slots_.size()) {
            Slot& slot = slots_[placed_];
            if (slot.in_place) {
                const PieceSpan span = *slot.in_place;
                if (span.offset != filled_)
                    std::memmove(plaintext_.data() + filled_,
                                 plaintext_.data() + static_cast<std::size_t>(span.offset),
                                 span.length);
                filled_ += span.length;
                slot.in_place.reset();
            } else if (slot.piece) {
                const common::SecretBytes& piece = *slot.piece;
                if (piece.size() > plaintext_.size() - filled_) {
                    failure_.emplace(
                        CoreError::invalid_argument("Attachment size does not match its metadata"));
                    return;
                }
                std::copy(piece.data(), piece.data() + piece.size(), plaintext_.data() + filled_);
                filled_ += piece.size();
                slot.piece.reset();
            } else {
                return;
            }
            ++placed_;
        }
    }

    const AttachmentKey& key_;
    const sp::AttachmentInfo& record_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    common::SecretBytes plaintext_;
    bool made_ = false;  // the plaintext has its room
    std::vector<Slot> slots_;
    std::deque<std::size_t> waiting_;
    std::size_t placed_ = 0;
    std::size_t filled_ = 0;
    std::optional<CoreError> failure_;
};

// Requests `make` makes for chunks 0 to count - 1 and their answers: the first chunk
// alone, then the others, as many at once as its pace allows.
void stream_chunks(const rest::Transport& transport, std::size_t count,
                   const rest::Transport::MakeRequest& make,
                   const rest::Transport::OnAnswer& on_answer,
                   const rest::Transport::ShouldStop& should_stop) {
    if (count == 0) return;
    const auto start = std::chrono::steady_clock::now();
    transport.send_stream(1, make, 1, on_answer, should_stop);
    if (count <= 1 || should_stop()) return;
    const auto in_flight = chunks_in_flight(std::chrono::steady_clock::now() - start);
    transport.send_stream(
        count - 1, [&](std::size_t i) { return make(i + 1); }, in_flight,
        [&](std::size_t i, rest::Transport::Answer answer) { on_answer(i + 1, std::move(answer)); },
        should_stop);
}

}  // namespace

std::size_t chunks_in_flight(std::chrono::nanoseconds first_chunk) {
    const auto room = std::chrono::nanoseconds(rest::kApplicationTimeout) / 2;
    if (first_chunk.count() <= 0) return kChunksInFlight;
    const auto fits = static_cast<std::size_t>(room / first_chunk);
    return std::clamp<std::size_t>(fits, 1, kChunksInFlight);
}

CoreResult<void> send_chunks(const Context& context, const common::Uuid& attachment_id,
                             const SealedUpload& sealed, const PlaintextFile* file) {
    const auto count = static_cast<std::size_t>(std::max(sealed.chunk_count, 0));
    if (count == 0) return {};
    const auto& cloud = context.cloud;
    SealedAhead ahead(sealed, attachment_id, file);
    std::optional<CoreError> failure;
    std::size_t stored = 0;
    {
        std::jthread sealer([&](const std::stop_token& stop) { ahead.seal_ahead(stop); });
        stream_chunks(
            context.transport, count,
            [&](std::size_t i) -> std::optional<rest::HttpRequest> {
                auto chunk = ahead.take(i);
                if (!chunk) {
                    if (!failure) failure.emplace(std::move(chunk.error()));
                    return std::nullopt;
                }
                return rest::attachment_chunk_upload(cloud.server_url, cloud.token.view(),
                                                     attachment_id, static_cast<std::int32_t>(i),
                                                     std::move(*chunk));
            },
            [&](std::size_t, rest::Transport::Answer answer) {
                auto read = rest::read_chunk_upload(std::move(answer));
                if (read) {
                    ++stored;
                } else if (!failure) {
                    failure.emplace(std::move(read.error()));
                }
            },
            [&] { return failure.has_value(); });
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (stored != count)
        return std::unexpected(CoreError::other("upload_chunk → not every chunk was sent"));
    return {};
}

CoreResult<common::SecretBytes> receive_chunks(const Context& context,
                                               const DownloadBinding& binding,
                                               const sp::AttachmentInfo& record,
                                               const AttachmentKey& key) {
    const auto count = static_cast<std::size_t>(std::max(record.chunk_count, 0));
    const auto& cloud = context.cloud;
    OpenedInOrder opened(key, record);
    {
        std::jthread opener([&](const std::stop_token& stop) { opened.open_arriving(stop); });
        stream_chunks(
            context.transport, count,
            [&](std::size_t i) -> std::optional<rest::HttpRequest> {
                if (!opened.make_room()) return std::nullopt;
                return rest::attachment_chunk_download(cloud.server_url, cloud.token.view(),
                                                       record.id, static_cast<std::int32_t>(i));
            },
            [&](std::size_t i, rest::Transport::Answer answer) {
                if (auto held = binding.check(context); !held) {
                    opened.fail(std::move(held.error()));
                    return;
                }
                auto sealed = rest::read_chunk_download(std::move(answer));
                if (!sealed) {
                    opened.fail(std::move(sealed.error()));
                    return;
                }
                opened.received(i, std::move(*sealed));
            },
            [&] { return opened.failed() || !binding.holds(context); });
    }
    if (auto held = binding.check(context); !held) return std::unexpected(std::move(held.error()));
    return opened.finish();
}

}  // namespace corvane::core::attachments
