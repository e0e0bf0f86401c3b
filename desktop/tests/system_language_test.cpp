// The session's language from the environment, as the page is told it.
#include "desktop/platform/system_language.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace corvane::desktop::platform {
namespace {
namespace system_language_test {

// The lookup is a function over a map, so the cases neither read nor change the real environment.
// Expected tags stand in order of preference: "zh_CN:en" gives "zh-CN", then "en", although LC_ALL
// names French.
TEST(SystemLanguage, TheFirstVariableThatNamesALanguageDecidesAndTheCLocaleIsEnglish) {
    using Env = std::map<std::string, std::string, std::less<>>;
    const struct {
        const char* what;
        Env env;
        std::vector<std::string> tags;
    } cases[] = {
        {"Debian's default C locale", {{"LANG", "C.UTF-8"}}, {"en-US"}},
        {"POSIX", {{"LC_ALL", "POSIX"}}, {"en-US"}},
        {"a Chinese session", {{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
        {"a French session keeps its tag", {{"LANG", "fr_FR.UTF-8"}}, {"fr-FR"}},
        {"LC_ALL before LANG", {{"LANG", "C.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, {"zh-CN"}},
        {"LC_MESSAGES before LANG", {{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "C"}}, {"en-US"}},
        {"LANGUAGE first, as a list",
         {{"LANGUAGE", "zh_CN:en"}, {"LC_ALL", "fr_FR.UTF-8"}},
         {"zh-CN", "en"}},
        {"an empty variable is passed over", {{"LC_ALL", ""}, {"LANG", "en_GB.UTF-8"}}, {"en-GB"}},
        {"a modifier is dropped", {{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
        {"nothing set", {}, {}},
    };
    for (const auto& c : cases) {
        const auto tags = system_language_tags([&](std::string_view name) {
            // The map's transparent comparison lets it be searched by string_view without building
            // a string.
            const auto found = c.env.find(name);
            // An unset variable is nullopt, while one set to an empty string is handed over as
            // present; the table holds both and expects the next variable to decide.
            return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
        EXPECT_EQ(tags, c.tags) << c.what;
    }
}

}  // namespace system_language_test
}  // namespace
}  // namespace corvane::desktop::platform
