// Feeds arbitrary bytes through the host's frame reader and message handling, with a
// stand-in desktop whose answer (status, how its body arrived, the body) comes from the
// same bytes. Besides crashes it checks that every reply is JSON that fits one frame,
// carries "id" and "payload", and that no message costs more than two requests.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/bin/corvane_nmh.hpp"
#include "desktop/bin/frames.hpp"

using namespace corvane::nmh;

namespace {

constexpr std::array<long, 8> kStatuses{200, 204, 302, 400, 401, 409, 429, 500};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = kStatuses[data[0] % kStatuses.size()];
    const std::uint8_t mode = data[1];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    // A memory file reads like the browser's pipe, ending where the input ends.
    const int fd = ::memfd_create("nmh-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (::write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }

    for (;;) {
        const auto frame = read_frame(fd);
        if (!frame) break;

        int requests = 0;
        const Transport transport =
            [&](const Route&,
                const std::optional<std::string>& body) -> std::expected<HttpAnswer, NoAnswer> {
            ++requests;
            if ((mode & 0x03) == 0) return std::unexpected(NoAnswer{});
            HttpAnswer answer{.status = status};
            // The desktop's answer: the request's own body, or the raw frame bytes.
            answer.body = (mode & 0x04) != 0 || !body ? *frame : *body;
            answer.body_read = (mode & 0x03) == 1   ? BodyRead::complete
                               : (mode & 0x03) == 2 ? BodyRead::interrupted
                                                    : BodyRead::too_large;
            return answer;
        };

        const auto direct = decode_body(HttpAnswer{.status = status, .body = *frame});
        if (direct && !parse_json(direct->dump())) std::abort();

        const auto reply = handle_frame(*frame, transport);
        if (requests > 2) std::abort();
        if (!reply) continue;
        if (reply->size() > kMaxFrameBytes) std::abort();
        const auto parsed = parse_json(*reply);
        if (!parsed || !parsed->is_object() || parsed->size() != 2 || !parsed->contains("id") ||
            !parsed->contains("payload")) {
            std::abort();
        }
    }
    (void)::close(fd);  // a memory file: nothing to lose
    return 0;
}
