// Helpers the service's tests share: request bodies as a client sends them, and
// the common calls (register, sign in, push, pull) with their checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/test_server.hpp"
#include "cloud/tests/client.hpp"
#include "common/json/value.hpp"
#include "common/testing/temp_dir.hpp"

namespace corvane::cloud::testing {

using Json = common::json::Value;

// An auth hash as 64 hex characters, its doubled form (SHA-256 of that text),
// and the wrong doubling (SHA-256 of the 32 raw bytes).
inline constexpr const char* kHash =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr const char* kDoubled =
    "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e";
inline constexpr const char* kRawBytesDoubled =
    "4884fdaafea47c29fea7159d0daddd9c085d6200e1359e85bb81736af6b7c837";
inline constexpr const char* kOtherHash =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
inline constexpr const char* kOtherDoubled =
    "7b9d07f2404b102b3c62fede026097c5ab81668f18414abd8ea560cecb008006";

Json byte_array(std::size_t size, std::uint8_t fill);
Json kdf_json();
// The ten members of a registration.
Json register_body(const std::string& email, const std::string& doubled = kDoubled);

struct SignedIn {
    std::string access_token;
    std::string refresh_token;
    std::string device_id;
    Json answer;
};

// Registers (expects 201) and returns nothing; signs in (expects 200).
void register_account(std::uint16_t port, const std::string& email,
                      const std::string& doubled = kDoubled);
SignedIn sign_in(std::uint16_t port, const std::string& email, const std::string& hash = kHash,
                 const std::optional<std::string>& device_name = std::nullopt);

// "00000000-0000-4000-8000-0000000000NN"-style ids, ordered by `n`.
std::string uuid_text(unsigned n);
Json item_json(const std::string& id, std::uint8_t fill = 1, bool deleted = false);
Json folder_json(const std::string& id, std::uint8_t fill = 9, bool deleted = false);
Json push_body(const std::vector<std::pair<Json, std::int64_t>>& changes,
               const std::vector<Json>& folders = {});
Reply push(std::uint16_t port, const std::string& token, const Json& body,
           std::int32_t key_generation = 1);
Reply pull(std::uint16_t port, const std::string& token, std::int64_t since,
           std::size_t limit = 500,
           const std::optional<std::pair<std::int64_t, std::string>>& after = std::nullopt);

// The server's state as stored items, for writes as another device.
StoredItem stored_item(const std::string& id, std::uint8_t fill = 1);

}  // namespace corvane::cloud::testing
