// SHA-256 digests for the verified backup copy of the vault file and for the
// checksums of archived item versions; the copy itself is Database::backup_to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "storage/error.hpp"

namespace corvane::storage {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// The digest of a file's whole contents, read in 64 KiB chunks.
std::expected<Sha256Digest, StorageError> file_sha256(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits of SHA-256 over `bytes`: the form of
// `item_versions`.`checksum_sha256`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace corvane::storage
