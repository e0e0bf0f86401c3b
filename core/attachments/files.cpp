#include "core/attachments/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

namespace corvane::core::attachments {

std::expected<common::SecretBytes, ReadFailure> read_whole_file(const std::string& path,
                                                                std::optional<std::size_t> limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ReadFailure{.code = errno});
    common::SecretBytes out;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return std::unexpected(ReadFailure{.code = code});
        }
        if (got == 0) break;
        if (limit && static_cast<std::size_t>(got) > *limit - out.size()) {
            ::close(fd);
            return std::unexpected(ReadFailure{.too_large = true});
        }
        out.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return out;
}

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

}  // namespace corvane::core::attachments
