// A record holding SecretBytes, even inside an optional list, cannot be converted
// into a plain generic value.
#include "common/json/value_codec.hpp"

namespace j = corvane::common::json;

struct Envelope {
    std::optional<std::vector<corvane::common::SecretBytes>> chunks;
};
constexpr auto json_record(std::type_identity<Envelope>) {
    return j::record<Envelope>("Envelope", j::omitted("chunks", &Envelope::chunks));
}

int main() {
    const Envelope envelope;
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    const j::Value value = j::to_value(envelope);
#else
    const j::SecretValue value = j::to_secret_value(envelope);
#endif
    return value.is_object() ? 0 : 1;
}
