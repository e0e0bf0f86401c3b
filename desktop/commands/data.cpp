#include "desktop/commands/data.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/private_file.hpp"
#include "common/utf8.hpp"

namespace corvane::desktop::commands {
namespace {

AppError from_file_error(const common::FileError& error) {
    using common::FileStep;
    switch (error.step) {
        case FileStep::Check:
            if (error.code == ELOOP)
                return AppError::invalid_input("Export destination is a symbolic link");
            [[fallthrough]];
        case FileStep::Create:
            return AppError::internal("Create export file: " + os_error_text(error.code));
        case FileStep::Write:
            return AppError::internal("Write export file: " + os_error_text(error.code));
        case FileStep::Sync:
            return AppError::internal("Sync export file: " + os_error_text(error.code));
        case FileStep::Rename:
        case FileStep::SyncFolder:
            return AppError::internal("Finalize export file: " + os_error_text(error.code));
    }
    return AppError::internal("Finalize export file: " + os_error_text(error.code));
}

}  // namespace

std::string os_error_text(int code) { return common::os_error_text(code); }

AppResult<std::uint64_t> write_private_file(std::string_view path,
                                            std::span<const std::uint8_t> data) {
    const std::filesystem::path target(path);
    // The root and the empty path have nothing above them.
    if (!target.has_relative_path())
        return std::unexpected(
            AppError::invalid_input("Export destination has no parent directory"));
    const std::filesystem::path parent = target.parent_path();
    struct stat info {};
    // Followed through links; an empty parent (a bare file name) is no folder either.
    if (parent.empty() || ::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::unexpected(
            AppError::invalid_input("Export destination directory does not exist"));
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !common::is_valid_utf8(name))
        return std::unexpected(AppError::invalid_input("Invalid export filename"));

    // An unnamed file in the target's folder (or a temporary one beside it), 0600, full
    // write, data sync, then its name and the folder's flush; a failure or a kill leaves
    // nothing of it, and a temporary a killed writer left is swept.
    if (auto written = common::write_private_file(target, data, common::WriteMode::Replace,
                                                  common::Content::Plaintext);
        !written) {
        return std::unexpected(from_file_error(written.error()));
    }
    return static_cast<std::uint64_t>(data.size());
}

}  // namespace corvane::desktop::commands
