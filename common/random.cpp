/*
 * Fills buffers with random bytes from the kernel, or from a replacement source if one is
 * installed, looked up under a mutex on each call.
 */
#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace corvane::common {
namespace {

std::mutex source_mutex;
std::shared_ptr<const RandomSource> test_source;

std::expected<void, RandomError> fill_from_os(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        // Resumes after the bytes already filled: with 300 wanted and 256 received, the next call
        // asks for 44 at offset 256.
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(RandomError{.os_error = errno});
        }
        // Large requests and signals can end a call early.
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out) noexcept {
    std::shared_ptr<const RandomSource> source;
    {
        // Held only for the copy; the shared pointer keeps the source alive if another thread
        // replaces it mid-call.
        std::lock_guard lock(source_mutex);
        source = test_source;
    }
    if (source) {
        return (*source)(out);
    }
    return fill_from_os(out);
}

void set_random_source_for_testing(RandomSource source) {
    std::shared_ptr<const RandomSource> installed;
    // An empty function leaves the pointer null, which sends fill_random back to the kernel.
    if (source) {
        installed = std::make_shared<const RandomSource>(std::move(source));
    }
    std::lock_guard lock(source_mutex);
    test_source = std::move(installed);
}

}  // namespace corvane::common
