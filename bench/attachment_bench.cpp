// A 25 MiB attachment (the largest a file may be) over loopback against corvane-cloud, as
// the program moves it: the upload reads the file, seals it and sends create, 26 chunks and
// the commit; the open lists the attachments, downloads every chunk and opens it. The
// service keeps its state in files, as it runs, in a folder on the memory file system
// (/dev/shm) where there is one: on a disk its commit waits for 25 MiB to reach the device,
// which measures the disk and whatever else uses it, not the transfer the anchor makes. The anchor
// is the curl command-line tool moving the same sealed chunks over the same routes of the same
// service in the same run, one request after another over one kept connection, counted by the time
// of its transfers alone (from its own --write-out, so neither its start nor reading its files
// counts). Each direction is printed in MB/s of sealed bytes beside curl's, with the target of at
// least 0.8 of it.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_support.hpp"
#include "cloud/client_tests/sync_device.hpp"
#include "cloud/test_server.hpp"
#include "common/testing/temp_dir.hpp"
#include "core/attachments/attachments.hpp"
#include "core/rest/attachments.hpp"
#include "core/rest/curl_transport.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace att = corvane::core::attachments;
namespace rest = corvane::core::rest;
namespace sp = corvane::sync_protocol;
using corvane::bench::must;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 26'214'400;  // 25 MiB
constexpr double kTargetRatio = 0.8;
const corvane::common::Uuid kItem = corvane::common::Uuid::new_v4();

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The service's data folder, made fresh and removed with everything in it.
struct ServiceFolder {
    fs::path path;
    ServiceFolder() {
        std::error_code error;
        const fs::path parent =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (parent / "corvane-attachment-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cannot make the service's folder\n");
            std::abort();
        }
        path = pattern;
    }
    ~ServiceFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct Fixture {
    ServiceFolder cloud_dir;
    corvane::cloud::TestServer server{corvane::cloud::ServiceOptions{}, cloud_dir.path};
    corvane::cloud::testing::SyncAccount account{"bench@example.com"};
    std::unique_ptr<corvane::cloud::testing::SyncDevice> device;
    rest::CurlTransport transport{{.timeout = rest::kApplicationTimeout}};
    boost::asio::thread_pool pool{4};
    boost::asio::io_context io;
    corvane::common::testing::TempDir files{"attachment-bench-files"};
    fs::path plaintext_path;
    // The sealed chunks of one upload, as the service stores them, for curl.
    std::vector<fs::path> chunk_paths;
    std::size_t sealed_bytes = 0;
    std::optional<corvane::common::Uuid> committed;  // what the opens and curl download

    Fixture() {
        if (!account.register_with(server)) {
            std::fprintf(stderr, "registration failed\n");
            std::abort();
        }
        device = std::make_unique<corvane::cloud::testing::SyncDevice>("bench", account, server, 3);
        if (!device->ready()) {
            std::fprintf(stderr, "device set-up failed\n");
            std::abort();
        }
        plaintext_path = files.path() / "report.bin";
        std::vector<char> content(kFileBytes);
        std::uint32_t x = 2166136261u;
        for (auto& b : content) {
            x = x * 16777619u + 7;
            b = static_cast<char>(x >> 24);
        }
        std::ofstream(plaintext_path, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    att::Context context() {
        return must(att::connect(*device->session, *device->manager, transport, pool), "connect");
    }
    template <class Awaitable>
    auto run(Awaitable task) {
        auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        io.run();
        return done.get();
    }
    att::UploadedAttachment upload() {
        const auto ctx = context();
        return must(run(att::upload_for_item(ctx, kItem, plaintext_path.string(), std::nullopt)),
                    "upload");
    }
    void remove(const corvane::common::Uuid& id) {
        const auto ctx = context();
        must(run(att::remove_attachment(ctx, id)), "remove");
    }
    // Once: an attachment to open, and its sealed chunks on disk for curl.
    void keep_one() {
        if (committed) return;
        const auto uploaded = upload();
        committed = uploaded.id;
        const auto ctx = context();
        for (std::int32_t i = 0; i < uploaded.chunk_count; ++i) {
            auto chunk = must(run(att::download_chunk(ctx, uploaded.id, i)), "download chunk");
            chunk_paths.push_back(files.path() / ("chunk-" + std::to_string(i)));
            std::ofstream(chunk_paths.back(), std::ios::binary)
                .write(reinterpret_cast<const char*>(chunk.data()),
                       static_cast<std::streamsize>(chunk.size()));
            sealed_bytes += chunk.size();
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct Figures {
    double ours_mbps = 0;
    double curl_mbps = 0;
};
Figures upload_figures;
Figures download_figures;

double mbps(std::size_t bytes, double seconds) {
    return static_cast<double>(bytes) / 1e6 / seconds;
}

// ---- The curl anchor

// One curl process for every chunk, its requests described in a config file: each chunk
// one request, one after another on the connection curl keeps; the time of each transfer
// and its status written out, one line each.
std::optional<double> run_curl(const fs::path& config, std::size_t requests) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string config_text = config.string();
    char* argv[] = {const_cast<char*>("curl"),
                    const_cast<char*>("--silent"),
                    const_cast<char*>("--show-error"),
                    const_cast<char*>("--config"),
                    const_cast<char*>(config_text.c_str()),
                    nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    std::istringstream lines(text);
    double total = 0;
    std::size_t answered = 0;
    for (std::string code, seconds; lines >> code >> seconds; ++answered) {
        if (code.size() != 3 || code[0] != '2') return std::nullopt;
        total += std::strtod(seconds.c_str(), nullptr);
    }
    if (answered != requests || total <= 0) return std::nullopt;
    return total;
}

void write_config(const fs::path& path, const Fixture& f, const std::string& base,
                  const corvane::common::Uuid& id, bool upload) {
    std::ofstream out(path);
    for (std::size_t i = 0; i < f.chunk_paths.size(); ++i) {
        if (i > 0) out << "next\n";
        out << "url = \"" << base << "/sync/attachments/" << id.to_string() << "/chunks/" << i
            << "\"\n"
            << "header = \"authorization: Bearer " << f.device->cloud.access_token << "\"\n"
            << "header = \"Accept:\"\n"
            << "output = \"/dev/null\"\n"
            << "write-out = \"%{http_code} %{time_total}\\n\"\n";
        if (upload) {
            out << "header = \"Content-Type:\"\n"
                << "header = \"Expect:\"\n"
                << "data-binary = \"@" << f.chunk_paths[i].string() << "\"\n";
        }
    }
}

// A pending attachment of as many chunks as the kept one, for curl's uploads: it takes a
// chunk it holds again.
corvane::common::Uuid pending_for_curl(Fixture& f) {
    const auto ctx = f.context();
    return must(f.run(att::create_attachment(
                    ctx,
                    sp::CreateAttachmentRequest{
                        .item_id = kItem,
                        .filename_encrypted = std::vector<std::uint8_t>(60, 1),
                        .size_bytes = static_cast<std::int64_t>(kFileBytes),
                        .chunk_count = static_cast<std::int32_t>(f.chunk_paths.size()),
                        .enc_attachment_key = std::vector<std::uint8_t>(78, 2)})),
                "create for curl")
        .attachment_id;
}

// Each iteration runs curl and then ours, so that a change of the machine's load meets
// both alike; the benchmark's own time is ours.
void BM_Upload25MiB(benchmark::State& state) {
    Fixture& f = fixture();
    f.keep_one();
    const auto pending = pending_for_curl(f);
    const fs::path config = f.files.path() / "curl-upload.conf";
    write_config(config, f, f.server.base_url(), pending, true);
    std::vector<double> ours;
    std::vector<double> curl;
    for (auto _ : state) {
        const auto curl_seconds = run_curl(config, f.chunk_paths.size());
        if (!curl_seconds) {
            state.SkipWithError("curl did not upload (is it installed?)");
            return;
        }
        curl.push_back(mbps(f.sealed_bytes, *curl_seconds));
        f.server.clear_requests();
        const auto start = Clock::now();
        const auto uploaded = f.upload();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        ours.push_back(mbps(f.sealed_bytes, seconds));
        f.remove(uploaded.id);  // room for the next
        f.server.clear_requests();
    }
    f.remove(pending);
    upload_figures = {.ours_mbps = median(ours), .curl_mbps = median(curl)};
    state.counters["MB/s"] = upload_figures.ours_mbps;
    state.counters["curl_MB/s"] = upload_figures.curl_mbps;
}

void BM_Open25MiB(benchmark::State& state) {
    Fixture& f = fixture();
    f.keep_one();
    const fs::path config = f.files.path() / "curl-download.conf";
    write_config(config, f, f.server.base_url(), *f.committed, false);
    std::vector<double> ours;
    std::vector<double> curl;
    for (auto _ : state) {
        const auto curl_seconds = run_curl(config, f.chunk_paths.size());
        if (!curl_seconds) {
            state.SkipWithError("curl did not download (is it installed?)");
            return;
        }
        curl.push_back(mbps(f.sealed_bytes, *curl_seconds));
        f.server.clear_requests();
        const auto binding =
            must(att::bind_download(*f.device->session, *f.device->manager), "binding");
        const auto ctx = f.context();
        const auto start = Clock::now();
        const auto opened = must(f.run(att::open_attachment(ctx, binding, *f.committed)), "open");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (opened.plaintext.size() != kFileBytes) {
            state.SkipWithError("the open gave another size");
            return;
        }
        state.SetIterationTime(seconds);
        ours.push_back(mbps(f.sealed_bytes, seconds));
        f.server.clear_requests();
    }
    download_figures = {.ours_mbps = median(ours), .curl_mbps = median(curl)};
    state.counters["MB/s"] = download_figures.ours_mbps;
    state.counters["curl_MB/s"] = download_figures.curl_mbps;
}

BENCHMARK(BM_Upload25MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Open25MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void print(const char* what, const Figures& f) {
    const double ratio = f.curl_mbps > 0 ? f.ours_mbps / f.curl_mbps : 0.0;
    std::printf("%-10s %9.0f MB/s %9.0f MB/s %8.2f   >= %.1f  %s\n", what, f.ours_mbps, f.curl_mbps,
                ratio, kTargetRatio, ratio >= kTargetRatio ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n25 MiB attachment, sealed bytes over loopback (medians)\n");
    std::printf("%-10s %14s %14s %8s %8s\n", "", "ours", "curl", "ratio", "target");
    print("upload", upload_figures);
    print("open", download_figures);
    return 0;
}
