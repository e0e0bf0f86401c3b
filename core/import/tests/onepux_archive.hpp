// A 1PUX archive as an export of a real account looks: one account with a few
// vaults, mostly logins (user name, password, web addresses, now and then a
// one-time code, tags or an older password), some cards, notes, identities and
// plain passwords. For the tests and the benchmarks that need many items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::core::import::testing {

// The "export.data" text of `items` items spread over `vaults` vaults, the same
// for the same seed.
std::string realistic_export_data(std::size_t items, std::size_t vaults, std::uint64_t seed);
// That text, with "export.attributes", as a deflated archive.
std::vector<std::uint8_t> realistic_archive(std::size_t items, std::size_t vaults,
                                            std::uint64_t seed);

}  // namespace corvane::core::import::testing
