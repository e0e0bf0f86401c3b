// Outside input to the service: any method, target (path and query), header and
// body reaches the routes, with a valid bearer token or without; the header
// field is also tried as a Host header on the network side's check, and as the
// address of a message. Nothing may crash, and every answer is a well-formed
// status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/mail.hpp"
#include "cloud/request_policy.hpp"
#include "cloud/service.hpp"

namespace {

using corvane::cloud::AccountSpec;
using corvane::cloud::HttpRequest;
using corvane::cloud::Service;

// Takes every message and keeps none: the fuzzer registers accounts by the
// thousand.
struct DroppingMailer final : corvane::cloud::Mailer {
    std::expected<void, std::string> send(const corvane::cloud::MailMessage&,
                                          corvane::common::Timestamp) override {
        return {};
    }
};

struct Setup {
    std::unique_ptr<Service> service;
    std::string token;
    std::string device;
    Setup() {
        corvane::cloud::ServiceOptions options;
        options.test_mode = true;
        options.mailer = std::make_shared<DroppingMailer>();
        service = std::move(*Service::open(options, {}));
        AccountSpec spec;
        spec.email = "fuzz@example.com";
        spec.auth_hash = std::string(64, 'a');
        service->create_account(spec);
        auto session = service->create_device("fuzz@example.com", "Fuzz", "desktop");
        token = session->access_token;
        device = session->device_id.to_string();
    }
};

// Fields separated by NUL bytes: method, target, x-key-generation, body.
std::string_view next_field(std::string_view& rest) {
    const auto end = rest.find('\0');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    HttpRequest request;
    request.method = std::string(next_field(rest));
    request.target = "/api/v1" + std::string(next_field(rest));
    // "{device}" in a target stands for the signed-in device's id.
    if (const auto at = request.target.find("{device}"); at != std::string::npos)
        request.target.replace(at, 8, setup.device);
    const std::string_view generation = next_field(rest);
    if (!generation.empty())
        request.headers.emplace_back("x-key-generation", std::string(generation));
    if (flags & 1) request.headers.emplace_back("authorization", "Bearer " + setup.token);
    request.body = std::string(rest);
    request.remote_address = "127.0.0.1";
    if (flags & 2) {
        const auto admission = setup.service->admit_websocket(request);
        if (admission.refusal && admission.refusal->response.status < 100) std::abort();
    }
    HttpRequest with_host = request;
    with_host.headers.emplace_back("host", std::string(generation));
    for (const char* listen : {"127.0.0.1", "::1", "0.0.0.0"}) {
        const auto refusal = corvane::cloud::foreign_request_refusal(with_host, listen);
        if (refusal && refusal->status != 403) std::abort();
    }
    const auto mail = corvane::cloud::compose_message(
        corvane::cloud::reset_message(generation, "token", std::chrono::seconds(3600)),
        corvane::cloud::kDefaultMailFrom, corvane::common::Timestamp{0, 0});
    // Whatever the address, the header keeps its eight lines: none smuggled in.
    if (mail) {
        const std::string_view header = std::string_view(*mail).substr(0, mail->find("\r\n\r\n"));
        std::size_t lines = 1;
        for (const char c : header) lines += c == '\n' ? 1 : 0;
        if (lines != 8) std::abort();
    }
    const auto answer = setup.service->handle(request);
    if (answer.response.status < 100 || answer.response.status > 599) std::abort();
    // Keep the recorded requests from growing without end.
    setup.service->clear_requests();
    return 0;
}
