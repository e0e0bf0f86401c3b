/*
 * Follows device records from the cloud's JSON through device_results() to the JSON written for
 * each row. The reader normalises or refuses the records; the conversion then marks the row whose
 * id equals the one passed in as the current device.
 */
#include "runtime/device_list.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"

namespace corvane::runtime {
namespace {
namespace device_list_test {

TEST(DeviceList, ConvertsTheCloudRecordsInOrder) {
    // Read as the cloud sends them: upper-case id, any offset, last_sync absent or null.
    const auto devices = common::json::read<std::vector<sync_protocol::DeviceInfo>>(
        R"([{"id":"0E5C2A4B-8D1F-4C3A-9B7E-2F6D1A0C9E88","name":"Laptop","device_type":"desktop",)"
        R"("created_at":"2024-05-01T10:15:30.250+02:00","last_sync":"2024-05-02T00:00:00Z"},)"
        R"({"id":"7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","name":"Phone","device_type":"ios",)"
        R"("created_at":"2024-05-01T08:00:00Z"},)"
        R"({"id":"11111111-2222-4333-8444-555555555555","name":"Old","device_type":"desktop",)"
        R"("created_at":"2023-01-01T00:00:00Z","last_sync":null}])");
    // Must stop the test here, since the parsed list is dereferenced below.
    ASSERT_TRUE(devices) << devices.error().to_string();

    const auto rows = device_results(*devices, "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    ASSERT_EQ(rows.size(), 3u);
    // The id comes out in lower case and the time in UTC with its fraction kept: 10:15:30.250 at
    // +02:00 becomes 08:15:30.250+00:00. A trailing Z is also written as +00:00.
    EXPECT_EQ(rows[0], (DeviceResult{.id = "0e5c2a4b-8d1f-4c3a-9b7e-2f6d1a0c9e88",
                                     .name = "Laptop",
                                     .device_type = "desktop",
                                     .created_at = "2024-05-01T08:15:30.250+00:00",
                                     .last_sync = "2024-05-02T00:00:00+00:00",
                                     .is_current = false}));
    EXPECT_TRUE(rows[1].is_current);
    EXPECT_EQ(rows[1].last_sync, std::nullopt);
    EXPECT_EQ(rows[1].created_at, "2024-05-01T08:00:00+00:00");
    // An explicit null ends up the same as the absent key in the row before.
    EXPECT_EQ(rows[2].last_sync, std::nullopt);
    EXPECT_FALSE(rows[2].is_current);

    // The comparison is exact: an upper-case id in the configuration matches nothing.
    for (const auto& row : device_results(*devices, "7A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")) {
        // The row ids are in lower case by now and the id passed in is not folded to match, so
        // even the Phone record stays unmarked.
        EXPECT_FALSE(row.is_current);
    }
    EXPECT_TRUE(device_results({}, "x").empty());

    // Compared as text, so the key order counts too, and a missing last_sync is written as null
    // and not left out.
    EXPECT_EQ(common::json::write(rows[1]),
              R"({"id":"7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","name":"Phone","device_type":"ios",)"
              R"("created_at":"2024-05-01T08:00:00+00:00","last_sync":null,"is_current":true})");
}

TEST(DeviceList, RecordWithoutARequiredKeyIsRefused) {
    // Only created_at is absent here; unlike last_sync it has no empty form, so the whole record
    // fails to read.
    const auto missing = common::json::read<sync_protocol::DeviceInfo>(
        R"({"id":"7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","name":"Phone","device_type":"ios"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field `created_at`"), std::string::npos);
}

}  // namespace device_list_test
}  // namespace
}  // namespace corvane::runtime
