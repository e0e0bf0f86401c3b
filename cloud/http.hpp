// The service's view of one HTTP exchange, free of the network library: what
// the handlers read and what they answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query as sent, "/api/v1/sync?since_revision=0"
    Headers headers;     // names in lower case
    std::string body;
    std::string remote_address;

    // The first header of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
    std::string_view path() const;
    std::string_view query() const;
};

struct HttpResponse {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::string content_type = "application/json";
};

// "%41b" into "Ab" ("+" stays "+"); nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// "a=1&b=2" into its pairs, percent-decoded ("+" stays "+"); nullopt for a
// malformed escape.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

}  // namespace corvane::cloud
