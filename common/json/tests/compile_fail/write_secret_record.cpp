// A record holding a SecretString cannot be written into a plain std::string.
#include "common/json/json.hpp"

namespace j = corvane::common::json;

struct Login {
    std::string user;
    corvane::common::SecretString password;
};
constexpr auto json_record(std::type_identity<Login>) {
    return j::record<Login>("Login", j::required("user", &Login::user),
                            j::required("password", &Login::password));
}

int main() {
    const Login login{"alice", "hunter2"};
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    // The one secret member decides for the whole record, although user is a plain string. The
    // control keeps the same record and differs only in the call and in the SecretString that
    // takes the result.
    const std::string text = j::write(login);
#else
    const corvane::common::SecretString text = j::write_secret(login);
#endif
    return text.empty() ? 1 : 0;
}
