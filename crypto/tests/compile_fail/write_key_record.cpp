// A record holding a key cannot be written into a plain std::string.
#include "common/json/json.hpp"
#include "crypto/key_json.hpp"
#include "crypto/keys.hpp"

namespace j = corvane::common::json;

struct Wrapped {
    corvane::crypto::VaultKey key;
};
constexpr auto json_record(std::type_identity<Wrapped>) {
    return j::record<Wrapped>("Wrapped", j::required("key", &Wrapped::key));
}

int main() {
    const Wrapped wrapped;
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    const std::string text = j::write(wrapped);
#else
    const corvane::common::SecretString text = j::write_secret(wrapped);
#endif
    return text.empty() ? 1 : 0;
}
