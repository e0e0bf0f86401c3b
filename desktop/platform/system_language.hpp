// The language the desktop session asks for, as the page's `navigator.language` should
// report it. WebKitGTK reads the C locale as the language "C"; on Linux the language
// comes from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that order, and the C and POSIX
// locales mean the untranslated texts, English.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::platform {

// The language tags of the session, most wanted first ("zh_CN.UTF-8" gives "zh-CN", "C"
// gives "en-US"); empty when no variable names a language. `variable` reads the
// environment (`getenv` in the program).
std::vector<std::string> system_language_tags(
    const std::function<std::optional<std::string>(std::string_view name)>& variable);

// The tags of the program's own environment.
std::vector<std::string> system_language_tags();

}  // namespace corvane::desktop::platform
