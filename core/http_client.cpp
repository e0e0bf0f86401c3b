/*
 * A fallback client that holds no state and turns each request into an error naming its URL.
 */
#include "core/http_client.hpp"

namespace corvane::core {
namespace {

class UnavailableHttpClient final : public HttpClient {
public:
    CoreResult<HttpResponse> send(const HttpRequest& request) override {
        return std::unexpected(
            CoreError::network("error sending request for url (" + request.url + ")"));
    }
};

}  // namespace

SharedHttpClient unavailable_http_client() {
    // Built once, even when first calls race; every caller shares this instance.
    static const SharedHttpClient client = std::make_shared<UnavailableHttpClient>();
    return client;
}

}  // namespace corvane::core
