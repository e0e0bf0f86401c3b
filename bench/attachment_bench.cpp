// A 50 MiB attachment over loopback through the client's own REST calls and
// transport against corvane-cloud with its state in a file, as the program runs
// it: the upload (create, fifty 1 MiB chunks, commit) and the download of every
// chunk, each printed in MB/s beside its target of at least 100 MB/s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/test_server.hpp"
#include "common/uuid.hpp"
#include "core/rest/attachments.hpp"
#include "core/rest/curl_transport.hpp"

namespace {

namespace fs = std::filesystem;
namespace rest = corvane::core::rest;
namespace sp = corvane::sync_protocol;

constexpr std::size_t kChunk = 1'048'576;
constexpr std::int32_t kChunks = 50;
constexpr double kTargetMBps = 100.0;
constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Fixture {
    fs::path folder = fs::temp_directory_path() /
                      ("corvane-attachment-bench-" + corvane::common::Uuid::new_v4().to_string());
    std::unique_ptr<corvane::cloud::TestServer> server;
    std::string token;
    rest::CurlTransport transport{{.timeout = std::chrono::seconds(30)}};
    std::vector<std::vector<std::uint8_t>> chunks;

    Fixture() {
        corvane::cloud::ServiceOptions options;
        options.max_attachment_chunks = kChunks;
        server = std::make_unique<corvane::cloud::TestServer>(options, folder);
        corvane::cloud::AccountSpec spec;
        spec.email = "bench@example.com";
        spec.auth_hash = kHash;
        server->create_account(spec);
        token = server->create_device(spec.email)->access_token;
        for (std::int32_t i = 0; i < kChunks; ++i)
            chunks.emplace_back(kChunk, static_cast<std::uint8_t>(i * 37 + 1));
    }
    ~Fixture() {
        server.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string base() const { return server->base_url(); }

    // One whole upload; the new attachment's id, or none.
    std::optional<corvane::common::Uuid> upload() {
        const sp::CreateAttachmentRequest request{
            .item_id = corvane::common::Uuid::new_v4(),
            .filename_encrypted = std::vector<std::uint8_t>(60, 1),
            .size_bytes = static_cast<std::int64_t>(kChunk) * kChunks,
            .chunk_count = kChunks,
            .enc_attachment_key = std::vector<std::uint8_t>(78, 2)};
        auto created = rest::create_attachment(transport, base(), token, request);
        if (!created) return std::nullopt;
        for (std::int32_t i = 0; i < kChunks; ++i) {
            if (!rest::upload_attachment_chunk(transport, base(), token, created->attachment_id, i,
                                               chunks[static_cast<std::size_t>(i)]))
                return std::nullopt;
        }
        if (!rest::commit_attachment(transport, base(), token, created->attachment_id))
            return std::nullopt;
        return created->attachment_id;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void label(benchmark::State& state, std::chrono::steady_clock::duration spent) {
    const double seconds = std::chrono::duration<double>(spent).count();
    const double mbps = static_cast<double>(state.iterations()) * kChunk * kChunks / 1e6 / seconds;
    char text[96];
    std::snprintf(text, sizeof text, "%.0f MB/s, target >= %.0f MB/s (%s)", mbps, kTargetMBps,
                  mbps >= kTargetMBps ? "met" : "NOT MET");
    state.SetLabel(text);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk) * kChunks);
}

void BM_Upload50MiB(benchmark::State& state) {
    Fixture& f = fixture();
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto id = f.upload();
        spent += std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        if (!id) {
            state.SkipWithError("upload failed");
            return;
        }
        (void)rest::remove_attachment(f.transport, f.base(), f.token, *id);  // room for the next
        f.server->clear_requests();
        state.ResumeTiming();
    }
    label(state, spent);
}

void BM_Download50MiB(benchmark::State& state) {
    Fixture& f = fixture();
    const auto id = f.upload();
    f.server->clear_requests();
    if (!id) {
        state.SkipWithError("upload failed");
        return;
    }
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (std::int32_t i = 0; i < kChunks; ++i) {
            auto chunk = rest::download_attachment_chunk(f.transport, f.base(), f.token, *id, i);
            if (!chunk || chunk->size() != kChunk) {
                state.SkipWithError("download failed");
                return;
            }
            benchmark::DoNotOptimize(chunk->data());
        }
        spent += std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        f.server->clear_requests();
        state.ResumeTiming();
    }
    label(state, spent);
}

}  // namespace

BENCHMARK(BM_Upload50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
