// The export commands and the import of the encrypted export file, through the
// dispatcher against a real vault in a temporary folder: both files written owner-only
// over an old one, read back (the CSV through the generic importer, the encrypted file
// through the import commands, twice), the checks that come before any key derivation,
// and an export killed in the middle of writing its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "common/private_file.hpp"
#include "core/export/csv_export.hpp"
#include "core/export/encrypted_export.hpp"
#include "core/export/tests/sample_items.hpp"
#include "core/import/generic_csv.hpp"
#include "core/tests/vault_fixture.hpp"
#include "crypto/hash.hpp"
#include "crypto/sealed_blob.hpp"
#include "desktop/commands/encrypted_import.hpp"
#include "desktop/commands/export.hpp"
#include "desktop/testing/command_harness.hpp"

namespace corvane::desktop {
namespace {
namespace export_commands_test {

namespace json = common::json;
using vault::FieldType;

// Twelve characters in 24 bytes: the shortest password an export takes.
constexpr std::string_view kPassword = "éééééééééééé";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_plain(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string export_args(const std::filesystem::path& path,
                        std::optional<std::string_view> password = std::nullopt) {
    std::string body = "{\"path\":" + json::write(path.string());
    if (password) body += ",\"exportPassword\":" + json::write(std::string(*password));
    return body + "}";
}

std::string import_args(std::string_view data, std::string_view password) {
    return "{\"data\":" + json::write(std::string(data)) +
           ",\"exportPassword\":" + json::write(std::string(password)) + "}";
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A file of the first version, keyed with the hash of the password: no key derivation,
// so a test can seal any payload cheaply.
std::string version1_file(std::string_view payload, std::string_view password) {
    const auto key = crypto::sha256({crypto::as_bytes(password)});
    const auto sealed = crypto::aead::encrypt(key, bytes_of(payload)).value();
    return "{\"version\":1,\"format\":\"corvane-encrypted\",\"data\":\"" +
           common::base64_encode(sealed) + "\"}";
}

// The value of the item's first field of that kind, or empty.
std::string first_value(const vault::VaultItem& item, FieldType type) {
    for (const auto& section : item.sections) {
        for (const auto& field : section.fields) {
            if (field.field_type == type) return std::string(field.value.view());
        }
    }
    return {};
}

// What one report holds beside its zeros.
std::string report_json(std::uint64_t importable, std::uint64_t imported) {
    commands::ImportReportDto report;
    report.importable = importable;
    report.imported = imported;
    report.new_items = importable;
    return json::write(report);
}

class ExportCommands : public testing::CommandHarness {
protected:
    void unlock() {
        state_->session()->set_v1_keys(account_.material);
        state_->session()->set_db(
            core::testing::create_database(dir_ / "vault.db", key_, state_->session()->clock()));
        ASSERT_TRUE(state_->session()->unlock_with_session(account_.opened()));
    }

    // The sample vault, its login in a folder of this vault, and one item in the trash.
    void stock() {
        const auto folder = run("create_folder", "{\"name\":\"Work\"}");
        ASSERT_TRUE(folder.ok()) << folder.json;
        auto items = core::exports::testing::sample_items();
        items.front().folder_id = common::Uuid::parse(folder.value().get<std::string>()).value();
        for (const auto& item : items) ASSERT_TRUE(state_->session()->save_item(item));
        trashed_ = items[16].name.view();
        ASSERT_EQ(trashed_, "Gym");
        ASSERT_TRUE(state_->session()->delete_item(items[16].id));
    }

    std::vector<vault::VaultItem> live_items() {
        return state_->session()->get_export_items().value();
    }

    // A folder of its own for the exported files, apart from the vault's.
    std::filesystem::path out_dir() {
        const auto out = dir_ / "out";
        std::filesystem::create_directories(out);
        return out;
    }

    core::testing::TestAccount account_;
    crypto::DatabaseKey key_ = core::testing::raw_key(41);
    std::string trashed_;
};

TEST_F(ExportCommands, CsvFileHoldsTheLiveItemsAndReadsBackThroughTheGenericImport) {
    unlock();
    stock();
    const auto target = out_dir() / "vault.csv";
    write_plain(target, "an older export", 0644);

    const auto answer = run("export_csv_file", export_args(target));
    ASSERT_TRUE(answer.ok()) << answer.json;
    const std::string csv = read_file(target);
    EXPECT_EQ(answer.json, "{\"path\":" + json::write(target.string()) + ",\"bytes_written\":" +
                               std::to_string(csv.size()) + ",\"item_count\":19}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"vault.csv"});
    const auto items = live_items();
    ASSERT_EQ(items.size(), 19u);
    EXPECT_EQ(csv, core::exports::export_csv(items).view());
    EXPECT_EQ(csv.find(trashed_), std::string::npos);

    // Back through the importer a user would pick for it, every column mapped. The CSV
    // carries only these five texts of an item: its kind, one-time codes, other fields,
    // folder, tags, favourite, history and dates are not in the file, and the importer
    // keeps only the rows that hold a user name or password. A cell a spreadsheet would
    // run as a formula comes back exactly as stored.
    const auto imported = core::import::import_generic_csv(csv,
                                                           {.name = "name",
                                                            .username = "username",
                                                            .password = "password",
                                                            .url = "url",
                                                            .notes = "notes",
                                                            .totp = std::nullopt},
                                                           common::SystemClock());
    EXPECT_TRUE(imported.errors.empty()) << imported.errors.front();
    struct Row {
        std::string name, url, username, password, notes;
    };
    const std::vector<Row> expected = {
        {"Bücherei Zürich — 図書館", "https://bücher.example/login?a=1&b=2",
         "jürgen@bücher.example", "pä$$wörd \"quoted\", with comma",
         "First line\nsecond line, with a comma\r\nthird \"line\" 🗝️"},
        {"Wi-Fi at home", "", "", "-x9@", ""},
        {"Visa, personal", "", "", "123", ""},
        {"Cold wallet", "", "", "abandon ability able about", ""},
        {"Deploy token", "", "ci-bot", "@sk_live_abc", ""},
        {"Postgres", "", "postgres", "+pg", ""},
        {"Build host", "ssh://build.example", "ops@example.com", "", ""},
        {"Router", "", "", "\twifi-pass", ""},
        {"passkey.example", "https://passkey.example", "ada", "", ""},
    };
    ASSERT_EQ(imported.items.size(), expected.size());
    EXPECT_EQ(imported.skipped, items.size() - expected.size());
    std::map<std::string, const vault::VaultItem*> by_name;
    for (const auto& item : imported.items) by_name[std::string(item.name.view())] = &item;
    for (const Row& row : expected) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(by_name.contains(row.name));
        const vault::VaultItem& item = *by_name[row.name];
        EXPECT_EQ(item.item_type, vault::ItemType::Login);
        EXPECT_EQ(first_value(item, FieldType::Url), row.url);
        EXPECT_EQ(first_value(item, FieldType::Text), row.username);
        EXPECT_EQ(first_value(item, FieldType::Password), row.password);
        EXPECT_EQ(item.notes.view(), row.notes);
        EXPECT_EQ(first_value(item, FieldType::Totp), "");
        EXPECT_FALSE(item.folder_id);
        EXPECT_TRUE(item.tags.empty());
        EXPECT_FALSE(item.favorite);
    }
}

TEST_F(ExportCommands, EncryptedFileImportsBackAsCopiesBesideEveryItem) {
    unlock();
    stock();
    const auto originals = live_items();
    const auto target = out_dir() / "vault.corvane";
    write_plain(target, "an older export", 0644);

    const auto answer = run("export_encrypted_file", export_args(target, kPassword));
    ASSERT_TRUE(answer.ok()) << answer.json;
    const std::string file = read_file(target);
    EXPECT_EQ(answer.json, "{\"path\":" + json::write(target.string()) + ",\"bytes_written\":" +
                               std::to_string(file.size()) + ",\"item_count\":19}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"vault.corvane"});
    // Every member of every item, in the order of the vault.
    EXPECT_EQ(core::exports::import_encrypted_checked(bytes_of(file), kPassword).value(),
              originals);

    const auto preview = run("preview_encrypted_import", import_args(file, kPassword));
    ASSERT_TRUE(preview.ok()) << preview.json;
    EXPECT_EQ(preview.json, report_json(19, 0));
    expect_error(run("preview_encrypted_import", import_args(file, "ééééééééééée")),
                 "wrong_password", "Incorrect export password");
    expect_error(run("import_encrypted_copy", import_args(file, "ééééééééééée")), "wrong_password",
                 "Incorrect export password");
    EXPECT_EQ(live_items(), originals);

    // Twice: each import adds a copy of every item, even where the vault holds an equal
    // one, and leaves what it holds as it was.
    for (int round = 1; round <= 2; ++round) {
        const auto imported = run("import_encrypted_copy", import_args(file, kPassword));
        ASSERT_TRUE(imported.ok()) << imported.json;
        EXPECT_EQ(imported.json, report_json(19, 19));
    }
    std::map<common::Uuid, const vault::VaultItem*> original_by_id;
    std::map<std::string, const vault::VaultItem*> original_by_name;
    for (const auto& item : originals) {
        original_by_id[item.id] = &item;
        original_by_name[std::string(item.name.view())] = &item;
    }
    const auto after = live_items();
    ASSERT_EQ(after.size(), 3 * originals.size());
    std::map<std::string, int> copies;
    std::set<common::Uuid> ids;
    for (const auto& item : after) {
        SCOPED_TRACE(std::string(item.name.view()));
        ids.insert(item.id);
        if (const auto found = original_by_id.find(item.id); found != original_by_id.end()) {
            EXPECT_EQ(item, *found->second);
            continue;
        }
        ++copies[std::string(item.name.view())];
        // A fresh id and no folder; the rest as the file has it. The change time listed
        // is the row's, that of the import.
        EXPECT_FALSE(item.folder_id);
        ASSERT_TRUE(original_by_name.contains(std::string(item.name.view())));
        vault::VaultItem expected = *original_by_name[std::string(item.name.view())];
        expected.id = item.id;
        expected.folder_id.reset();
        expected.updated_at = item.updated_at;
        EXPECT_EQ(item, expected);
    }
    EXPECT_EQ(ids.size(), after.size());
    EXPECT_EQ(copies.size(), originals.size());
    for (const auto& [name, count] : copies) EXPECT_EQ(count, 2) << name;
}

TEST_F(ExportCommands, AHistoryEntryThatDoesNotReadIsLeftOutSaidAndBackupsStillPass) {
    unlock();
    vault::VaultItem item = core::exports::testing::sample_items().front();
    vault::VaultItem earlier = item;
    earlier.name = common::SecretString("Bücherei, before");
    const vault::HistoryEntry good{.data = vault::serialize(earlier),
                                   .timestamp = {1'600'000'000, 0}};
    item.history = {
        vault::HistoryEntry{.data = common::SecretString(R"({"not":"an item"})"),
                            .timestamp = {1'500'000'000, 0}},
        good,
    };
    const std::string file = version1_file(vault::serialize_list(std::span(&item, 1)).view(), "pw");

    commands::ImportReportDto expected;
    expected.importable = 1;
    expected.new_items = 1;
    expected.warnings = 1;
    expected.warning_examples = {
        "\"Bücherei Zürich — 図書館\": 1 earlier version could not be read and was left out"};
    EXPECT_EQ(run("preview_encrypted_import", import_args(file, "pw")).json, json::write(expected));
    expected.imported = 1;
    EXPECT_EQ(run("import_encrypted_copy", import_args(file, "pw")).json, json::write(expected));

    const auto stored = live_items();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].history, std::vector<vault::HistoryEntry>{good});
    // The check every backup makes reads the vault whole.
    const auto backup = state_->session()->create_verified_database_backup(dir_ / "check.db");
    ASSERT_TRUE(backup) << backup.error().message();
    EXPECT_EQ(backup->item_count, 1u);
}

TEST_F(ExportCommands, AnEmptyVaultStillExportsAndAnEmptyFileImportsNothing) {
    unlock();
    const auto out = out_dir();
    const auto csv = run("export_csv_file", export_args(out / "empty.csv"));
    ASSERT_TRUE(csv.ok()) << csv.json;
    EXPECT_EQ(csv.value()["item_count"], 0);
    EXPECT_EQ(read_file(out / "empty.csv"), core::exports::kCsvHeader);

    const auto encrypted =
        run("export_encrypted_file", export_args(out / "empty.corvane", kPassword));
    ASSERT_TRUE(encrypted.ok()) << encrypted.json;
    EXPECT_EQ(encrypted.value()["item_count"], 0);
    const std::string file = read_file(out / "empty.corvane");
    const auto preview = run("preview_encrypted_import", import_args(file, kPassword));
    EXPECT_EQ(preview.json, report_json(0, 0));
    const auto before = table_counts();
    expect_error(run("import_encrypted_copy", import_args(file, kPassword)), "invalid_input",
                 "No importable items found");
    EXPECT_EQ(table_counts(), before);
}

TEST_F(ExportCommands, RefusalsBeforeAnyFileIsWritten) {
    const auto out = out_dir();
    const std::string eleven = "ééééééééééé";  // 22 bytes
    const std::string file = version1_file("[]", "pw");
    struct Case {
        const char* what;
        std::string command;
        std::string args;
        const char* code;
        const char* message;
    };
    const std::vector<Case> locked = {
        // The password is counted on the command's task, before the vault is looked at.
        {"short password", "export_encrypted_file", export_args(out / "a.corvane", eleven),
         "invalid_input", "Export password must be at least 12 characters"},
        {"csv, locked", "export_csv_file", export_args(out / "a.csv"), "internal", "Not unlocked"},
        {"encrypted, locked", "export_encrypted_file", export_args(out / "a.corvane", kPassword),
         "internal", "Not unlocked"},
        {"import, locked", "import_encrypted_copy", import_args(version1_file("[{}]", "pw"), "pw"),
         "invalid_input", "Invalid data in export: "},
    };
    for (const Case& c : locked) {
        SCOPED_TRACE(c.what);
        const auto answer = run(c.command, c.args);
        ASSERT_FALSE(answer.ok()) << answer.json;
        EXPECT_EQ(answer.value()["code"].get<std::string>(), c.code);
        EXPECT_TRUE(answer.value()["message"].get<std::string>().starts_with(c.message))
            << answer.json;
    }
    // A preview needs no vault; the import does.
    EXPECT_EQ(run("preview_encrypted_import", import_args(file, "pw")).json, report_json(0, 0));
    const std::string one_item =
        version1_file(vault::serialize_list(core::exports::testing::sample_items()).view(), "pw");
    EXPECT_EQ(run("preview_encrypted_import", import_args(one_item, "pw")).json,
              report_json(20, 0));
    expect_error(run("import_encrypted_copy", import_args(one_item, "pw")), "internal",
                 "Not unlocked");
    EXPECT_TRUE(std::filesystem::is_empty(out));

    unlock();
    stock();
    const auto before = table_counts();
    for (const char* command : {"export_csv_file", "export_encrypted_file"}) {
        SCOPED_TRACE(command);
        expect_error(run(command, export_args(out / "missing" / "a.file", kPassword)),
                     "invalid_input", "Export destination directory does not exist");
    }
    EXPECT_TRUE(std::filesystem::is_empty(out));
    EXPECT_EQ(table_counts(), before);

    // One live item that no longer opens stops either export; nothing is written.
    ASSERT_TRUE(state_->session()->with_db([](storage::Database& db) {
        return db.execute_batch(
            "UPDATE vault_items SET data = x'00' "
            "WHERE id = '00000000-0000-4000-8000-000000000002'");
    }));
    for (const char* command : {"export_csv_file", "export_encrypted_file"}) {
        SCOPED_TRACE(command);
        expect_error(run(command, export_args(out / "a.file", kPassword)), "internal",
                     "Operation stopped: an item could not be decrypted. The vault was not "
                     "modified.");
    }
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

TEST(EncryptedImportChecks, EachFaultIsReportedBeforeTheWorkItWouldWaste) {
    const auto sample = core::exports::testing::sample_items();
    const std::string good = version1_file(vault::serialize_list(sample).view(), "pw");
    // The file of an export of ours with one header value changed.
    const std::string v2 = core::exports::export_encrypted({}, "pw").value();
    auto header = [&](std::string_view key, json::Value value) {
        auto object = json::parse(v2).value();
        object[std::string(key)] = std::move(value);
        return json::dump(object);
    };
    // One item past the limit, each as small as an item can be written, so that the
    // file stays under the size limit.
    const std::string small_item =
        "{\"id\":\"00000000-0000-4000-8000-000000000001\",\"item_type\":\"login\",\"name\":\"\","
        "\"sections\":[],\"favorite\":false,\"history\":[],\"notes\":\"\","
        "\"created_at\":\"2023-11-14T22:13:20+00:00\",\"updated_at\":\"2023-11-14T22:13:20+00:"
        "00\"}";
    std::string many = "[";
    for (std::size_t i = 0; i <= core::import::kMaxImportItems; ++i) {
        if (i != 0) many += ',';
        many += small_item;
    }
    many += "]";

    struct Case {
        const char* what;
        std::string data;
        std::string password;
        AppErrorCode code;
        std::string message;  // a prefix where the reader's description follows
    };
    const std::vector<Case> cases = {
        {"empty", "", "pw", AppErrorCode::InvalidInput, "Import file is empty"},
        {"one space", " ", "pw", AppErrorCode::InvalidInput, "Invalid export format: "},
        {"over 32 MiB", std::string(commands::kMaxImportContentBytes + 1, ' '), "pw",
         AppErrorCode::InvalidInput, "Encrypted import exceeds the 32 MiB limit"},
        {"no password", good, "", AppErrorCode::InvalidInput, "Export password is required"},
        {"no password, not a file", "x", "", AppErrorCode::InvalidInput,
         "Export password is required"},
        {"other format", header("format", "corvane"), "pw", AppErrorCode::InvalidInput,
         "Not a Corvane encrypted export"},
        {"version 3", header("version", 3), "pw", AppErrorCode::InvalidInput,
         "Unsupported export version: 3"},
        // Costs no export of ours has are refused before a byte is allocated for them.
        {"4 GiB of memory", header("kdf_memory_kb", 4194304), "pw", AppErrorCode::InvalidInput,
         "Unsupported export KDF parameters"},
        {"a million passes", header("kdf_iterations", 1000000), "pw", AppErrorCode::InvalidInput,
         "Unsupported export KDF parameters"},
        {"wrong password", good, "pW", AppErrorCode::WrongPassword, "Incorrect export password"},
        {"wrong password, derived key", v2, "pW", AppErrorCode::WrongPassword,
         "Incorrect export password"},
        {"an object sealed", version1_file("{}", "pw"), "pw", AppErrorCode::InvalidInput,
         "Invalid data in export: "},
        {"too many items", version1_file(many, "pw"), "pw", AppErrorCode::InvalidInput,
         "Import contains more than 100000 items"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto items = commands::decrypt_import_items(c.data, c.password);
        ASSERT_FALSE(items);
        EXPECT_EQ(items.error().code(), c.code);
        EXPECT_TRUE(items.error().message().starts_with(c.message)) << items.error().message();
        if (!c.message.ends_with(": ")) {
            EXPECT_EQ(items.error().message(), c.message);
        }
    }
    EXPECT_EQ(commands::decrypt_import_items(good, "pw").value(), sample);
}

TEST_F(ExportCommands, AnExportKilledWhileWritingLeavesTheOldFileOrNoneAndNoPlaintext) {
    unlock();
    stock();
    // More than the 4 KiB the writer may write before the kernel stops it.
    auto long_note = vault::VaultItem::create(vault::ItemType::SecureNote,
                                              common::SecretString("Long note"), clock_->now());
    long_note.notes = common::SecretString(std::string(64 * 1024, 'n'));
    ASSERT_TRUE(state_->session()->save_item(long_note));
    const auto out = out_dir();
    const struct {
        bool old_file;
        bool named;  // as on a file system without unnamed files
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.old_file ? "over an old file" : "into an empty folder") +
                     (c.named ? ", named temporary" : ", unnamed file"));
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        const auto target = out / "vault.csv";
        if (c.old_file) write_plain(target, "the complete old export", 0600);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            common::use_named_temporaries_for_testing(c.named);
            // The kernel kills the writer (SIGXFSZ) once its file passes 4 KiB.
            struct rlimit none {
                0, 0
            };
            ::setrlimit(RLIMIT_CORE, &none);
            ::signal(SIGXFSZ, SIG_DFL);
            struct rlimit limit {};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 4096;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            (void)commands::write_csv_export(*state_->session(), target.string());
            ::_exit(0);  // not reached: the write is cut off by the signal
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        // Under the final name the old file whole, or nothing. An unnamed file leaves
        // nothing beside it; a named temporary stays only until the next write there.
        const std::vector<std::string> only_target =
            c.old_file ? std::vector<std::string>{"vault.csv"} : std::vector<std::string>{};
        const auto names = entries(out);
        if (c.old_file) {
            EXPECT_EQ(read_file(target), "the complete old export");
        }
        if (c.named) {
            ASSERT_EQ(names.size(), only_target.size() + 1);
            EXPECT_TRUE(names[0].starts_with(".vault.csv.") && names[0].ends_with(".tmp"))
                << names[0];
            EXPECT_EQ(std::filesystem::file_size(out / names[0]), 4096u);
        } else {
            EXPECT_EQ(names, only_target);
        }
        const auto other = out / "other.csv";
        ASSERT_TRUE(commands::write_csv_export(*state_->session(), other.string()));
        std::vector<std::string> after = only_target;
        after.insert(after.begin(), "other.csv");
        EXPECT_EQ(entries(out), after);
    }
}

}  // namespace export_commands_test
}  // namespace
}  // namespace corvane::desktop
