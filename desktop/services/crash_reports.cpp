#include "desktop/services/crash_reports.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "common/utf8.hpp"
#include "desktop/services/logging.hpp"
#include "desktop/services/program_folder.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::desktop {

namespace {

constexpr std::size_t kPathBytes = 4096;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Written before the hooks are installed (or, for the log destination, published by
// `log_ready`), read by the hook; fixed arrays so that reading them never allocates.
struct CrashSetup {
    char crashes[kPathBytes] = {};
    char pending[kPathBytes] = {};
    char pending_temporary[kPathBytes] = {};
    char version[64] = {};
    char os[160] = {};
    long utc_offset = 0;  // seconds east of UTC when the hooks were installed
    char logs[kPathBytes] = {};
    char description[2048] = {};
};
CrashSetup setup;
std::atomic<bool> log_ready{false};
std::atomic<bool> description_ready{false};
std::atomic<long> crash_owner{0};
struct sigaction previous_actions[NSIG];
std::terminate_handler previous_terminate = nullptr;
bool installed = false;
alignas(16) std::array<char, 64 * 1024> alternate_stack;

bool copy_into(char* out, std::size_t size, std::string_view text) {
    if (text.size() + 1 > size) return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

// Text put together without allocation; written out whenever the buffer fills.
class Out {
public:
    explicit Out(int fd) : fd_(fd) {}
    ~Out() { flush(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    Out& put(std::string_view text) {
        for (const char c : text) {
            if (used_ == sizeof(buffer_)) flush();
            buffer_[used_++] = c;
        }
        return *this;
    }
    Out& put(const char* text) { return put(std::string_view(text, std::strlen(text))); }
    Out& number(std::uint64_t value, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int pad = n; pad < width; ++pad) put("0");
        while (n > 0) put(std::string_view(&digits[--n], 1));
        return *this;
    }
    Out& hex(std::uintptr_t value) {
        static constexpr char kHex[] = "0123456789abcdef";
        put("0x");
        bool started = false;
        for (int shift = static_cast<int>(sizeof(value) * 8) - 4; shift >= 0; shift -= 4) {
            const auto digit = static_cast<unsigned>((value >> shift) & 0xF);
            if (digit != 0 || started || shift == 0) {
                started = true;
                put(std::string_view(&kHex[digit], 1));
            }
        }
        return *this;
    }
    // A JSON string's content: quotes, backslashes and control bytes escaped.
    Out& json_text(const char* text) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (const char* p = text; *p != '\0'; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            if (byte == '"' || byte == '\\') {
                put("\\").put(std::string_view(p, 1));
            } else if (byte < 0x20 || byte == 0x7f) {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                put(std::string_view(escaped, sizeof(escaped)));
            } else {
                put(std::string_view(p, 1));
            }
        }
        return *this;
    }
    void flush() {
        const char* p = buffer_;
        while (used_ > 0 && fd_ >= 0) {
            const ssize_t n = ::write(fd_, p, used_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            used_ -= static_cast<std::size_t>(n);
        }
        used_ = 0;
    }

private:
    int fd_;
    char buffer_[1024];
    std::size_t used_ = 0;
};

struct CivilTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm), since
// localtime_r may take a lock and is not async-signal-safe.
CivilTime civil(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
    return {year,
            month,
            day,
            static_cast<unsigned>(rest / 3600),
            static_cast<unsigned>(rest % 3600 / 60),
            static_cast<unsigned>(rest % 60)};
}

// `value` in exactly `width` decimal digits at out[at].
void append_digits(char* out, int& at, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[at + i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    at += width;
}

// "YYYY-MM-DD" at out[at].
void append_date(char* out, int& at, const CivilTime& t) {
    append_digits(out, at, static_cast<std::uint64_t>(t.year), 4);
    out[at++] = '-';
    append_digits(out, at, t.month, 2);
    out[at++] = '-';
    append_digits(out, at, t.day, 2);
}

void put_date(Out& out, const CivilTime& t) {
    out.number(static_cast<std::uint64_t>(t.year), 4).put("-").number(t.month, 2).put("-");
    out.number(t.day, 2);
}

void put_clock(Out& out, const CivilTime& t) {
    out.number(t.hour, 2).put(":").number(t.minute, 2).put(":").number(t.second, 2);
}

// Fractional seconds in groups of three digits, as many as the time needs.
void put_fraction(Out& out, long nanos) {
    if (nanos == 0) return;
    out.put(".");
    if (nanos % 1'000'000 == 0)
        out.number(static_cast<std::uint64_t>(nanos / 1'000'000), 3);
    else if (nanos % 1000 == 0)
        out.number(static_cast<std::uint64_t>(nanos / 1000), 6);
    else
        out.number(static_cast<std::uint64_t>(nanos), 9);
}

// "2025-06-01T14:30:55.123+02:00" in the offset of the hooks' installation.
void put_local_rfc3339(Out& out, const timespec& now) {
    const CivilTime t = civil(now.tv_sec + setup.utc_offset);
    put_date(out, t);
    out.put("T");
    put_clock(out, t);
    put_fraction(out, now.tv_nsec);
    const long offset = setup.utc_offset < 0 ? -setup.utc_offset : setup.utc_offset;
    out.put(setup.utc_offset < 0 ? "-" : "+").number(static_cast<std::uint64_t>(offset / 3600), 2);
    out.put(":").number(static_cast<std::uint64_t>(offset % 3600 / 60), 2);
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
    }
    return "signal";
}

// A small fixed buffer for one short string, on the stack.
struct Text {
    char chars[kPathBytes + 64] = {};
    std::size_t size = 0;
    void add(const char* part) {
        const std::size_t n = std::strlen(part);
        if (size + n + 1 > sizeof(chars)) return;
        std::memcpy(chars + size, part, n);
        size += n;
        chars[size] = '\0';
    }
};

void write_report(int fd, int signal, const siginfo_t* info) {
    {
        Out out(fd);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        out.put("# Corvane Desktop Crash\n\n");
        out.put("time: ");
        put_local_rfc3339(out, now);
        out.put("\nversion: ").put(setup.version).put("\nos: ").put(setup.os).put("\n");
        out.put("\n## Panic\n\n");
        if (description_ready.load(std::memory_order_acquire)) {
            out.put(setup.description).put("\n");
        }
        out.put("fatal signal ").number(static_cast<std::uint64_t>(signal));
        out.put(" (").put(signal_name(signal)).put(")");
        if (info != nullptr && (signal == SIGSEGV || signal == SIGBUS))
            out.put(" at address ").hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
        out.put("\n\n## Backtrace\n\n");
    }
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    // Writes straight to the descriptor, without malloc.
    ::backtrace_symbols_fd(frames, count, fd);
    Out(fd).put("\n");
}

struct ListedEntry {
    char name[256];
    timespec modified;
};
// Static, not on the (alternate, small) signal stack.
std::array<ListedEntry, 2048> listed;
alignas(8) std::array<char, 8192> listing;

bool newer(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Keeps the 30 newest reports by modification time (the listing order among equal
// times) and deletes every further one. Only regular files with a report's name count:
// anything else in the folder is never touched.
void keep_newest_reports(int folder) {
    const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    std::size_t count = 0;
    while (true) {
        const long n = ::syscall(SYS_getdents64, listing_fd, listing.data(), listing.size());
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // getdents64 fills the buffer with records laid out as struct dirent64.
            const auto* entry = reinterpret_cast<const dirent64*>(listing.data() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (!is_crash_report_name(name)) continue;
            struct stat info {};
            if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(info.st_mode)) continue;
            if (count == listed.size() || std::strlen(name) >= sizeof(listed[0].name)) continue;
            ListedEntry& slot = listed[count++];
            std::memcpy(slot.name, name, std::strlen(name) + 1);
            slot.modified = info.st_mtim;
        }
    }
    // Insertion sort, newest first; stable, so equal times keep the listing order.
    for (std::size_t i = 1; i < count; ++i) {
        const ListedEntry moving = listed[i];
        std::size_t j = i;
        while (j > 0 && newer(moving.modified, listed[j - 1].modified)) {
            listed[j] = listed[j - 1];
            --j;
        }
        listed[j] = moving;
    }
    for (std::size_t i = kCrashReportsKept; i < count; ++i)
        (void)::unlinkat(folder, listed[i].name, 0);  // ignored: the next crash tries again
    ::close(listing_fd);
}

void write_pending_note(const char* report_name) {
    const int fd = ::open(setup.pending_temporary,
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    Out(fd).put(report_name);
    ::close(fd);
    if (::rename(setup.pending_temporary, setup.pending) != 0) ::unlink(setup.pending_temporary);
}

// The one log line of a crash, appended to the day's file and the console as the
// logging set-up would write them.
void log_captured(const char* report_path) {
    if (!log_ready.load(std::memory_order_acquire)) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civil(now.tv_sec);
    Text file;
    file.add("corvane.");
    char date[16] = {};
    int at = 0;
    append_date(date, at, t);
    file.add(date);
    const auto put_timestamp = [&](Out& out) {
        put_date(out, t);
        out.put("T");
        put_clock(out, t);
        out.put(".").number(static_cast<std::uint64_t>(now.tv_nsec / 1000), 6).put("Z");
    };
    // The logs folder is refused as a link as the log writer refuses it.
    const int folder = ::open(setup.logs, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int fd = folder < 0
                       ? -1
                       : ::openat(folder, file.chars,
                                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (folder >= 0) ::close(folder);
    if (fd >= 0) {
        {
            Out out(fd);
            out.put("{\"timestamp\":\"");
            put_timestamp(out);
            out.put("\",\"level\":\"ERROR\",\"fields\":{\"message\":\"panic captured to ");
            out.json_text(report_path).put("\"},\"target\":\"crash\"}\n");
        }
        ::close(fd);
    }
    Out console(STDOUT_FILENO);
    put_timestamp(console);
    console.put(" \x1b[31mERROR\x1b[0m crash: panic captured to ").put(report_path).put("\n");
}

void record_crash(int signal, const siginfo_t* info) {
    {
        Out err(STDERR_FILENO);
        err.put("Corvane stopped on fatal signal ").number(static_cast<std::uint64_t>(signal));
        err.put(" (").put(signal_name(signal)).put(")\n");
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civil(now.tv_sec + setup.utc_offset);
    // "2025-06-01_143055.log"
    char name[40] = {};
    int at = 0;
    append_date(name, at, t);
    name[at++] = '_';
    append_digits(name, at, t.hour, 2);
    append_digits(name, at, t.minute, 2);
    append_digits(name, at, t.second, 2);
    std::memcpy(name + at, ".log", 5);
    (void)::mkdir(setup.crashes, 0700);
    // A symbolic link at the crashes folder is refused: no report is written through it
    // and nothing where it points is deleted.
    const int folder = ::open(setup.crashes, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        Out(STDERR_FILENO)
            .put("No crash report: the crashes folder cannot be opened as a folder\n");
        return;
    }
    Text path;
    path.add(setup.crashes);
    path.add("/");
    path.add(name);
    const int fd =
        ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        write_report(fd, signal, info);
        ::close(fd);
    }
    keep_newest_reports(folder);
    ::close(folder);
    write_pending_note(name);
    log_captured(path.chars);
}

void restore_and_raise(int signal) {
    struct sigaction previous = previous_actions[signal];
    if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
    ::sigaction(signal, &previous, nullptr);
    // Blocked until this handler returns; then the earlier disposition (the default:
    // the end of the process) takes it, as if no hook had been there.
    ::raise(signal);
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const long self = ::syscall(SYS_gettid);
    long owner = 0;
    if (!crash_owner.compare_exchange_strong(owner, self)) {
        // A fault inside the hook itself: give up at once.
        if (owner == self) {
            restore_and_raise(signal);
            errno = saved_errno;
            return;
        }
        // Another thread is writing the report; its signal ends the process.
        while (true) ::pause();
    }
    record_crash(signal, info);
    restore_and_raise(signal);
    errno = saved_errno;
}

void on_terminate() {
    // Not signal time yet: the text of the exception can still be read. The report itself
    // is written by the SIGABRT that follows.
    std::string_view what = "std::terminate called without an active exception";
    std::string text;
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            text = std::string("uncaught exception: ") + error.what();
            what = text;
        } catch (...) {
            what = "uncaught exception of an unknown type";
        }
    }
    if (what.size() >= sizeof(setup.description))
        what = what.substr(0, sizeof(setup.description) - 1);
    copy_into(setup.description, sizeof(setup.description), what);
    description_ready.store(true, std::memory_order_release);
    // The earlier handler (by default the one that prints the exception) ends in abort.
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

}  // namespace

void install_crash_hooks(const std::filesystem::path& home, std::string_view version) {
    const std::filesystem::path crashes = home / "crashes";
    copy_into(setup.crashes, sizeof(setup.crashes), crashes.native());
    copy_into(setup.pending, sizeof(setup.pending), (home / kCrashPendingFile).native());
    copy_into(setup.pending_temporary, sizeof(setup.pending_temporary),
              (home / ("." + std::string(kCrashPendingFile) + ".tmp")).native());
    copy_into(setup.version, sizeof(setup.version), version);
    utsname names{};
    if (::uname(&names) == 0) {
        std::string os = names.sysname;
        for (char& c : os) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        os += ' ';
        os += names.machine;
        copy_into(setup.os, sizeof(setup.os), os);
    }
    const time_t now = ::time(nullptr);
    tm local{};
    if (::localtime_r(&now, &local) != nullptr) setup.utc_offset = local.tm_gmtoff;
    if (installed) return;
    installed = true;

    // The first backtrace loads the unwinder, which allocates: done here, not at signal time.
    void* warm[4];
    (void)::backtrace(warm, 4);
    // A stack overflow leaves no stack for the handler, so it runs on one of its own.
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    (void)::sigaltstack(&stack, nullptr);
    previous_terminate = std::set_terminate(on_terminate);
    for (const int signal : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        (void)::sigaction(signal, &action, &previous_actions[signal]);
    }
}

void install_panic_hook() { install_crash_hooks(corvane_home(), CORVANE_VERSION); }

void set_crash_log_destination(const std::filesystem::path& logs, bool enabled) {
    log_ready.store(false, std::memory_order_release);
    if (!enabled || !copy_into(setup.logs, sizeof(setup.logs), logs.native())) return;
    log_ready.store(true, std::memory_order_release);
}

std::filesystem::path crashes_dir() {
    std::filesystem::path crashes = corvane_home() / "crashes";
    // Otherwise ignored: the reports then cannot be written.
    if (auto opened = ProgramFolder::open(crashes, /*create=*/true);
        !opened && is_refusal(opened.error()))
        log_refused_folder(crashes, opened.error());
    return crashes;
}

std::optional<std::string> take_pending_crash(const std::filesystem::path& home) {
    const std::filesystem::path note = home / kCrashPendingFile;
    std::ifstream in(note, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !common::is_valid_utf8(text)) return std::nullopt;
    std::error_code ignored;
    std::filesystem::remove(note, ignored);
    const std::string_view name = vault::trim_white_space(text);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> take_pending_crash() { return take_pending_crash(corvane_home()); }

}  // namespace corvane::desktop
