/*
 * Builds the JSON text of a made-up account export and packs it into an archive. One generator,
 * seeded by the caller, is passed by reference through the item writers, so a draw moves the state
 * that later items start from: adding or removing one changes the data after it. Each writer
 * returns one complete JSON object, and realistic_export_data picks the writers by weight and
 * supplies the commas and brackets around them. The pieces are joined as plain text with no
 * escaping, so inserted values must not hold quotes, backslashes or control characters.
 */
#include "core/import/tests/onepux_archive.hpp"

#include <array>
#include <random>
#include <string_view>

#include "core/import/tests/zip_builder.hpp"

namespace corvane::core::import::testing {
namespace {

// Titles and host names both come from these, so keep to letters and spaces: host_of drops spaces
// but would pass punctuation into the web address.
constexpr std::array<std::string_view, 16> kBrands = {
    "Amazon", "GitHub", "Netflix", "Citibank", "Dropbox", "Slack", "PayPal",  "Reddit",
    "Steam",  "Adobe",  "Airbnb",  "Notion",   "Proton",  "Monzo", "Discord", "Home Router"};

// Lowercases ASCII letters without regard to the locale and drops spaces, so "Home Router" becomes
// "homerouter".
std::string host_of(std::string_view brand) {
    std::string host;
    for (const char c : brand) {
        if (c != ' ') host.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return host;
}

// A 26-letter item id, as the exports have them.
std::string uuid_of(std::mt19937_64& random) {
    // With 32 letters, the remainder of a 64-bit draw favours none of them.
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz234567";
    std::string id;
    for (int i = 0; i < 26; ++i) id.push_back(kLetters[random() % kLetters.size()]);
    return id;
}

std::string password(std::mt19937_64& random) { return "pw-" + std::to_string(random()) + "-Xq9!"; }

// The brackets open and close across several statements: the first leaves sections open, later
// ones close it and passwordHistory, and the last braces close overview and the item. An optional
// part has to stay between the same two pieces or the JSON breaks. The index i keeps user names
// and titles distinct when a brand repeats.
std::string login(std::mt19937_64& random, std::size_t i) {
    const std::string_view brand = kBrands[random() % kBrands.size()];
    const std::string host = host_of(brand);
    const std::string user = "user" + std::to_string(i) + "@mail.example";
    // Both times grow with i: item 10 gets 1600000970 and 1650000890. The gap starts at 50,000,000
    // and shrinks by 8 per item, so the update stays later than the creation below 6,250,000
    // items.
    std::string item = R"({"uuid":")" + uuid_of(random) + R"(","favIndex":)" +
                       (random() % 10 == 0 ? "1" : "0") + R"(,"createdAt":)" +
                       std::to_string(1'600'000'000 + i * 97) + R"(,"updatedAt":)" +
                       std::to_string(1'650'000'000 + i * 89) +
                       R"(,"state":"active","categoryUuid":"001","details":{"loginFields":[)"
                       R"({"value":")" +
                       user +
                       R"(","id":"","name":"email","fieldType":"E","designation":"username"},)"
                       R"({"value":")" +
                       password(random) +
                       R"(","id":"","name":"password","fieldType":"P","designation":"password"},)"
                       R"({"value":"on","id":"","name":"","fieldType":"C","designation":""}],)"
                       R"("notesPlain":")" +
                       (random() % 5 == 0 ? "Security questions: first pet, first school." : "") +
                       R"(","sections":[)";
    if (random() % 6 == 0) {
        item += R"({"title":"","name":"add more","fields":[{"title":"one-time password",)"
                R"("id":"TOTP_1","value":{"totp":"otpauth://totp/)" +
                host + R"(?secret=JBFHX9CSUMMI2IFV"}}]})";
    }
    item += R"(],"passwordHistory":[)";
    // The old password is drawn only when this branch is taken, so logins differ in how many draws
    // they use.
    if (random() % 8 == 0) item += R"({"value":")" + password(random) + R"(","time":1600000000})";
    item += R"(]},"overview":{"subtitle":")" + user + R"(","title":")" + std::string(brand) + " " +
            std::to_string(i) + R"(","url":"https://www.)" + host +
            R"(.com/login","urls":[{"label":"","url":"https://www.)" + host + R"(.com/login"})";
    // The leading comma needs no check, because the first address is always present.
    if (random() % 4 == 0) item += R"(,{"label":"","url":"https://)" + host + R"(.net"})";
    item += "]";
    if (random() % 4 == 0) item += R"(,"tags":["work"])";
    return item + "}}";
}

// The verification number lies between 100 and 999, so it has three digits without padding.
std::string card(std::mt19937_64& random, std::size_t i) {
    return R"({"uuid":")" + uuid_of(random) +
           R"(","createdAt":1600000000,"updatedAt":1650000000,"categoryUuid":"002",)"
           R"("overview":{"title":"Card )" +
           std::to_string(i) +
           R"("},"details":{"sections":[{"title":"","fields":[)"
           R"({"title":"cardholder name","id":"cardholder","value":{"string":"Alice Example"}},)"
           R"({"title":"number","id":"ccnum","value":{"creditCardNumber":"4111111111111111"}},)"
           R"({"title":"verification number","id":"cvv","value":{"concealed":")" +
           std::to_string(100 + random() % 900) +
           R"("}},{"title":"expiry date","id":"expiry","value":{"monthYear":202711}}]}]}})";
}

// In a raw string the \n stays a backslash and an n, which is the JSON escape for a line break. A
// real line break inside the value would be invalid JSON.
std::string note(std::mt19937_64& random, std::size_t i) {
    return R"({"uuid":")" + uuid_of(random) +
           R"(","createdAt":1600000000,"updatedAt":1650000000,"categoryUuid":"003",)"
           R"("overview":{"title":"Note )" +
           std::to_string(i) +
           R"("},"details":{"notesPlain":"Wi-Fi at the cabin: cabin / on the fridge.\n)"
           R"(Alarm code is the year we moved in."}})";
}

// Has no createdAt or updatedAt, unlike logins, cards and notes, so an importer also meets items
// without times.
std::string identity(std::mt19937_64& random, std::size_t i) {
    return R"({"uuid":")" + uuid_of(random) +
           R"(","categoryUuid":"004","overview":{"title":"Identity )" + std::to_string(i) +
           R"("},"details":{"sections":[{"title":"Identification","fields":[)"
           R"({"title":"first name","value":{"string":"Alice"}},)"
           R"({"title":"birth date","value":{"date":504921600}}]},)"
           R"({"title":"Address","fields":[{"title":"address","value":{"address":)"
           R"({"street":"12 Harbour Road","city":"Porttown","zip":"PT1 2AB","country":"gb"}}}]}]}})";
}

// The password sits directly under details, not in loginFields.
std::string plain_password(std::mt19937_64& random, std::size_t i) {
    return R"({"uuid":")" + uuid_of(random) +
           R"(","categoryUuid":"005","overview":{"title":"PIN )" + std::to_string(i) +
           R"("},"details":{"password":")" + password(random) + R"("}})";
}

}  // namespace

// With no vaults the loop body, and with it the division by vaults, is not reached; the result is
// an account with an empty vault list, whatever items says.
std::string realistic_export_data(std::size_t items, std::size_t vaults, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string data = R"({"accounts":[{"attrs":{"accountName":"Alice Example",)"
                       R"("name":"Alice","email":"alice@mail.example","uuid":"acct0"},"vaults":[)";
    for (std::size_t v = 0; v < vaults; ++v) {
        if (v != 0) data += ',';
        data += R"({"attrs":{"uuid":"vault)" + std::to_string(v) + R"(","name":"Vault )" +
                std::to_string(v + 1) + R"("},"items":[)";
        // Cuts the items into consecutive ranges whose sizes differ by at most one: 10 items in 3
        // vaults give 0 to 3, 3 to 6 and 6 to 10, ends excluded. With more vaults than items, some
        // vaults stay empty.
        const std::size_t first = items * v / vaults;
        const std::size_t last = items * (v + 1) / vaults;
        for (std::size_t i = first; i < last; ++i) {
            if (i != first) data += ',';
            // On average 70 percent logins, 10 cards, 10 notes, 5 identities and 5 plain
            // passwords.
            const auto kind = random() % 20;
            if (kind < 14)
                data += login(random, i);
            else if (kind < 16)
                data += card(random, i);
            else if (kind < 18)
                data += note(random, i);
            else if (kind < 19)
                data += identity(random, i);
            else
                data += plain_password(random, i);
        }
        data += "]}";
    }
    return data + "]}]}";
}

std::vector<std::uint8_t> realistic_archive(std::size_t items, std::size_t vaults,
                                            std::uint64_t seed) {
    // This deflate only shortens runs of one byte, such as the zeros in 1600000000, so export.data
    // ends up nearly as large as its text.
    return ZipBuilder()
        .add_deflated("export.attributes",
                      R"({"version":3,"description":"1Password Unencrypted Export",)"
                      R"("createdAt":1700000000})")
        .add_deflated("export.data", realistic_export_data(items, vaults, seed))
        .build();
}

}  // namespace corvane::core::import::testing
