// Reading the fixture exports and writing an imported item as one line, so that an
// importer's table test compares whole items at a glance.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "core/import/import_result.hpp"
#include "vault/item.hpp"

namespace corvane::core::import::testing {

// The importers' clock where no test looks at the time: the system's, as the program's.
inline const common::SystemClock kClock;

inline std::string fixture(std::string_view name) {
    std::ifstream in(std::string(CORVANE_IMPORT_FIXTURES) + "/" + std::string(name),
                     std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "<kind> <name> [<section id>/<label>: <field id>=<value> ...] notes=<notes>"; the
// kind is left out for logins, the notes when empty.
inline std::string describe(const vault::VaultItem& item) {
    std::string out;
    if (item.item_type != vault::ItemType::Login) {
        out += vault::json_name(item.item_type);
        out += ' ';
    }
    out += item.name.view();
    for (const vault::Section& section : item.sections) {
        out += " [" + section.id + "/" + section.label + ":";
        for (const vault::Field& field : section.fields) {
            out += " " + field.id + "=";
            out += field.value.view();
        }
        out += "]";
    }
    if (!item.notes.empty()) {
        out += " notes=";
        out += item.notes.view();
    }
    return out;
}

inline std::vector<std::string> describe(const ImportResult& result) {
    std::vector<std::string> out;
    for (const vault::VaultItem& item : result.items) out.push_back(describe(item));
    return out;
}

// The whole of a result but its folders and attachments.
struct Expected {
    std::vector<std::string> items;
    std::vector<std::string> errors = {};
    std::uint64_t skipped = 0;
    std::vector<std::string> warnings = {};
};

inline void expect_result(const ImportResult& result, const Expected& expected) {
    EXPECT_EQ(describe(result), expected.items);
    EXPECT_EQ(result.errors, expected.errors);
    EXPECT_EQ(result.skipped, expected.skipped);
    EXPECT_EQ(result.warnings, expected.warnings);
}

// What the CSV importers and the JSON importer leave empty in every result.
inline void expect_no_folders_or_attachments(const ImportResult& result) {
    EXPECT_TRUE(result.folders.empty());
    EXPECT_EQ(result.attachments_omitted, 0U);
}

}  // namespace corvane::core::import::testing
