// Stands in for the cloud transport until the libcurl client lands: every request
// fails as a network error, so each caller takes its ordinary offline path.
#include "core/http_client.hpp"

namespace corvane::core {

std::expected<SharedHttpClient, std::string> build_http_client(const HttpClientOptions&) {
    return unavailable_http_client();
}

}  // namespace corvane::core
