#include "vault/site_match.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::vault {
namespace {
namespace site_match_test {

using std::nullopt;
using Host = std::optional<std::string>;

TEST(ExtractHostTest, Table) {
    struct Case {
        std::string text;
        Host host;
    } cases[] = {
        {"https://Accounts.Example.COM:8443/login?next=/home#top", "accounts.example.com"},
        {"example.com", "example.com"},
        {"example.com/path/to?x=1", "example.com"},
        {"  example.com/login \u00A0", "example.com"},
        {"\u3000www.example.org", "www.example.org"},
        {"https://alice:s3cret@mail.example.com/inbox", "mail.example.com"},
        {"http://192.168.0.1:8080/admin", "192.168.0.1"},
        {"127.0.0.1:8080", "127.0.0.1"},
        {"localhost:3000", nullopt},
        {"example.com:8080", nullopt},
        {"mailto:alice@example.com", nullopt},
        {"file:///etc/hosts", nullopt},
        {"file://fileserver/share", "fileserver"},
        {"", nullopt},
        {"     ", nullopt},
        // A text that names its scheme is not retried as a host.
        {"https://exa mple.com", nullopt},
        {"  https://host.example:99999/", nullopt},
        {"exa mple.com", nullopt},
        {"https:/exa mple.com", nullopt},
        {"https:", nullopt},
        {"http:\\exa mple.com", nullopt},
        {"1http://example.com", nullopt},
        {"example.com/login?next=https://other.example/", "example.com"},
        // IDNA: Unicode hosts come out as punycode, full-width forms fold.
        {"https://Bücher.example/", "xn--bcher-kva.example"},
        {"bücher.example", "xn--bcher-kva.example"},
        {"https://ＥＸＡＭＰＬＥ．com", "example.com"},
        {"https://xn--a.example/", nullopt},
        // IPv4 in its numeric forms, IPv6 compressed.
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://0300.0250.0.1/", "192.168.0.1"},
        {"10.1:22", "10.0.0.1"},
        {"http://256.1.1.1/", nullopt},
        {"http://[2001:DB8:0:0:0:0:0:1]:443/", "[2001:db8::1]"},
        {"[::1]:8080", "[::1]"},
        // Other schemes keep their host text, lower-cased here.
        {"ssh://git@GitHub.com:22/org/repo", "github.com"},
        {"ftp://FTP.Example.net/pub", "ftp.example.net"},
        {"foo://HÉ.example/", "h%c3%89.example"},
        {"android://Some.App.Package", "some.app.package"},
        {"http:\\\\Back.Slash.example\\x", "back.slash.example"},
        {"ht\ttps://tab.exa\nmple/", "tab.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_host(c.text), c.host) << c.text;
}

TEST(RegistrableDomainTest, Table) {
    struct Case {
        std::string host;
        Host domain;
    } cases[] = {
        {"www.mail.example.com", "example.com"},
        {"mail.example.com", "example.com"},
        {"MAIL.EXAMPLE.COM", "example.com"},
        {"  mail.example.com  ", "example.com"},
        {"mail.example.com.", "example.com"},
        {"example.com", "example.com"},
        {"www.shop.example.co.uk", "example.co.uk"},
        {"co.uk", nullopt},
        {"com", nullopt},
        {"com.", nullopt},
        {"localhost", nullopt},
        {"[::1]", nullopt},
        {"dev.localhost", "dev.localhost"},
        {"printer.office.local", "office.local"},
        {"192.168.1.1", "1.1"},
        {"10.0.1.1", "1.1"},
        {"", nullopt},
        {" ", nullopt},
        {".", nullopt},
        // Private rules count like any other.
        {"alice.github.io", "alice.github.io"},
        {"docs.alice.github.io", "alice.github.io"},
        {"github.io", nullopt},
        // Wildcard *.ck and its exception !www.ck.
        {"shop.example.ck", "shop.example.ck"},
        {"example.ck", nullopt},
        {"www.ck", "www.ck"},
        {"a.www.ck", "www.ck"},
        // A wildcard needs one label more than its parent has: *.kobe.jp does not
        // make kobe.jp a suffix, and !city.kobe.jp makes kobe.jp the suffix.
        {"kobe.jp", "kobe.jp"},
        {"www.kobe.jp", nullopt},
        {"shop.example.kobe.jp", "shop.example.kobe.jp"},
        {"city.kobe.jp", "city.kobe.jp"},
        {"www.city.kobe.jp", "city.kobe.jp"},
        // Rules in Unicode and in punycode.
        {"shop.example.公司.cn", "example.公司.cn"},
        {"shop.example.xn--55qx5d.cn", "example.xn--55qx5d.cn"},
        {"SHOP.EXAMPLE.公司.CN", "example.公司.cn"},
    };
    for (const auto& c : cases) EXPECT_EQ(registrable_domain(c.host), c.domain) << c.host;
}

TEST(IsPublicHostTest, Table) {
    struct Case {
        std::string host;
        bool is_public;
    } cases[] = {
        {"example.com", true},
        {"www.example.com", true},
        {"example.com.", true},
        {"example.co.uk", true},
        {"www.example.co.uk", true},
        {"alice.github.io", true},
        {"shop.example.ck", true},
        {"www.ck", true},
        {"kobe.jp", true},
        {"city.kobe.jp", true},
        {"www.kobe.jp", false},
        {"ck", false},
        {"com", false},
        {"co.uk", false},
        {"github.io", false},
        {"example.ck", false},
        {"localhost", false},
        {"printer.local", false},
        {"192.168.1.1", false},
        {"[::1]", false},
        {"", false},
        {"intranet.corp-unlisted-tld-xyz", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_host(c.host), c.is_public) << c.host;
}

TEST(RegistrableDomainTest, OddHostsGiveAnAnswerWithoutFailing) {
    EXPECT_EQ(registrable_domain("a..com"), ".com");
    EXPECT_EQ(registrable_domain(std::string(5000, 'a') + ".example.com"), "example.com");
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "a.";
    EXPECT_EQ(registrable_domain(deep + "example.co.uk"), "example.co.uk");
}

}  // namespace site_match_test
}  // namespace
}  // namespace corvane::vault
