/*
 * Describes the JSON form of a completed sign-in's answer, with both fields required, and defines
 * its codec.
 */
#include "desktop/commands/cloud_session.hpp"

#include "common/json/record.hpp"

namespace corvane::desktop::commands {

// The type_identity argument selects this description by type without needing a CloudLoginResult
// value.
constexpr auto json_record(std::type_identity<CloudLoginResult>) {
    namespace j = common::json;
    return j::record<CloudLoginResult>("CloudLoginResult",
                                       j::required("device_id", &CloudLoginResult::device_id),
                                       j::required("server_url", &CloudLoginResult::server_url));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::CloudLoginResult);
