// The range query of one password against a local https stand-in of the range
// service, trusted through its own test certificate authority.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/breach/range_answer.hpp"
#include "core/breach/range_query.hpp"
#include "core/testing/tls_test_server.hpp"
#include "core/tests/vault_fixture.hpp"

namespace corvane::core::breach {
namespace {
namespace breach_range_test {

using core::testing::TestResponse;
using core::testing::TlsTestServer;

// SHA-1 of "password": prefix 5BAA6, suffix 1E4C9B93F3F0682250B6CF8331B7EE68FD8.
constexpr std::string_view kSuffix = "1E4C9B93F3F0682250B6CF8331B7EE68FD8";

// The key is the 40-digit hash in upper case. Its first five digits become the path of the query
// and the other 35 are looked for in the answer: 5BAA6 and 1E4C9B93... for "password".
TEST(PasswordKey, UpperCaseSha1OfTheUtf8Bytes) {
    EXPECT_EQ(password_sha1_hex("password").view(), "5B471832015FA1C0345C6DCA049587F81D97175B");
    EXPECT_EQ(password_sha1_hex("").view(), "DA851686A99384361448499F1C6478826881C54A");
    // The two accented letters take two bytes each in UTF-8, so ten bytes are hashed for eight
    // characters.
    EXPECT_EQ(password_sha1_hex("p\xc3\xa4ssw\xc3\xb6rd").view(),
              "F517DDF1D32A112FF1AD55C66D1B12CB38E7E8F7");
}

// A suffix that is not listed is a count of 0 and not an error. The suffix searched for is in
// upper case, so the lower case answer shows that letter case does not matter to the match.
TEST(RangeAnswer, CountOfTheMatchingLine) {
    const std::string other = "0018A45C4D1DEF81644B54AB7F969B88D65";
    struct Case {
        const char* what;
        std::string body;
        std::uint32_t count;
    };
    const Case cases[] = {
        {"upper case", other + ":3\r\n" + std::string(kSuffix) + ":52579\r\n", 52579},
        {"the answer in lower case", "1e4c9b93f3f0682250b6cf8331b7ee68fd8:7\n" + other + ":1", 7},
        {"not listed", other + ":10\n", 0},
        {"padding entries around it",
         other + ":0\r\n" + std::string(kSuffix) + ":2\r\nFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF:0",
         2},
        {"listed as padding", std::string(kSuffix) + ":0\n", 0},
        {"white space around the line and the count",
         "  " + std::string(kSuffix) + ":  12 \t\r\n\r\n\n" + other + ":1\n", 12},
        {"a plus sign", std::string(kSuffix) + ":+5", 5},
        {"leading zeros", std::string(kSuffix) + ":0009", 9},
        {"the largest count", std::string(kSuffix) + ":4294967295", 4294967295u},
        {"the first match decides", std::string(kSuffix) + ":1\n" + std::string(kSuffix) + ":2", 1},
    };
    for (const auto& c : cases) {
        const auto count = count_in_range_answer(c.body, kSuffix);
        // ASSERT leaves the test at the first failing case, so the count below is not read from an
        // error.
        ASSERT_TRUE(count) << c.what << ": " << count.error();
        EXPECT_EQ(*count, c.count) << c.what;
    }
}

TEST(RangeAnswer, AnythingButARangeAnswerIsAnError) {
    const std::string s(kSuffix);
    const std::string ok = "0018A45C4D1DEF81644B54AB7F969B88D65:3\n";
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    };
    // Most cases put a well-formed line first, so the expected number also proves that lines are
    // counted from 1. The bad lines lie just past the limits: 34 or 36 digits instead of 35, and
    // 4294967296, one more than 32 bits hold. The oversized body is nothing but newlines, so its
    // error shows that the size is judged before the content.
    const std::string line2 = "line 2 of the answer is not a hash suffix and a count";
    const Case cases[] = {
        {"empty", "", "the answer holds no hash suffixes"},
        {"blank lines only", "\r\n \n\t\n", "the answer holds no hash suffixes"},
        {"a web page", "<html><body>Service moved</body></html>",
         "line 1 of the answer is not a hash suffix and a count"},
        {"a line without a colon", ok + s, line2},
        {"a short suffix", ok + s.substr(1) + ":1", line2},
        {"a long suffix", ok + s + "0:1", line2},
        {"space before the colon", ok + s + " :1", line2},
        {"not hexadecimal", ok + "G" + s.substr(1) + ":1", line2},
        {"a word for a count", ok + s + ":lots", line2},
        {"a negative count", ok + s + ":-1", line2},
        {"a count over 32 bits", ok + s + ":4294967296", line2},
        {"no count", ok + s + ":", line2},
        {"two counts", ok + s + ":1 2", line2},
        {"a fraction", ok + s + ":1.5", line2},
        {"non-ASCII", ok + s + ":\xef\xbc\x91", line2},
        {"a bad line after the match", s + ":9\nnonsense", line2},
        {"too large", std::string(kMaxRangeAnswerBytes + 1, '\n'), "the answer is too large"},
    };
    for (const auto& c : cases) {
        const auto count = count_in_range_answer(c.body, kSuffix);
        // The count in the message is read only when the assertion fails, which is when there is
        // one.
        ASSERT_FALSE(count) << c.what << " read as " << *count;
        EXPECT_EQ(count.error(), c.error) << c.what;
    }
}

// The environment belongs to the whole process, so the variable is removed first, in case the
// caller had set it, and again at the end, so that later tests see the built-in address. The
// checks are EXPECT, which lets the test go on to that last step after a failure.
TEST(RangeService, BuiltInHttpsUnlessTheEnvironmentSaysOtherwise) {
    ::unsetenv("CORVANE_BREACH_RANGE_BASE");
    EXPECT_EQ(default_range_base(), "https://api.pwnedpasswords.com");
    EXPECT_EQ(RangeService::builtin().base, "https://api.pwnedpasswords.com");
    EXPECT_EQ(RangeService::builtin().timeout, std::chrono::seconds(10));
    EXPECT_EQ(RangeService::builtin().ca_file, std::nullopt);
    ::setenv("CORVANE_BREACH_RANGE_BASE", "https://range.example.org/pwned", 1);
    // The variable is read again on this call: the same function gave the built-in address a few
    // lines earlier.
    EXPECT_EQ(RangeService::builtin().base, "https://range.example.org/pwned");
    ::setenv("CORVANE_BREACH_RANGE_BASE", "", 1);
    // An empty variable counts as not set.
    EXPECT_EQ(RangeService::builtin().base, "https://api.pwnedpasswords.com");
    ::unsetenv("CORVANE_BREACH_RANGE_BASE");
}

// Runs the real query over TLS against a server that each test gets fresh, so routes and recorded
// requests do not carry over between tests.
class RangeQuery : public ::testing::Test {
protected:
    // The certificate is made out to the name localhost, so the address uses that name rather than
    // 127.0.0.1. The system picks the port, hence it is asked of the server.
    std::string base() const { return "https://localhost:" + std::to_string(server.port()); }
    RangeService service() const {
        return {.base = base(), .ca_file = server.ca_file(), .timeout = kRangeTimeout};
    }
    // The client is made from the same settings as the address, so a test can change the time-out
    // or the certificate file of a copy and pass it in.
    CoreResult<std::uint32_t> check(std::string_view password, const RangeService& s) {
        return check_password(range_http_client(s), s.base, password);
    }
    CoreResult<std::uint32_t> check(std::string_view password) {
        return check(password, service());
    }
    // Turns a success into text such as "count 1", so that a comparison with an expected error
    // fails with a readable message instead of asking a success for its error.
    static std::string error_of(const CoreResult<std::uint32_t>& result) {
        return result ? "count " + std::to_string(*result) : result.error().message();
    }

    // Must stay declared before the server, which writes its certificate into this folder when
    // constructed. Members are destroyed in reverse order, so the server is gone before the folder
    // is.
    core::testing::TempDir dir;
    TlsTestServer server{dir.path(), {"localhost"}};
};

TEST_F(RangeQuery, SendsOnlyThePrefixAndThePaddingHeader) {
    // The match stands between two lines with a count of 0, so the check has to pick 10434004 by
    // suffix and not by position.
    server.on("/range/5BAA6", {200,
                               {{"Content-Type", "text/plain"}},
                               "0018A45C4D1DEF81644B54AB7F969B88D65:0\r\n" + std::string(kSuffix) +
                                   ":10434004\r\n00D4F6E8FA6EECAD2A3AA415EEC418D38EC:0\r\n"});
    const auto count = check("password");
    ASSERT_TRUE(count) << error_of(count);
    EXPECT_EQ(*count, 10434004u);

    const auto recorded = server.recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].target, "/range/5BAA6");
    // Nothing that tells who asks: no user agent, no cookie, no other header.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"host", "localhost:" + std::to_string(server.port())}, {"add-padding", "true"}};
    // The whole list is compared, in the order sent, so one more header or another order fails.
    // The server stores the names in lower case.
    EXPECT_EQ(recorded[0].headers, headers);

    // The hash of the empty password starts with DA39A. The answer lists a different suffix, so
    // the result is a successful 0.
    server.on("/range/DA39A", {200, {}, "0018A45C4D1DEF81644B54AB7F969B88D65:3\n"});
    const auto clean = check("");
    ASSERT_TRUE(clean) << error_of(clean);
    EXPECT_EQ(*clean, 0u);
}

TEST_F(RangeQuery, FailuresAreNetworkErrorsNeverACount) {
    struct Case {
        const char* what;
        TestResponse response;
        std::string error;
    };
    // The 500 answer carries a line that would match with a count of 1, so the status must be
    // judged before the body. The messages tell the stages apart: "hibp status" for the response
    // code, "hibp body" for a body that is too large or cannot be read as a range answer.
    const Case cases[] = {
        {"server error",
         {500, {}, std::string(kSuffix) + ":1", false},
         "Network error: hibp status 500 Internal Server Error"},
        {"rate limited", {429, {}, "", false}, "Network error: hibp status 429 Too Many Requests"},
        {"not a range answer",
         {200, {}, "<html>maintenance</html>", false},
         "Network error: hibp body: line 1 of the answer is not a hash suffix and a count"},
        {"empty answer",
         {200, {}, "", false},
         "Network error: hibp body: the answer holds no hash suffixes"},
        {"too large",
         {200, {}, std::string(kMaxRangeAnswerBytes + 1, '\n'), false},
         "Network error: hibp body: response body too large"},
        {"a redirect is not followed",
         {302, {{"Location", "https://localhost/range/5BAA6"}}, "", false},
         "Network error: hibp status 302 Found"},
    };
    for (const auto& c : cases) {
        // Replaces the answer of the previous case, as the server keeps one response for each
        // path.
        server.on("/range/5BAA6", c.response);
        EXPECT_EQ(error_of(check("password")), c.error) << c.what;
    }
}

TEST_F(RangeQuery, TimeOutUntrustedAndPlainAddressesFailAsTheRequest) {
    // The last value makes the server hold the request until it stops, so the wait can end only on
    // the client's side.
    server.on("/range/5BAA6", {200, {}, "", true});
    auto quick = service();
    // Long enough to see the time-out and short enough not to slow the test down.
    quick.timeout = std::chrono::milliseconds(200);
    const auto timed_out = error_of(check("password", quick));
    EXPECT_TRUE(timed_out.starts_with("Network error: hibp: ")) << timed_out;
    EXPECT_NE(timed_out.find("timed out"), std::string::npos) << timed_out;

    // Without the test authority the stand-in's certificate is refused.
    server.on("/range/5BAA6", {200, {}, std::string(kSuffix) + ":1", false});
    // The route now answers at once with a valid match, so what is left to fail is the check of
    // the certificate.
    auto untrusted = service();
    untrusted.ca_file.reset();
    const auto refused = error_of(check("password", untrusted));
    EXPECT_TRUE(refused.starts_with("Network error: hibp: ")) << refused;
    // The request that timed out was recorded before it was held. Without this the final check for
    // an empty list would fail.
    server.clear_requests();

    // The prefix never travels in the clear, not even to this computer.
    for (const std::string& plain :
         {"http://localhost:" + std::to_string(server.port()), std::string("ftp://localhost"),
          std::string("https://"), std::string("localhost")}) {
        // The refused addresses are plain http, another scheme, https without a host, and a name
        // without a scheme; the four share one message.
        auto s = service();
        s.base = plain;
        EXPECT_EQ(error_of(check("password", s)),
                  "Network error: hibp: the range service address must be an https URL")
            << plain;
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace breach_range_test
}  // namespace
}  // namespace corvane::core::breach
