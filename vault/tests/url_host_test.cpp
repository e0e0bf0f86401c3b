#include "vault/url_host.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

namespace corvane::vault {
namespace {
namespace url_host_test {

// The table holds inputs with the hostname a WHATWG URL parser gives for them, or
// null where it rejects the input; url_hosts.js regenerates it.
TEST(UrlHostTest, AgreesWithTheReferenceParser) {
    std::ifstream file(std::string(CORVANE_TEST_DATA_DIR) + "/url_hosts.json");
    ASSERT_TRUE(file) << "missing url_hosts.json";
    std::stringstream text;
    text << file.rdbuf();
    const auto table = nlohmann::json::parse(text.str());
    ASSERT_GT(table.size(), 100u);
    for (const auto& row : table) {
        const std::string input = row[0].get<std::string>();
        const UrlHost parsed = parse_url_host(input);
        if (row[1].is_null()) {
            EXPECT_EQ(parsed.kind, UrlHost::Kind::failure) << input << " gave " << parsed.host;
            continue;
        }
        const std::string expected = row[1].get<std::string>();
        ASSERT_NE(parsed.kind, UrlHost::Kind::failure) << input;
        // The reference shows both a missing and an empty host as "".
        EXPECT_EQ(parsed.kind == UrlHost::Kind::host ? parsed.host : std::string(), expected)
            << input;
    }
}

// The address without query and fragment, as Node's URL (the reference parser) gives
// protocol, "//", host and pathname; none where it refuses the text.
TEST(UrlHostTest, WebUrlsAreSerialisedUpToTheirPath) {
    struct Case {
        std::string input;
        std::optional<std::string> serialised;
        bool credentials = false;
    };
    const Case cases[] = {
        {"https://Example.COM/a/b?q=1#f", "https://example.com/a/b"},
        {"HTTPS://example.com:443/x", "https://example.com/x"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"https://example.com:", "https://example.com/"},
        {"https:example.com/a", "https://example.com/a"},
        {R"(https:\\example.com\a\b)", "https://example.com/a/b"},
        {"https://example.com/a/../b/./c/..", "https://example.com/b/"},
        {"https://example.com/a/%2e%2E/b", "https://example.com/b"},
        {"https://example.com/a/.", "https://example.com/a/"},
        {"https://example.com/.%2e/", "https://example.com/"},
        {"https://example.com/a b^`{}<>\"|~[]\xC3\xA9",
         "https://example.com/a%20b^%60%7B%7D%3C%3E%22|~[]%C3%A9"},
        {"https://example.com/%zz/%41", "https://example.com/%zz/%41"},
        {"https://b\xC3\xBC"
         "cher.de/",
         "https://xn--bcher-kva.de/"},
        {"https://[::1]:8080/p", "https://[::1]:8080/p"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"  https://example.com/\t\na  ", "https://example.com/a"},
        {"https://example.com?x", "https://example.com/"},
        {"https://example.com#x", "https://example.com/"},
        {"https://user@example.com/", "https://example.com/", true},
        {"https://u:p@example.com/", "https://example.com/", true},
        {"https://:p@example.com/", "https://example.com/", true},
        {"https://:@example.com/", "https://example.com/"},
        {"wss://x.test:443/", "wss://x.test/"},
        {"http://example.com", "http://example.com/"},
        {"https://exa mple.com/", std::nullopt},
        {"https://", std::nullopt},
        {"https:///", std::nullopt},
        {"https://example.com:65536/", std::nullopt},
        {"example.com", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"mailto:a@example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_web_url(c.input);
        ASSERT_EQ(parsed.has_value(), c.serialised.has_value()) << c.input;
        if (!parsed) continue;
        EXPECT_EQ(parsed->without_query(), *c.serialised) << c.input;
        EXPECT_EQ(parsed->has_credentials, c.credentials) << c.input;
    }
}

// IDNA follows UTS-46 with the URL Standard's flags (Bidi and ContextJ checks
// on): a left-to-right label holding Arabic-Indic digits, and a punycode label
// that decodes to plain ASCII, are refused, as ICU refuses them.
TEST(UrlHostTest, AppliesTheIdnaValidityChecks) {
    EXPECT_EQ(parse_url_host("https://a\u0663.example/").kind, UrlHost::Kind::failure);
    EXPECT_EQ(parse_url_host("https://xn--axn--.example/").kind, UrlHost::Kind::failure);
    EXPECT_EQ(parse_url_host("https://a\u200cb.example/").kind, UrlHost::Kind::failure);
    EXPECT_EQ(parse_url_host("https://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example/").host,
              "xn--mgbcd4a2b0d2b.example");
}

// ICU refuses a label of digits alone beside a right-to-left label under the
// Bidi rule; such a label is let through, while every other label stays held to
// the rule and a final digit label still has to be an IPv4 address.
TEST(UrlHostTest, DigitLabelsBesideRightToLeftLabels) {
    const struct {
        const char* input;
        const char* host;  // null: refused
    } cases[] = {
        {"https://1.\u064a/", "1.xn--mhb"},         {"https://12.\u05d0\u05d1/", "12.xn--4dbc"},
        {"https://1.\u05d0.com/", "1.xn--4db.com"}, {"https://0a.\u05d0/", nullptr},
        {"https://1.a\u0663.example/", nullptr},    {"https://\u064a.1/", nullptr},
    };
    for (const auto& c : cases) {
        const UrlHost parsed = parse_url_host(c.input);
        if (c.host == nullptr) {
            EXPECT_EQ(parsed.kind, UrlHost::Kind::failure) << c.input << " gave " << parsed.host;
        } else {
            EXPECT_EQ(parsed.kind, UrlHost::Kind::host) << c.input;
            EXPECT_EQ(parsed.host, c.host) << c.input;
        }
    }
}

TEST(UrlHostTest, TellsAMissingHostFromAnEmptyOne) {
    EXPECT_EQ(parse_url_host("mailto:a@b.example").kind, UrlHost::Kind::no_host);
    EXPECT_EQ(parse_url_host("foo:/path").kind, UrlHost::Kind::no_host);
    const UrlHost file = parse_url_host("file:///etc");
    EXPECT_EQ(file.kind, UrlHost::Kind::host);
    EXPECT_EQ(file.host, "");
}

TEST(UrlHostTest, SurvivesHostileText) {
    const std::string long_labels = "https://" + std::string(100000, 'a') + ".example/";
    EXPECT_EQ(parse_url_host(long_labels).host.size(), 100008u);
    const std::string many_dots = "https://" + std::string(50000, '.') + "1/";
    EXPECT_EQ(parse_url_host(many_dots).kind, UrlHost::Kind::failure);
    EXPECT_EQ(parse_url_host("https://\xFF\xFE.example/").kind, UrlHost::Kind::failure);
    EXPECT_EQ(parse_url_host("foo://\xFF/").host, "%EF%BF%BD");
    EXPECT_EQ(parse_url_host("https://[" + std::string(1000, ':') + "]/").kind,
              UrlHost::Kind::failure);
}

}  // namespace url_host_test
}  // namespace
}  // namespace corvane::vault
