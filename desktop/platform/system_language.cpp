/*
 * Turns the locale variables into language tags. The variables are tried in order and the first
 * that yields a tag decides alone; tags of different variables are never merged.
 */
#include "desktop/platform/system_language.hpp"

#include <cstdlib>

namespace corvane::desktop::platform {
namespace {

// "language[_TERRITORY][.codeset][@modifier]" as a tag; none for what names no language.
std::optional<std::string> locale_tag(std::string_view locale) {
    // Cuts codeset and modifier: "de_DE.UTF-8@euro" leaves "de_DE". Without either mark the whole
    // text stays.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty()) return std::nullopt;
    // Compared after the cut, so "C.UTF-8" counts as "C" too.
    if (locale == "C" || locale == "POSIX") return "en-US";
    std::string tag(locale);
    for (char& c : tag) {
        // Replaced before the check, so "zh_CN" passes as "zh-CN"; a digit refuses the whole name,
        // as in "es_419".
        if (c == '_') c = '-';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && c != '-') return std::nullopt;
    }
    return tag;
}

}  // namespace

std::vector<std::string> system_language_tags(
    const std::function<std::optional<std::string>(std::string_view name)>& variable) {
    for (std::string_view name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::optional<std::string> value = variable(name);
        if (!value || value->empty()) continue;
        std::vector<std::string> tags;
        // LANGUAGE is a list ("fr:en"); the others name one locale.
        std::string_view rest = *value;
        // "fr:en" gives "fr", then "en", then an empty rest ends the loop. Empty entries add
        // nothing.
        while (!rest.empty()) {
            const std::size_t colon = name == "LANGUAGE" ? rest.find(':') : std::string_view::npos;
            if (auto tag = locale_tag(rest.substr(0, colon))) tags.push_back(std::move(*tag));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        // A variable without a usable name falls through to the next.
        if (!tags.empty()) return tags;
    }
    return {};
}

std::vector<std::string> system_language_tags() {
    return system_language_tags([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace corvane::desktop::platform
