// Helpers for the message tests: read a text into a record and write it back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol::testing {

// One JSON text and what reading it as a record must give: an error message that
// contains `error` ("*": any error, for faults worded by the reader of a value
// form), or (error empty) a record written back as `written` (the input itself
// when `written` is empty).
struct WireCase {
    const char* name;
    std::string text;
    std::string error;
    std::string written;
};

template <class T>
void check_case(const WireCase& c) {
    SCOPED_TRACE(c.name);
    auto read = common::json::read<T>(c.text);
    if (!c.error.empty()) {
        ASSERT_FALSE(read.has_value())
            << "read: " << std::string(common::json::write_secret(*read).view());
        if (c.error != "*") {
            EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
                << read.error().to_string();
        }
        return;
    }
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    const std::string expected = c.written.empty() ? c.text : c.written;
    EXPECT_EQ(std::string(common::json::write_secret(*read).view()), expected);
    auto value = common::json::parse(c.text);
    ASSERT_TRUE(value.has_value());
    auto from_value = common::json::from_value<T>(*value);
    ASSERT_TRUE(from_value.has_value()) << from_value.error().to_string();
    EXPECT_EQ(*from_value, *read);
}

template <class T, std::size_t N>
void check_cases(const WireCase (&cases)[N]) {
    for (const auto& c : cases) check_case<T>(c);
}

}  // namespace corvane::sync_protocol::testing
