// A codec declared as holding no secret, for a record that holds one, fails where
// it is defined, so write() could never let the secret through.
#include <string>

#include "common/json/declare.hpp"
#include "common/json/record.hpp"

namespace app {
struct Note {
    corvane::common::SecretString text;
};
}  // namespace app

#ifndef CORVANE_COMPILE_FAIL_CONTROL
CORVANE_JSON_DECLARE_CODEC(app::Note);
#else
CORVANE_JSON_DECLARE_SECRET_CODEC(app::Note);
#endif

namespace app {
constexpr auto json_record(std::type_identity<Note>) {
    namespace j = corvane::common::json;
    return j::record<Note>("Note", j::required("text", &Note::text));
}
}  // namespace app

CORVANE_JSON_DEFINE_CODEC(app::Note);

int main() { return 0; }
