#include "crypto/kdf_params.hpp"

#include <type_traits>

#include "common/json/record.hpp"

namespace corvane::crypto {

constexpr auto json_record(std::type_identity<KdfParams>) {
    namespace j = common::json;
    return j::record<KdfParams>("KdfParams", j::required("algorithm", &KdfParams::algorithm),
                                j::required("memory_kb", &KdfParams::memory_kb),
                                j::required("iterations", &KdfParams::iterations),
                                j::required("parallelism", &KdfParams::parallelism));
}

}  // namespace corvane::crypto

CORVANE_JSON_DEFINE_CODEC(corvane::crypto::KdfParams);
