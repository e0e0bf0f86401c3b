/*
 * Pins down how the text of a link becomes a normalised URL or is refused, and how a batch of
 * links becomes shell events. The first test feeds single texts to normalize_deep_link(); the
 * second passes several to handle_deep_links() and reads the recorded events.
 */
#include "desktop/services/deep_link.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/testing/lock_test_support.hpp"

namespace corvane::desktop {
namespace {
namespace deep_link_test {

TEST(DeepLink, NormalisesOurSchemeAndRefusesEveryOther) {
    struct Case {
        std::string text;
        std::optional<std::string> url;
    };
    // Outer white space is trimmed and inner tabs and newlines vanish, while spaces, quotes, angle
    // brackets and non-ASCII bytes are percent-encoded. Existing escapes stay as they are: %41
    // becomes neither "A" nor %2541. The last text exceeds the limit by the ten characters of its
    // scheme prefix.
    const Case cases[] = {
        {"corvane://restore?email=ada%40example.com&sk=A3-ABC",
         "corvane://restore?email=ada%40example.com&sk=A3-ABC"},
        {"CorVane://reset-password?token=t&email=a@b.co",
         "corvane://reset-password?token=t&email=a@b.co"},
        {"  corvane://restore?email=a@b.co \n", "corvane://restore?email=a@b.co"},
        {"corvane://re\tst\nore?x=1", "corvane://restore?x=1"},
        {"corvane://restore?name=Ada Lovelace", "corvane://restore?name=Ada%20Lovelace"},
        {"corvane://restore?name=\"<x>\"", "corvane://restore?name=%22%3Cx%3E%22"},
        {"corvane://restore?name=\xE5\xBC\xA0", "corvane://restore?name=%E5%BC%A0"},
        {"corvane:opaque", "corvane:opaque"},
        {"corvane://restore?x=%41", "corvane://restore?x=%41"},
        {"corvane:", "corvane:"},
        {"https://example.com/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"corvanex://restore", std::nullopt},
        {"corvane//restore", std::nullopt},
        {"://restore", std::nullopt},
        {"", std::nullopt},
        {"cor vane://restore", std::nullopt},
        {"corvane://" + std::string(kMaxDeepLinkLength, 'a'), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_deep_link(c.text), c.url) << c.text;
}

TEST(DeepLink, EachLinkBecomesOneEventInOrder) {
    testing::EventLog log;
    testing::RecordingShell shell(log);
    const std::vector<std::string> links = {"corvane://restore?email=a@b.co&sk=A3-X",
                                            "https://elsewhere.example/", "CORVANE://second \"q\""};
    // The count covers emitted links only; the refused one in the middle does not stop the one
    // after it.
    EXPECT_EQ(handle_deep_links(links, shell), 2u);
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{
                  R"(emit deep-link {"url":"corvane://restore?email=a@b.co&sk=A3-X"})",
                  R"(emit deep-link {"url":"corvane://second%20%22q%22"})"}));
}

}  // namespace deep_link_test
}  // namespace
}  // namespace corvane::desktop
