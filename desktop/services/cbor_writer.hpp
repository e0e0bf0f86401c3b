// Just enough CBOR (RFC 8949) to write what an authenticator's answer is made of: the
// "none" attestation object around the authenticator data, and COSE keys. Items are
// written in the order given, with the shortest length forms, so a caller that adds map
// keys in CTAP's canonical order gets canonical CBOR.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::desktop::passkey {

class CborWriter {
public:
    void integer(std::int64_t value);
    void bytes(std::span<const std::uint8_t> value);
    void text(std::string_view value);
    // The header of a map of `pairs` key-value pairs; the pairs follow.
    void map(std::uint64_t pairs);

    const std::vector<std::uint8_t>& data() const noexcept { return data_; }
    std::vector<std::uint8_t> take() noexcept { return std::move(data_); }

private:
    void head(std::uint8_t major, std::uint64_t argument);
    std::vector<std::uint8_t> data_;
};

// {"fmt": "none", "attStmt": {}, "authData": auth_data}: what a registration answers
// when no attestation was asked for.
std::vector<std::uint8_t> none_attestation_object(std::span<const std::uint8_t> auth_data);

}  // namespace corvane::desktop::passkey
