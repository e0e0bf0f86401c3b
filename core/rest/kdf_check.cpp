/*
 * Decides whether key-derivation costs named by the service may be used. check_service_kdf_params
 * compares them with a floor and several ceilings, and the first broken rule gives the error text;
 * check_sign_in_kdf_params runs the same checks and then demands equality with the costs already
 * used. The floor is that of a new account unless a test has overridden it, and the override is
 * process-wide state behind a mutex.
 */
#include "core/rest/kdf_check.hpp"

#include <algorithm>
#include <mutex>

#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"

namespace corvane::core::rest {
namespace {

constexpr std::uint32_t kMaxLanes = 16'777'215;  // Argon2's own limit, 2^24 - 1

std::mutex floor_mutex;
std::optional<crypto::KdfParams> floor_override;

crypto::KdfParams current_floor() {
    std::lock_guard lock(floor_mutex);
    return floor_override ? *floor_override : crypto::new_account_costs();
}

}  // namespace

std::expected<crypto::KdfParams, std::string> check_service_kdf_params(
    const sync_protocol::KdfParamsDto& params) {
    // Taken once as a copy, so the comparisons and the texts quoting the floor agree even if it is
    // changed meanwhile.
    const crypto::KdfParams floor = current_floor();
    const auto refuse = [](const std::string& why) {
        return std::unexpected("unacceptable key-derivation parameters from the cloud service: " +
                               why);
    };
    if (params.algorithm != "argon2id") return refuse("the algorithm is not argon2id");
    if (params.memory_kb < floor.memory_kb) {
        return refuse("memory below " + std::to_string(floor.memory_kb) + " KiB");
    }
    // Both ceilings must hold; the text names the lower one, which is the one that binds.
    if (params.memory_kb > kMaxServiceMemoryKb || params.memory_kb > crypto::kMaxMemoryKb) {
        return refuse("memory above " +
                      std::to_string(std::min(kMaxServiceMemoryKb, crypto::kMaxMemoryKb)) + " KiB");
    }
    if (params.iterations < floor.iterations) {
        return refuse("fewer than " + std::to_string(floor.iterations) + " passes");
    }
    if (params.iterations > crypto::kMaxIterations) {
        return refuse("more than " + std::to_string(crypto::kMaxIterations) + " passes");
    }
    if (params.parallelism < 1 || params.parallelism > kMaxLanes) {
        return refuse("the parallelism is out of range");
    }
    // This usually limits the lanes well before kMaxLanes does: 65536 KiB allows at most 8192.
    if (static_cast<std::uint64_t>(params.memory_kb) < 8ull * params.parallelism) {
        return refuse("less than 8 KiB of memory per lane");
    }
    // Multiplied in 64 bits, since 1048576 KiB times 4096 passes would wrap to 0 in 32. The limit
    // is 12582912: 192 passes at 65536 KiB, but only 12 at 1048576 KiB.
    if (static_cast<std::uint64_t>(params.memory_kb) * params.iterations > kMaxServiceCost) {
        return refuse("memory times passes above " + std::to_string(kMaxServiceCost));
    }
    return params;
}

std::expected<crypto::KdfParams, std::string> check_sign_in_kdf_params(
    const sync_protocol::KdfParamsDto& params, const crypto::KdfParams& used) {
    auto checked = check_service_kdf_params(params);
    if (!checked) return checked;
    // Costs within the limits can still fail here: 4 passes are refused when the sign-in was made
    // with 3.
    if (*checked != used) {
        return std::unexpected(
            std::string("unacceptable key-derivation parameters from the cloud service: not the "
                        "ones this sign-in was made with"));
    }
    return checked;
}

// Affects every later check in the process until it is called again, so a test has to restore the
// defaults with nullopt.
void set_service_kdf_floor_for_testing(std::optional<crypto::KdfParams> floor) {
    std::lock_guard lock(floor_mutex);
    floor_override = std::move(floor);
}

}  // namespace corvane::core::rest
