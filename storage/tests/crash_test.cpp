// Kill tests: a child process imports, upserts, backs up or rekeys a vault of
// 3,000 items and is killed with SIGKILL at a random point; the parent then
// checks that no write the child saw committed is lost, that every write is
// all or nothing, and that every file still opens and passes the integrity
// check. The kill point is a random count of the child's read and write calls
// (from /proc), so it falls anywhere inside an operation on any machine.
//
// Each operation runs for a bounded time (CORVANE_CRASH_SECONDS, default 12);
// CORVANE_CRASH_SEED repeats a run.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/backup.hpp"
#include "storage/database.hpp"
#include "storage/folders.hpp"
#include "storage/items.hpp"
#include "storage/tests/test_support.hpp"

namespace corvane::storage {
namespace {
namespace crash_test {

namespace fs = std::filesystem;
using testing::describe;
using testing::TempDir;
using Key = crypto::DatabaseKey;

constexpr int kSeedItems = 3000;
constexpr int kImportBatch = 200;
constexpr std::int64_t kReady = -1;
constexpr std::int64_t kFailed = -2;

// Three keys in turn, so that a rekey reported without effect (the file still
// under the key before) is told apart from one more rekey than reported.
Key rekey_key(std::int64_t rekeys_done) {
    return testing::test_key(static_cast<std::uint8_t>(1 + 40 * (rekeys_done % 3)));
}

common::Uuid make_id(std::uint32_t group, std::uint32_t n) {
    common::Uuid id;
    for (int i = 0; i < 4; ++i) {
        id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(group >> (8 * i));
        id.bytes[static_cast<std::size_t>(12 + i)] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    return id;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

VaultItemRecord make_item(const common::Uuid& id, const std::string& data, std::int64_t revision) {
    VaultItemRecord item;
    item.id = id;
    // Sealed data of realistic size; its content only has to be recognisable.
    item.data = bytes_of(data + std::string(220, 'x'));
    item.revision = revision;
    item.updated_at = common::Timestamp{1'714'550'400 + revision, 0};
    item.enc_item_key = std::vector<std::uint8_t>(70, 0x5a);
    return item;
}

std::string data_prefix(const VaultItemRecord& item) {
    const std::string text(item.data.begin(), item.data.end());
    return text.substr(0, text.find('x'));
}

std::int64_t single_int(Database& db, std::string_view sql, const std::string& param = {}) {
    auto value = param.empty() ? db.query_one(sql, [](const Row& row) { return row.get_int64(0); })
                               : db.query_one(
                                     sql, [](const Row& row) { return row.get_int64(0); }, param);
    EXPECT_TRUE(value.has_value()) << describe(value);
    return value.value_or(-1);
}

// The child's read and write calls so far, from /proc/<pid>/io.
std::optional<std::uint64_t> io_calls(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    std::uint64_t value = 0, total = 0;
    int found = 0;
    while (io >> name >> value) {
        if (name == "syscr:" || name == "syscw:") {
            total += value;
            ++found;
        }
    }
    if (found != 2) return std::nullopt;
    return total;
}

struct Report {
    std::int64_t done;  // operations completed, kReady before the first, kFailed
    std::uint64_t io;   // the child's calls when it wrote this
};

// One child process that runs an operation in a loop and reports each
// completed one through a pipe.
class Child {
public:
    // Runs operation `n` (from 0) on the vault at `path`.
    using Body = std::function<void(Database& db, const fs::path& path, std::int64_t n)>;

    Child(const fs::path& vault, const Key& key, const Body& body) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(fds[0]);
            run(fds[1], vault, key, body);
        }
        ::close(fds[1]);
        read_fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) kill();
        if (read_fd_ >= 0) ::close(read_fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::optional<Report> next() {
        Report report{};
        std::size_t got = 0;
        auto* out = reinterpret_cast<char*>(&report);
        while (got < sizeof report) {
            const ssize_t n = ::read(read_fd_, out + got, sizeof report - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        reports_.push_back(report);
        return report;
    }

    // Spins until the child has made `calls` more read and write calls than
    // `from`, then kills it. False when the child ended on its own first.
    bool kill_at(std::uint64_t from, std::uint64_t calls) {
        for (;;) {
            const auto now = io_calls(pid_);
            if (!now) return kill(), false;
            if (*now >= from + calls) break;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            sched_yield();
        }
        kill();
        return true;
    }

    void kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Everything the child reported, after it is gone.
    const std::vector<Report>& drain() {
        while (next()) {
        }
        return reports_;
    }

private:
    [[noreturn]] static void run(int fd, const fs::path& vault, const Key& key, const Body& body) {
        auto send = [fd](std::int64_t done) {
            const Report report{done, io_calls(::getpid()).value_or(0)};
            if (::write(fd, &report, sizeof report) != sizeof report) ::_exit(4);
        };
        auto db = Database::open(vault, key, testing::system_clock());
        if (!db) {
            send(kFailed);
            ::_exit(2);
        }
        send(kReady);
        // Far more than any kill point lets through; then it waits to be killed.
        for (std::int64_t n = 0; n < 1000; ++n) {
            body(*db, vault, n);
            send(n + 1);
        }
        ::pause();
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::vector<Report> reports_;
};

// What a child must report before a kill counts as done (a child killed
// before it even opened the vault tests nothing).
[[noreturn]] void child_failed(const StorageError& error) {
    std::fprintf(stderr, "child: %s\n", error.message().c_str());
    ::_exit(3);
}

class CrashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { spdlog::set_level(spdlog::level::warn); }

    void SetUp() override {
        const char* seed_text = std::getenv("CORVANE_CRASH_SEED");
        seed_ = seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
        const char* seconds = std::getenv("CORVANE_CRASH_SECONDS");
        budget_ = std::chrono::seconds(seconds ? std::atoi(seconds) : 12);
        random_.seed(seed_);
        RecordProperty("seed", std::to_string(seed_));
        std::printf("seed %llu (CORVANE_CRASH_SEED repeats this run)\n",
                    static_cast<unsigned long long>(seed_));

        auto db = Database::open_or_create(seed_vault(), rekey_key(0), testing::system_clock());
        ASSERT_TRUE(db.has_value()) << describe(db);
        std::vector<VaultItemRecord> items;
        for (int n = 0; n < kSeedItems; ++n)
            items.push_back(make_item(make_id(0, static_cast<std::uint32_t>(n)), "seed", 1));
        ASSERT_TRUE(db->batch_import_folders_items_and_settings({}, items, {}).has_value());
        ASSERT_TRUE(db->wal_checkpoint().has_value());
    }

    fs::path seed_vault() const { return seed_dir_.file("vault.db"); }

    // Runs kill trials of `body` until the time budget is spent; `check` gets
    // the trial's folder, vault and the number of operations the child reported.
    void run_trials(
        const Child::Body& body,
        const std::function<void(const fs::path&, const fs::path&, std::int64_t)>& check) {
        const std::uint64_t per_operation = calibrate(body);
        ASSERT_GT(per_operation, 0u);
        const auto deadline = std::chrono::steady_clock::now() + budget_;
        int trials = 0, unfinished = 0;
        while (trials < 5 || std::chrono::steady_clock::now() < deadline) {
            SCOPED_TRACE("trial " + std::to_string(trials) + ", seed " + std::to_string(seed_));
            TempDir dir;
            const fs::path vault = dir.file("vault.db");
            fs::copy_file(seed_vault(), vault);
            std::int64_t done = 0;
            {
                Child child(vault, rekey_key(0), body);
                const auto ready = child.next();
                ASSERT_TRUE(ready && ready->done == kReady) << "the child could not open the vault";
                // Anywhere within the first operation or the one after it.
                std::uniform_int_distribution<std::uint64_t> point(0, per_operation * 3 / 2);
                ASSERT_TRUE(child.kill_at(ready->io, point(random_)))
                    << "the child ended before it was killed";
                for (const Report& report : child.drain()) {
                    ASSERT_NE(report.done, kFailed);
                    done = std::max(done, report.done);
                }
            }
            if (done == 0) ++unfinished;
            check(dir.path(), vault, done);
            if (HasFatalFailure()) return;
            ++trials;
        }
        std::printf("%d kills, %d of them inside the first operation\n", trials, unfinished);
    }

    // The child's read and write calls for one operation.
    std::uint64_t calibrate(const Child::Body& body) {
        TempDir dir;
        fs::copy_file(seed_vault(), dir.file("vault.db"));
        Child child(dir.file("vault.db"), rekey_key(0), body);
        std::vector<std::uint64_t> marks;
        while (marks.size() < 4) {
            const auto report = child.next();
            if (!report || report->done == kFailed) {
                ADD_FAILURE() << "the calibration child failed";
                return 0;
            }
            marks.push_back(report->io);
        }
        child.kill();
        return (marks[3] - marks[0]) / 3;
    }

    TempDir seed_dir_;
    std::uint64_t seed_ = 0;
    std::chrono::seconds budget_{12};
    std::mt19937_64 random_;
};

// Vault checks every trial ends with: it opens (never created anew), is sound,
// and holds every seed item.
void expect_sound(Database& db) {
    auto sound = db.integrity_check();
    ASSERT_TRUE(sound.has_value()) << describe(sound);
    ASSERT_TRUE(*sound);
    ASSERT_EQ(single_int(db, "SELECT count(*) FROM vault_items WHERE id LIKE '00000000-%'"),
              kSeedItems);
}

TEST_F(CrashTest, BatchImportIsAllOrNothing) {
    // Each batch: a folder, its items and a settings row, in one transaction.
    const auto body = [](Database& db, const fs::path&, std::int64_t n) {
        const auto group = static_cast<std::uint32_t>(n + 1);
        const FolderRecord folder{make_id(group, 0xffffff),
                                  "batch " + std::to_string(n),
                                  {},
                                  common::Timestamp{1'714'550'400, 0}};
        std::vector<VaultItemRecord> items;
        for (int i = 0; i < kImportBatch; ++i) {
            items.push_back(make_item(make_id(group, static_cast<std::uint32_t>(i)), "import", 1));
            items.back().folder_id = folder.id;
        }
        const std::pair<std::string, std::string> settings[] = {
            {"import-batch:" + std::to_string(n), "done"}};
        if (auto done = db.batch_import_folders_items_and_settings({&folder, 1}, items, settings);
            !done) {
            child_failed(done.error());
        }
    };
    run_trials(body, [](const fs::path&, const fs::path& vault, std::int64_t done) {
        auto db = Database::open(vault, rekey_key(0), testing::system_clock());
        ASSERT_TRUE(db.has_value()) << describe(db);
        expect_sound(*db);
        for (std::int64_t n = 0; n <= done; ++n) {
            SCOPED_TRACE("batch " + std::to_string(n));
            const auto group = static_cast<std::uint32_t>(n + 1);
            const std::string folder = make_id(group, 0xffffff).to_string();
            const std::int64_t items =
                single_int(*db, "SELECT count(*) FROM vault_items WHERE folder_id = ?1", folder);
            const std::int64_t folders =
                single_int(*db, "SELECT count(*) FROM folders WHERE id = ?1", folder);
            const std::int64_t settings =
                single_int(*db, "SELECT count(*) FROM settings WHERE key = ?1",
                           "import-batch:" + std::to_string(n));
            const std::int64_t queued =
                single_int(*db,
                           "SELECT count(*) FROM sync_queue WHERE item_id IN "
                           "(SELECT id FROM vault_items WHERE folder_id = ?1)",
                           folder);
            // Reported batches are all there; the one in flight is there whole or not at all.
            const bool whole =
                items == kImportBatch && folders == 1 && settings == 1 && queued == kImportBatch;
            const bool none = items == 0 && folders == 0 && settings == 0;
            if (n < done) {
                ASSERT_TRUE(whole) << items << " items, " << folders << " folders";
            } else {
                ASSERT_TRUE(whole || none) << items << " items, " << folders << " folders";
            }
        }
        EXPECT_LE(single_int(*db, "SELECT count(*) FROM vault_items"),
                  kSeedItems + (done + 1) * kImportBatch);
    });
}

TEST_F(CrashTest, UpsertsAreKeptOnceCommitted) {
    // Even operations insert a new item; odd ones save a new state of a seed
    // item with its earlier state archived, in one transaction.
    const auto body = [](Database& db, const fs::path&, std::int64_t n) {
        const auto k = static_cast<std::uint32_t>(n);
        if (n % 2 == 0) {
            if (auto done = db.upsert_item(make_item(make_id(1, k), "new-" + std::to_string(n), 1));
                !done) {
                child_failed(done.error());
            }
            return;
        }
        const VaultItemRecord previous = make_item(make_id(0, k), "seed", 1);
        const VaultItemRecord next = make_item(make_id(0, k), "edit-" + std::to_string(n), 2);
        if (auto done = db.save_local_item(next, &previous, kReasonUserEdit); !done) {
            child_failed(done.error());
        }
    };
    run_trials(body, [](const fs::path&, const fs::path& vault, std::int64_t done) {
        auto db = Database::open(vault, rekey_key(0), testing::system_clock());
        ASSERT_TRUE(db.has_value()) << describe(db);
        expect_sound(*db);
        for (std::int64_t n = 0; n <= done; ++n) {
            SCOPED_TRACE("upsert " + std::to_string(n));
            const auto k = static_cast<std::uint32_t>(n);
            const auto id = make_id(n % 2 == 0 ? 1 : 0, k);
            auto item = db->get_item(id);
            ASSERT_TRUE(item.has_value()) << describe(item);
            const std::string expected = (n % 2 == 0 ? "new-" : "edit-") + std::to_string(n);
            const bool applied = *item && data_prefix(**item) == expected;
            if (n < done) {
                ASSERT_TRUE(applied);
            }
            if (n % 2 == 1) {
                // The archived earlier state came with the edit, or neither did.
                const std::int64_t versions = single_int(
                    *db, "SELECT count(*) FROM item_versions WHERE item_id = ?1", id.to_string());
                ASSERT_EQ(versions, applied ? 1 : 0);
                if (!applied) {
                    ASSERT_EQ(data_prefix(**item), "seed");
                }
            } else if (!applied) {
                ASSERT_FALSE(*item);
            }
        }
    });
}

TEST_F(CrashTest, BackupLeavesOnlyCompleteCopies) {
    const auto body = [](Database& db, const fs::path& vault, std::int64_t n) {
        const fs::path folder = vault.parent_path() / "backups";
        fs::create_directories(folder);
        if (auto done = db.backup_to(folder / ("vault_backup_" + std::to_string(n) + ".db"));
            !done) {
            child_failed(done.error());
        }
    };
    run_trials(body, [](const fs::path& dir, const fs::path& vault, std::int64_t done) {
        const fs::path backups = dir / "backups";
        // The child may have been killed before it made the folder.
        fs::create_directories(backups);
        // Every copy under a final name is complete; the reported ones are all there.
        std::set<std::string> finished;
        for (std::int64_t n = 0; n <= done; ++n) {
            const fs::path copy = backups / ("vault_backup_" + std::to_string(n) + ".db");
            if (!fs::exists(copy)) {
                ASSERT_EQ(n, done) << "a reported backup is missing";
                continue;
            }
            finished.insert(copy.filename().string());
            auto opened = Database::open(copy, rekey_key(0), testing::system_clock());
            ASSERT_TRUE(opened.has_value()) << copy << ": " << describe(opened);
            expect_sound(*opened);
        }
        std::set<std::string> visible;
        for (const auto& entry : fs::directory_iterator(backups)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with('.')) visible.insert(name);
        }
        ASSERT_EQ(visible, finished);

        // The next run clears what the killed one left and can take its name.
        auto db = Database::open(vault, rekey_key(0), testing::system_clock());
        ASSERT_TRUE(db.has_value()) << describe(db);
        expect_sound(*db);
        const fs::path retry = backups / ("vault_backup_" + std::to_string(done) + ".db");
        const fs::path next = fs::exists(retry) ? backups / "after.db" : retry;
        auto again = db->backup_to(next);
        ASSERT_TRUE(again.has_value()) << describe(again);
        for (const auto& entry : fs::directory_iterator(backups))
            ASSERT_FALSE(entry.path().filename().string().starts_with('.')) << entry.path();
    });
}

TEST_F(CrashTest, RekeyLeavesTheVaultUnderOneKnownKey) {
    // Each operation rekeys to the next key and then writes one item under it.
    const auto body = [](Database& db, const fs::path&, std::int64_t n) {
        if (auto done = db.rekey(rekey_key(n + 1)); !done) child_failed(done.error());
        if (auto done = db.upsert_item(
                make_item(make_id(2, static_cast<std::uint32_t>(n)), "after-rekey", 1));
            !done) {
            child_failed(done.error());
        }
    };
    run_trials(body, [](const fs::path&, const fs::path& vault, std::int64_t done) {
        // After `done` reported rekeys the vault is under that key, or under the
        // next one when the rekey in flight got through; never the one before.
        auto db = Database::open(vault, rekey_key(done), testing::system_clock());
        if (!db) db = Database::open(vault, rekey_key(done + 1), testing::system_clock());
        ASSERT_TRUE(db.has_value()) << "neither expected key opens the vault: " << describe(db);
        expect_sound(*db);
        for (std::int64_t n = 0; n < done; ++n) {
            auto item = db->get_item(make_id(2, static_cast<std::uint32_t>(n)));
            ASSERT_TRUE(item && *item) << "item written after rekey " << n << " is lost";
        }
    });
}

}  // namespace crash_test
}  // namespace
}  // namespace corvane::storage
