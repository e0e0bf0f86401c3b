/*
 * Exercises the website icon path from the outside in: which domain names may be looked up, which
 * socket addresses may be connected to, how an icon is fetched over HTTPS, and how the get_favicon
 * command caches the result. The pure rules are checked with tables of inputs. The rest runs
 * against a TLS server on loopback, whose recorded request list shows whether an answer came from
 * the network or from the cache. Cached icons are rows in the settings table under a "favicon:"
 * key, so command tests that look at the cache open the vault first. The harness clock stands
 * still unless a test sets it, which makes timestamps and expiry exact.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "core/session/session_handle.hpp"
#include "core/testing/tls_test_server.hpp"
#include "desktop/commands/favicon.hpp"
#include "desktop/services/favicon_cache.hpp"
#include "desktop/services/icon_fetcher.hpp"
#include "desktop/testing/command_harness.hpp"

namespace corvane::desktop {
namespace {
namespace favicon_test {

using core::testing::TestResponse;
using core::testing::TlsTestServer;
using testing::CommandHarness;

TEST(FaviconDomainFilter, OnlyPublicNamesPass) {
    // 63 characters is the longest label DNS allows. Three of them with their dots make 192, 57
    // more make 249, and ".com" brings the name to 253, the longest name that should pass.
    const std::string label(63, 'a');
    const std::string name253 =
        label + "." + label + "." + label + "." + std::string(57, 'b') + ".com";
    ASSERT_EQ(name253.size(), 253u);
    const struct {
        std::string domain;
        bool fetchable;
    } cases[] = {
        {"example.com", true},
        {"  Example.COM \t", true},
        {"www.example.co.uk", true},
        {name253, true},
        {"a" + name253, false},  // 254 bytes
        {"example.com/", false},
        {"example.com:443", false},
        {"exa_mple.com", false},
        {"münchen.de", false},
        {"192.168.1.1", false},
        {"8.8.8.8", false},
        {"printer.local", false},
        {"PRINTER.LOCAL", false},
        {"app.localhost", false},
        {"localhost", false},
        {"intranet", false},
        {"co.uk", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_fetchable_domain(c.domain), c.fetchable) << c.domain;
}

TEST(IconFetchAddresses, OnlyPublicUnicastAddressesMayBeConnectedTo) {
    const struct {
        const char* address;
        bool is_public;
    } cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"0.0.0.0", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.0.10", false},
        {"169.254.169.254", false},
        {"100.64.0.1", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"2606:4700::1111", true},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fd00::1", false},
        {"fc12::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"64:ff9b::7f00:1", false},
        {"2002:7f00:1::", false},
        {"2002:0808:0808::", true},
        {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        // sockaddr_storage is large and aligned enough for either family, and zeroing it leaves
        // port, flow and scope fields defined.
        sockaddr_storage storage{};
        socklen_t length = 0;
        // A colon occurs in IPv6 text but never in dotted IPv4, so it is enough to choose the
        // family.
        if (std::string_view(c.address).find(':') == std::string_view::npos) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            // inet_pton returns 1 only when the text parsed. Without this stop, a mistyped table
            // row would leave an all-zero address, which is refused anyway, and the row would seem
            // to pass.
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &v4->sin_addr), 1) << c.address;
            length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1) << c.address;
            length = sizeof(sockaddr_in6);
        }
        EXPECT_EQ(is_public_address(reinterpret_cast<const sockaddr*>(&storage), length),
                  c.is_public)
            << c.address;
    }
}

TEST(IconFetchAddresses, ContentTypeIsTheHeaderWhenItIsPlainText) {
    EXPECT_EQ(icon_content_type(std::nullopt), "image/x-icon");
    EXPECT_EQ(icon_content_type(""), "image/x-icon");
    EXPECT_EQ(icon_content_type("image/png"), "image/png");
    EXPECT_EQ(icon_content_type("text/html; charset=utf-8"), "text/html; charset=utf-8");
    // A byte outside ASCII, or a control character as in the next line, discards the whole header
    // value in favour of the default type; the value is not trimmed or repaired.
    EXPECT_EQ(icon_content_type("image/png\xe9"), "image/x-icon");
    EXPECT_EQ(icon_content_type(std::string("image/\x01png")), "image/x-icon");
}

std::string bytes(std::size_t n, char fill = 'i') { return std::string(n, fill); }

// A web site for "example.com" on 127.0.0.1, reached through the fetcher's test switch.
class IconSite : public CommandHarness {
protected:
    // The base class goes first because the server is given dir_. The server must exist before the
    // options are filled, since they need its CA file and the port it listens on.
    void SetUp() override {
        CommandHarness::SetUp();
        server_ = std::make_unique<TlsTestServer>(
            dir_, std::vector<std::string>{"example.com", "www.example.org"});
        options_.test_ca_file = server_->ca_file().string();
        // Entries read host:port:target host:target port. URLs keep their real names and port 443,
        // so certificate names are still checked, while the connection goes to the local server.
        // The second name serves the cross-host redirect test.
        options_.test_connect_to = {
            "example.com:443:127.0.0.1:" + std::to_string(server_->port()),
            "www.example.org:443:127.0.0.1:" + std::to_string(server_->port())};
        options_.test_allow_loopback = true;
        // Tests that call fetch_favicon pass options_ directly, but the command takes no options
        // argument and gets them through this override.
        commands::set_icon_fetch_options_for_testing(options_);
    }
    void TearDown() override {
        // The override outlives the fixture object, so it is cleared before the server goes away;
        // otherwise a later test would inherit a port with nothing behind it.
        commands::set_icon_fetch_options_for_testing(std::nullopt);
        server_.reset();
        CommandHarness::TearDown();
    }

    // Runs the command and returns its JSON text, which is the word null when there is no icon.
    // EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns a
    // value.
    std::string icon_command(const std::string& domain) {
        const auto result = run("get_favicon", R"({"domain":)" + common::json::write(domain) + "}");
        EXPECT_TRUE(result.ok()) << result.json;
        return result.json;
    }
    // Two layers are unwrapped here: whether the database call worked, and whether the row exists.
    // A failed call is reported as a test failure and then looks like a missing row to the caller.
    std::optional<std::string> cache_row(const std::string& domain) {
        auto row = state_->session()->with_db(
            [&](storage::Database& db) { return db.get_setting("favicon:" + domain); });
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }

    std::unique_ptr<TlsTestServer> server_;
    IconFetchOptions options_;
};

TEST_F(IconSite, TheFirstUrlThatGivesAnIconWins) {
    server_->on("/favicon.ico", {200, {{"Content-Type", "image/vnd.microsoft.icon"}}, "ICO1"});
    auto entry = fetch_favicon("example.com", options_, *clock_);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->domain, "example.com");
    EXPECT_EQ(std::string(entry->data.begin(), entry->data.end()), "ICO1");
    EXPECT_EQ(entry->content_type, "image/vnd.microsoft.icon");
    // This is the harness clock's 1,700,000,000 seconds since the epoch written as UTC.
    EXPECT_EQ(entry->fetched_at, "2023-11-14T22:13:20+00:00");
    // A single entry shows that the touch icon is not requested once favicon.ico has succeeded.
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"/favicon.ico"});

    // A missing favicon.ico falls through to the touch icon, with its own type.
    server_->clear_requests();
    server_->on("/favicon.ico", {404, {{"Content-Type", "text/html"}}, "not here"});
    server_->on("/apple-touch-icon.png", {200, {{"Content-Type", "image/png"}}, bytes(5'000, 'p')});
    entry = fetch_favicon("example.com", options_, *clock_);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->data.size(), 5'000u);
    EXPECT_EQ(entry->content_type, "image/png");
    EXPECT_EQ(server_->requests(),
              (std::vector<std::string>{"/favicon.ico", "/apple-touch-icon.png"}));
}

TEST_F(IconSite, BodiesMustHoldOneTo99999Bytes) {
    const struct {
        std::size_t first_size;
        bool first_taken;
    } cases[] = {{99'999, true}, {100'000, false}, {1'000'000, false}, {0, false}, {1, true}};
    // The three-byte touch icon is the marker for a fallback: a first body of 100,000 bytes is
    // rejected and the result has size 3, while one of 99,999 comes back at its own size. No
    // first_size is 3, so the two outcomes cannot be confused.
    server_->on("/apple-touch-icon.png", {200, {{"Content-Type", "image/png"}}, "PNG"});
    for (const auto& c : cases) {
        server_->on("/favicon.ico", {200, {{"Content-Type", "image/x-icon"}}, bytes(c.first_size)});
        const auto entry = fetch_favicon("example.com", options_, *clock_);
        ASSERT_TRUE(entry) << c.first_size;
        EXPECT_EQ(entry->data.size(), c.first_taken ? c.first_size : 3u) << c.first_size;
    }
    // Neither usable: nothing.
    server_->on("/apple-touch-icon.png", {200, {}, bytes(100'000)});
    server_->on("/favicon.ico", {200, {}, ""});
    EXPECT_FALSE(fetch_favicon("example.com", options_, *clock_));
}

TEST_F(IconSite, StatusAndContentTypeRules) {
    server_->on("/favicon.ico", {500, {{"Content-Type", "image/x-icon"}}, "ICO"});
    // 204 is a success status but brings no body, so it gives no icon either.
    server_->on("/apple-touch-icon.png", {204, {}, ""});
    EXPECT_FALSE(fetch_favicon("example.com", options_, *clock_));
    // No Content-Type header: the icon type is assumed, and any type is passed on.
    server_->on("/favicon.ico", {200, {}, "ICO"});
    EXPECT_EQ(fetch_favicon("example.com", options_, *clock_)->content_type, "image/x-icon");
    server_->on("/favicon.ico", {200, {{"Content-Type", "text/plain"}}, "ICO"});
    EXPECT_EQ(fetch_favicon("example.com", options_, *clock_)->content_type, "text/plain");
}

TEST_F(IconSite, RedirectsAreFollowedOnlyToHttps) {
    server_->on("/favicon.ico",
                {301, {{"Location", "https://www.example.org/icons/site.ico"}}, ""});
    server_->on("/icons/site.ico", {200, {{"Content-Type", "image/x-icon"}}, "MOVED"});
    auto entry = fetch_favicon("example.com", options_, *clock_);
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::string(entry->data.begin(), entry->data.end()), "MOVED");
    // Only the final answer's type counts.
    server_->on("/favicon.ico",
                {302, {{"Location", "/icons/plain.ico"}, {"Content-Type", "text/html"}}, "<html>"});
    // Leaving the type out here makes the check sharp: had the redirect's header carried over, the
    // result would be text/html instead of the default.
    server_->on("/icons/plain.ico", {200, {}, "PLAIN"});
    entry = fetch_favicon("example.com", options_, *clock_);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->content_type, "image/x-icon");
    EXPECT_EQ(std::string(entry->data.begin(), entry->data.end()), "PLAIN");

    // A step down to http is refused, for both URLs.
    server_->clear_requests();
    const std::string port = std::to_string(server_->port());
    server_->on("/favicon.ico", {302, {{"Location", "http://127.0.0.1:" + port + "/x.ico"}}, ""});
    server_->on("/apple-touch-icon.png",
                {307, {{"Location", "http://example.com/icons/site.ico"}}, ""});
    EXPECT_FALSE(fetch_favicon("example.com", options_, *clock_));
    // The refused redirect ends only the attempt on the first URL; the second is still tried, and
    // neither redirect target shows up in the list.
    EXPECT_EQ(server_->requests(),
              (std::vector<std::string>{"/favicon.ico", "/apple-touch-icon.png"}));

    // Redirect loops end at the redirect limit.
    server_->on("/favicon.ico", {302, {{"Location", "/favicon.ico"}}, ""});
    server_->on("/apple-touch-icon.png", {302, {{"Location", "/apple-touch-icon.png"}}, ""});
    server_->clear_requests();
    EXPECT_FALSE(fetch_favicon("example.com", options_, *clock_));
    EXPECT_EQ(server_->requests().size(), 22u);  // 1 + 10 redirects, for each URL
}

TEST_F(IconSite, LoopbackAndTheLocalApiPortAreNeverConnectedTo) {
    server_->on("/favicon.ico", {200, {}, "ICO"});
    // Each variant copies the working options and changes one field, so a refusal can be traced to
    // that field.
    IconFetchOptions program = options_;
    program.test_allow_loopback = false;  // what the program itself runs with
    EXPECT_FALSE(fetch_favicon("example.com", program, *clock_));
    IconFetchOptions api = options_;
    // Loopback stays allowed in this copy, so it is the port match alone that blocks the
    // connection.
    api.local_api_port = server_->port();
    EXPECT_FALSE(fetch_favicon("example.com", api, *clock_));
    EXPECT_TRUE(server_->requests().empty());
    // A certificate nobody trusts is refused as well.
    IconFetchOptions untrusted = options_;
    // Without the test CA the server's certificate has no trusted issuer, so the TLS handshake
    // fails before an HTTP request is sent.
    untrusted.test_ca_file.clear();
    EXPECT_FALSE(fetch_favicon("example.com", untrusted, *clock_));
    EXPECT_TRUE(server_->requests().empty());
    // The control case: the unchanged options do fetch from the same site, so the failures above
    // are not caused by a broken server.
    EXPECT_TRUE(fetch_favicon("example.com", options_, *clock_));
}

TEST_F(IconSite, TheCommandAnswersNullForRefusedDomainsWithoutAnyRequest) {
    open_vault();
    server_->on("/favicon.ico", {200, {}, "ICO"});
    // A refused domain is a successful command with a null answer, since icon_command also expects
    // ok. A missing or null domain argument, checked further down, is a command error.
    for (const char* domain : {"localhost", "nas.local", "127.0.0.1", "8.8.8.8", "intranet", ""})
        EXPECT_EQ(icon_command(domain), "null") << domain;
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(run("get_favicon", "{}").ok());
    EXPECT_FALSE(run("get_favicon", R"({"domain":null})").ok());
}

TEST_F(IconSite, TheCommandAnswersFromTheCacheForSevenDays) {
    open_vault();
    // Six bytes, 137 80 78 71 13 10, of which the first is not valid UTF-8 on its own. The answer
    // carries them as base64, while the cached row stores them as an array of numbers.
    server_->on("/favicon.ico", {200, {{"Content-Type", "image/png"}}, "\x89PNG\r\n"});
    const std::string answer =
        R"({"content_type":"image/png","data_base64":"iVBORw0K","domain":"example.com"})";
    EXPECT_EQ(icon_command("example.com"), answer);
    EXPECT_EQ(cache_row("example.com"),
              R"({"domain":"example.com","data":[137,80,78,71,13,10],"content_type":"image/png",)"
              R"("fetched_at":"2023-11-14T22:13:20+00:00"})");
    EXPECT_EQ(server_->requests().size(), 1u);

    // Seven days are 604,800 seconds. One second short of that the row still answers and the
    // request count stays at 1; at exactly seven days it has expired.
    clock_->set({1'700'000'000 + 604'799, 0});
    EXPECT_EQ(icon_command("example.com"), answer);
    EXPECT_EQ(server_->requests().size(), 1u);

    clock_->set({1'700'000'000 + 604'800, 0});
    // The site's icon changes along with the expiry, so the new answer, TkVX for "NEW", can only
    // have come from a second fetch.
    server_->on("/favicon.ico", {200, {{"Content-Type", "image/png"}}, "NEW"});
    EXPECT_EQ(icon_command("example.com"),
              R"({"content_type":"image/png","data_base64":"TkVX","domain":"example.com"})");
    EXPECT_EQ(server_->requests().size(), 2u);
    EXPECT_TRUE(cache_row("example.com")->find("\"fetched_at\":\"2023-11-21T22:13:20+00:00\"") !=
                std::string::npos);
}

TEST_F(IconSite, TheWebsiteIconsSettingTurnsFetchingOffOnlyWhenExactlyFalse) {
    open_vault();
    server_->on("/favicon.ico", {200, {}, "ICO"});
    EXPECT_TRUE(run("set_setting", R"({"key":"website_icons","value":"false"})").ok());
    EXPECT_EQ(icon_command("example.com"), "null");
    EXPECT_TRUE(server_->requests().empty());
    for (const char* value : {"False", "0", "true"}) {
        EXPECT_TRUE(
            run("set_setting", std::string(R"({"key":"website_icons","value":")") + value + R"("})")
                .ok());
        // An empty object is not a usable entry, so this forces a miss in each round. Without it
        // the first round's icon would be cached and the count below would be 1 instead of 3.
        ASSERT_TRUE(state_->session()->with_db(
            [](storage::Database& db) { return db.set_setting("favicon:example.com", "{}"); }));
        EXPECT_NE(icon_command("example.com"), "null") << value;
    }
    EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(IconSite, UnreadableOrUndatedRowsAreMissesThatTheFetchOverwrites) {
    open_vault();
    server_->on("/favicon.ico", {200, {{"Content-Type", "image/x-icon"}}, "ICO"});
    // Equal to the harness clock, so rows carrying it are rejected for their form and not for
    // their age.
    const std::string fresh_time = "2023-11-14T22:13:20+00:00";
    for (
        const std::string& row : {
            // The rows are, in order: data as base64 text instead of an array, no fetched_at, text
            // after the JSON, a number too large for a byte, a date that does not parse, and no
            // JSON at all.
            std::string(
                R"({"domain":"example.com","data":"SUNP","content_type":"image/x-icon","fetched_at":")") +
                fresh_time + "\"}",
            std::string(R"({"domain":"example.com","data":[73],"content_type":"image/x-icon"})"),
            std::string(
                R"({"domain":"example.com","data":[73],"content_type":"image/x-icon","fetched_at":")") +
                fresh_time + "\"} x",
            std::string(
                R"({"domain":"example.com","data":[300],"content_type":"image/x-icon","fetched_at":")") +
                fresh_time + "\"}",
            std::string(
                R"({"domain":"example.com","data":[73],"content_type":"image/x-icon","fetched_at":"last week"})"),
            std::string("not json"),
        }) {
        ASSERT_TRUE(state_->session()->with_db(
            [&](storage::Database& db) { return db.set_setting("favicon:example.com", row); }));
        server_->clear_requests();
        EXPECT_EQ(icon_command("example.com"),
                  R"({"content_type":"image/x-icon","data_base64":"SUNP","domain":"example.com"})")
            << row;
        // The count matters most for the first row, whose "SUNP" decodes to the same "ICO" the
        // server sends; the answer alone could not tell a cache hit from a fetch.
        EXPECT_EQ(server_->requests().size(), 1u) << row;
        EXPECT_TRUE(
            cache_row("example.com")->starts_with(R"({"domain":"example.com","data":[73,67,79],)"))
            << row;
    }
}

TEST_F(IconSite, TheCacheReadTellsAnUnreadableRowFromAMiss) {
    open_vault();
    // Stores the row, then reads it back through the cache. Once the database layer is unwrapped,
    // three results remain: an error text for an unreadable row, an empty optional for a miss, or
    // the entry. The command treats the first two alike, so the difference is visible only here.
    const auto read = [&](const std::string& row) {
        return *state_->session()->with_db(
            [&](storage::Database& db)
                -> core::CoreResult<std::expected<std::optional<FaviconEntry>, std::string>> {
                // An empty string means store nothing, which shows a true miss only while no
                // earlier call has written a row; that read therefore comes first.
                if (!row.empty()) {
                    if (auto set = db.set_setting("favicon:example.com", row); !set)
                        return std::unexpected(core::CoreError(set.error()));
                }
                return get_cached_favicon(db, "example.com");
            });
    };
    auto none = read("");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // The row is well formed but its date cannot be parsed, so its age is unknown and it counts as
    // a miss, not as an error.
    auto undated = read(
        R"({"domain":"example.com","data":[1],"content_type":"image/png","fetched_at":"soon"})");
    ASSERT_TRUE(undated);
    EXPECT_FALSE(*undated);
    // A trailing Z is accepted as well as the +00:00 form that the fetch writes.
    auto fresh = read(
        R"({"domain":"example.com","data":[1],"content_type":"image/png","fetched_at":"2023-11-14T22:13:20Z"})");
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ((*fresh)->data, std::vector<std::uint8_t>{1});
    // "AQ==" is the same single byte 1 as in the fresh row, so only the encoding of data differs.
    auto base64 = read(
        R"({"domain":"example.com","data":"AQ==","content_type":"image/png","fetched_at":"2023-11-14T22:13:20Z"})");
    ASSERT_FALSE(base64);
    EXPECT_NE(base64.error().find("expected a sequence"), std::string::npos) << base64.error();
}

TEST_F(IconSite, WithTheVaultLockedTheIconIsFetchedAndNotCached) {
    server_->on("/favicon.ico", {200, {}, "ICO"});
    EXPECT_EQ(icon_command("example.com"),
              R"({"content_type":"image/x-icon","data_base64":"SUNP","domain":"example.com"})");
    EXPECT_EQ(icon_command("example.com"),
              R"({"content_type":"image/x-icon","data_base64":"SUNP","domain":"example.com"})");
    // Both calls gave the same icon, yet each went to the server, because with no open vault there
    // is nowhere to keep the row.
    EXPECT_EQ(server_->requests().size(), 2u);
    // Nothing fetched, nothing answered.
    server_->on("/favicon.ico", {404, {}, ""});
    EXPECT_EQ(icon_command("example.com"), "null");
}

TEST(FaviconCache, RowsAndFreshness) {
    // The key takes the domain as given, with blanks and case intact, so differently written names
    // get different rows unless the caller normalizes them first.
    EXPECT_EQ(favicon_key(" Example.com"), "favicon: Example.com");
    const common::Timestamp t{1'700'000'000, 500'000'000};
    EXPECT_TRUE(is_fresh(t, {t.seconds + 604'799, t.nanos}));
    EXPECT_TRUE(is_fresh(t, {t.seconds + 604'800, t.nanos - 1}));  // 604,799.999 s
    // Age is compared down to the nanosecond, and an age of exactly seven days is already stale.
    EXPECT_FALSE(is_fresh(t, {t.seconds + 604'800, t.nanos}));
    // A negative age counts as fresh, so setting the clock back does not cause a refetch.
    EXPECT_TRUE(is_fresh(t, {t.seconds - 86'400, 0}));  // fetched "in the future"
}

}  // namespace favicon_test
}  // namespace
}  // namespace corvane::desktop
