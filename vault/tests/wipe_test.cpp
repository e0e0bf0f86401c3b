// Secrets of an item are zero before their memory goes back to the allocator.
// This program replaces the global allocation functions to look at each block
// as it is released, so it holds nothing but this check.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "vault/item.hpp"
#include "vault/site_match.hpp"

namespace {

struct Watched {
    const void* block = nullptr;
    std::size_t size = 0;
    bool released = false;
    bool zero = false;
    int order = 0;
};

std::mutex g_mutex;
Watched g_watched[8];
std::atomic<int> g_watched_count{0};
int g_releases = 0;
// While set, every released block is searched for g_needle.
std::atomic<bool> g_scanning{false};
std::string_view g_needle;
std::atomic<int> g_blocks_with_needle{0};

void inspect(void* block) noexcept {
    if (block != nullptr && g_scanning.load(std::memory_order_acquire) &&
        ::memmem(block, ::malloc_usable_size(block), g_needle.data(), g_needle.size()) != nullptr) {
        g_blocks_with_needle.fetch_add(1);
    }
    if (block == nullptr || g_watched_count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(g_mutex);
    for (int i = 0; i < g_watched_count.load(); ++i) {
        Watched& w = g_watched[i];
        if (w.block != block || w.released) continue;
        const auto* bytes = static_cast<const unsigned char*>(block);
        w.zero = std::all_of(bytes, bytes + w.size, [](unsigned char b) { return b == 0; });
        w.released = true;
        w.order = ++g_releases;
    }
}

void* allocate(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    inspect(block);
    std::free(block);
}

namespace corvane::vault {
namespace {

// A buffer much larger than its text, so that a wipe of the used length only
// would be seen.
common::SecretString roomy(std::string_view text) {
    common::SecretString s;
    s.reserve(200);
    s.append(text);
    return s;
}

int watch(const void* block, std::size_t size) {
    std::lock_guard lock(g_mutex);
    const int i = g_watched_count.load();
    g_watched[i] = Watched{block, size};
    g_watched_count.store(i + 1, std::memory_order_release);
    return i;
}

void stop_watching() {
    std::lock_guard lock(g_mutex);
    g_watched_count.store(0);
    g_releases = 0;
}

TEST(Wiping, NameNotesAndFieldValuesAreZeroBeforeRelease) {
    int name = 0;
    int notes = 0;
    int value = 0;
    int copy_value = 0;
    int field_id = 0;
    {
        VaultItem item = VaultItem::create(ItemType::Login, roomy("My bank login name"),
                                           common::SystemClock().now());
        item.notes = roomy("The notes say the PIN is 4711 and more");
        Field field = Field::password("a-field-id-longer-than-inline", "Password", "");
        field.value = roomy("correct horse battery staple");
        Section section = Section::create("default", "Details");
        section.add_field(std::move(field));
        item.sections.push_back(std::move(section));
        const VaultItem copy = item;  // a copy owns and wipes its own buffers

        const Field& f = item.sections[0].fields[0];
        name = watch(item.name.data(), item.name.capacity() + 1);
        notes = watch(item.notes.data(), item.notes.capacity() + 1);
        value = watch(f.value.data(), f.value.capacity() + 1);
        copy_value = watch(copy.sections[0].fields[0].value.data(),
                           copy.sections[0].fields[0].value.capacity() + 1);
        field_id = watch(f.id.data(), f.id.size());
        ASSERT_GT(f.value.capacity(), f.value.size());
    }
    Watched seen[8];
    {
        std::lock_guard lock(g_mutex);
        std::copy(std::begin(g_watched), std::end(g_watched), std::begin(seen));
    }
    stop_watching();
    for (int i : {name, notes, value, copy_value}) {
        EXPECT_TRUE(seen[i].released) << i;
        EXPECT_TRUE(seen[i].zero) << i;
    }
    EXPECT_LT(seen[name].order, seen[notes].order);
    // Ids and labels are not secrets and are released as they are.
    EXPECT_TRUE(seen[field_id].released);
    EXPECT_FALSE(seen[field_id].zero);
}

TEST(Wiping, ReadingLeavesNoUnwipedCopyOfADecodedSecret) {
    // An escape forces the decoder off its fast path into its growing buffer.
    const std::string text =
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_type":"login","name":"n","sections":[{"id":"s",)"
        R"("label":"","fields":[{"id":"p","label":"","field_type":"password","value":"s\u0065cret-value-that-is-long-)"
        R"(enough-to-need-the-heap-and-grow-several-times-over-while-it-is-decoded","hidden":true}]}],"favorite":false,)"
        R"("history":[],"notes":"","created_at":"2024-05-01T08:15:30Z","updated_at":"2024-05-01T08:15:30Z"})";
    auto item = deserialize(text);
    ASSERT_TRUE(item) << item.error().to_string();
    const auto& value = item->sections[0].fields[0].value;
    const int i = watch(value.data(), value.capacity() + 1);
    item = std::unexpected(common::json::Error{"gone"});
    Watched seen;
    {
        std::lock_guard lock(g_mutex);
        seen = g_watched[i];
    }
    stop_watching();
    EXPECT_TRUE(seen.released);
    EXPECT_TRUE(seen.zero);
}

TEST(Wiping, PasskeyDataIsZeroBeforeReleaseDownToItsSmallStrings) {
    namespace json = common::json;
    using String = json::SecretValue::string_t;
    const std::string passkey =
        R"({"private_key":"a private key that is long enough to live on the heap, \u0041nd grown",)"
        R"("pin":"4711","list":[1,2,3,4,5]})";
    const std::string text =
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_type":"passkey","name":"n",)"
        R"("sections":[],"favorite":false,"history":[],"notes":"","created_at":"2024-05-01T08:15:30Z",)"
        R"("updated_at":"2024-05-01T08:15:30Z","passkey_data":)" +
        passkey + "}";
    int long_text = 0;
    int short_text = 0;
    int list = 0;
    int plain_text = 0;
    {
        auto item = deserialize(text);
        ASSERT_TRUE(item) << item.error().to_string();
        ASSERT_TRUE(item->passkey_data);
        const json::SecretValue& data = *item->passkey_data;
        const String& key = data.at("private_key").get_ref<const String&>();
        // A short string lives inside its string object, which is itself a node of the tree.
        const String& pin = data.at("pin").get_ref<const String&>();
        const auto& elements = data.at("list").get_ref<const json::SecretValue::array_t&>();
        long_text = watch(key.data(), key.capacity() + 1);
        short_text = watch(&pin, sizeof(String));
        list = watch(elements.data(), elements.capacity() * sizeof(json::SecretValue));
        // The check sees a plain tree's text released as it is.
        const json::Value plain = json::parse(passkey).value();
        const std::string& plain_key = plain.at("private_key").get_ref<const std::string&>();
        plain_text = watch(plain_key.data(), plain_key.capacity() + 1);
    }
    Watched seen[8];
    {
        std::lock_guard lock(g_mutex);
        std::copy(std::begin(g_watched), std::end(g_watched), std::begin(seen));
    }
    stop_watching();
    for (int i : {long_text, short_text, list}) {
        EXPECT_TRUE(seen[i].released) << i;
        EXPECT_TRUE(seen[i].zero) << i;
    }
    EXPECT_TRUE(seen[plain_text].released);
    EXPECT_FALSE(seen[plain_text].zero);
}

TEST(Wiping, HostExtractionLeavesNoPlainCopyOfTheUrl) {
    // A URL may carry a user name and password; the texts host extraction has to
    // rewrite (tabs taken out, ill-formed UTF-8 replaced, "https://" put in front)
    // hold them too.
    const std::string password = "Sup3r-secret-password-inside-a-url";
    const std::vector<std::string> texts = {
        "https://alice:" + password + "@exa\tmple.com/",
        "https://alice:" + password + "@example.com/\xFF",
        "1alice:" + password + "@example.com",
    };
    std::vector<std::optional<std::string>> hosts;
    hosts.reserve(texts.size());
    g_needle = password;
    g_blocks_with_needle.store(0);
    g_scanning.store(true, std::memory_order_release);
    for (const auto& text : texts) hosts.push_back(extract_host(text));
    g_scanning.store(false, std::memory_order_release);
    EXPECT_EQ(g_blocks_with_needle.load(), 0);
    EXPECT_EQ(hosts, (std::vector<std::optional<std::string>>(3, std::string("example.com"))));
}

}  // namespace
}  // namespace corvane::vault
