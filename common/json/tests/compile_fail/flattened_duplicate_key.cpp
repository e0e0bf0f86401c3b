// A flattened sub-record whose key the parent also declares fails the build.
#include "common/json/json.hpp"

namespace j = corvane::common::json;

struct Hints {
    std::uint32_t level = 0;
};
constexpr auto json_record(std::type_identity<Hints>) {
    return j::record<Hints>("Hints", j::required("level", &Hints::level));
}

struct Message {
    std::uint32_t version = 0;
    Hints hints;
};
constexpr auto json_record(std::type_identity<Message>) {
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    // The parent gives its version member the key "level", and flattening puts the key of Hints
    // into the same object, so one key would stand for two members. The control changes only that
    // key, to "version".
    return j::record<Message>("Message", j::required("level", &Message::version),
                              j::flattened(&Message::hints));
#else
    return j::record<Message>("Message", j::required("version", &Message::version),
                              j::flattened(&Message::hints));
#endif
}

int main() { return j::write(Message{}).empty() ? 1 : 0; }
