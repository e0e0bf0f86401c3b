/*
 * Supplies the costs for new accounts, from the defaults or a process-wide test override, and
 * defines how KdfParams maps to JSON.
 */
#include "crypto/kdf_params.hpp"

#include <mutex>
#include <type_traits>

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"
#include "crypto/kdf_costs.hpp"

namespace corvane::crypto {
namespace {

std::mutex costs_mutex;
std::optional<KdfParams> test_costs;

}  // namespace

KdfParams new_account_costs() {
    std::lock_guard lock(costs_mutex);
    // The copy is made while the lock is held, so a concurrent setter cannot change it halfway.
    return test_costs.value_or(KdfParams{});
}

void set_account_costs_for_testing(std::optional<KdfParams> costs) {
    std::lock_guard lock(costs_mutex);
    test_costs = std::move(costs);
}

constexpr auto json_record(std::type_identity<KdfParams>) {
    namespace j = common::json;
    // The positional form tells fields apart by this order alone; swapping two numeric entries
    // would silently exchange their values.
    return j::record<KdfParams>("KdfParams", j::required("algorithm", &KdfParams::algorithm),
                                j::required("memory_kb", &KdfParams::memory_kb),
                                j::required("iterations", &KdfParams::iterations),
                                j::required("parallelism", &KdfParams::parallelism));
}

}  // namespace corvane::crypto

CORVANE_JSON_DEFINE_CODEC(corvane::crypto::KdfParams);
