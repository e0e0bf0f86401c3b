// The codec of a SecretString converts only into the wiping tree, never into the
// plain strings of a Value.
#include "common/json/value_codec.hpp"

namespace j = corvane::common::json;

int main() {
    const corvane::common::SecretString secret("hunter2");
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    const auto value = j::Codec<corvane::common::SecretString>::to_value<j::Value>(secret);
#else
    const auto value = j::Codec<corvane::common::SecretString>::to_value<j::SecretValue>(secret);
#endif
    return value.is_string() ? 0 : 1;
}
