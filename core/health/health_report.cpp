#include "core/health/health_report.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "core/password/strength.hpp"
#include "crypto/hash.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::health {
namespace {

constexpr std::uint32_t kWeakPenalty = 3;
constexpr std::uint32_t kInsecurePenalty = 1;
constexpr std::uint32_t kReusedPenalty = 2;

constexpr std::array<std::string_view, 3> kSeverityNames = {"Critical", "Warning", "Info"};

// Severity is written by its capitalised names, which the enumeration codec's
// snake_case rule cannot express.
struct SeverityName {
    static bool lookup(std::string_view name, Severity& out) {
        for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
            if (kSeverityNames[i] == name) {
                out = static_cast<Severity>(i);
                return true;
            }
        }
        return false;
    }
    static common::json::Error unknown(std::string_view name) {
        return common::json::Error{common::json::unknown_variant_message(name, kSeverityNames)};
    }
    static common::json::Status read(common::json::TextReader& r, Severity& out) {
        if (auto ok = r.expect(common::json::Kind::String, "a string"); !ok) return ok;
        std::string scratch;
        auto name = r.read_string_view(scratch);
        if (!name) return std::unexpected(std::move(name.error()));
        if (!lookup(*name, out)) return std::unexpected(r.error(std::move(unknown(*name).message)));
        return {};
    }
    template <common::json::GenericValue V>
    static common::json::Status read(const V& v, Severity& out) {
        if (!v.is_string()) return std::unexpected(common::json::value_type_error(v, "a string"));
        const std::string_view name = v.template get_ref<const typename V::string_t&>();
        if (!lookup(name, out)) return std::unexpected(unknown(name));
        return {};
    }
    static void write(common::json::Writer& w, Severity value) {
        w.string(kSeverityNames[static_cast<std::size_t>(value)]);
    }
    template <common::json::GenericValue V>
    static V to_value(Severity value) {
        return common::json::string_value<V>(kSeverityNames[static_cast<std::size_t>(value)]);
    }
};

struct DigestHash {
    std::size_t operator()(const crypto::Sha1Digest& digest) const noexcept {
        std::size_t h = 0;
        std::memcpy(&h, digest.data(), sizeof h);
        return h;
    }
};

// One distinct password: where it was first met, its strength once estimated, and
// the logins holding it, each once.
struct PasswordUse {
    std::string_view first_value;
    std::uint8_t score = 0;
    std::vector<std::size_t> logins;
};

// Below this many distinct passwords one thread estimates them all.
constexpr std::size_t kPasswordsPerThread = 512;
constexpr unsigned kMaxEstimatorThreads = 8;

// The estimator takes some tens of microseconds a password, nearly all of a large
// vault's report, and each estimate stands alone: a large vault's are spread over a
// few threads. The estimator keeps no state between calls.
void estimate_scores(const std::vector<PasswordUse*>& uses) {
    const auto estimate = [](PasswordUse& use) {
        use.score = password::evaluate_strength(use.first_value).score;
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto threads = static_cast<unsigned>(
        std::min<std::size_t>({cores, kMaxEstimatorThreads, uses.size() / kPasswordsPerThread}));
    if (threads <= 1) {
        for (PasswordUse* use : uses) estimate(*use);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            for (std::size_t i = next++; i < uses.size(); i = next++) estimate(*uses[i]);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next = uses.size();
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

// string_view compares as unsigned bytes: UTF-8 byte order, capitals first. Ids
// compare by their bytes, the order of their lower-case text.
template <class A, class B>
bool by_name_then_id(const A& a, const B& b) {
    if (const int c = a.item_name.view().compare(b.item_name.view()); c != 0) return c < 0;
    return a.item_id < b.item_id;
}

bool starts_with_http(std::string_view url) {
    constexpr std::string_view kHttp = "http://";
    if (url.size() < kHttp.size()) return false;
    for (std::size_t i = 0; i < kHttp.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kHttp[i]) return false;
    }
    return true;
}

void lower_score(std::uint32_t& score, std::uint32_t penalty) {
    score = score > penalty ? score - penalty : 0;
}

HealthIssue issue(const vault::VaultItem& item, Severity severity, HealthIssueKind kind,
                  std::optional<std::uint32_t> detail) {
    return {.item_id = item.id,
            .item_name = item.name,
            .severity = severity,
            .kind = kind,
            .detail = detail};
}

}  // namespace

HealthReport check_local(std::span<const vault::VaultItem> items) {
    HealthReport report;

    // 1. What each login holds: its passwords (by their distinct uses), whether an
    //    address is plain http, whether a one-time code is set.
    struct Login {
        const vault::VaultItem* item;
        bool insecure = false;
        bool has_totp = false;
    };
    std::vector<Login> logins;
    std::unordered_map<crypto::Sha1Digest, PasswordUse, DigestHash> uses;
    // The distinct passwords in the order first met, so that groups of equal rank
    // come out the same on every run.
    std::vector<PasswordUse*> first_met;
    // (login, password use) for every non-empty password field, in login order.
    std::vector<std::pair<std::size_t, const PasswordUse*>> held;
    for (const auto& item : items) {
        if (item.item_type != vault::ItemType::Login) continue;
        const std::size_t index = logins.size();
        Login& login = logins.emplace_back(Login{.item = &item});
        for (const auto& section : item.sections) {
            for (const auto& field : section.fields) {
                const std::string_view value = field.value.view();
                switch (field.field_type) {
                    case vault::FieldType::Password: {
                        if (value.empty()) break;
                        auto [use, fresh] = uses.try_emplace(crypto::sha1(field.value.bytes()));
                        if (fresh) {
                            use->second.first_value = value;
                            first_met.push_back(&use->second);
                        }
                        held.emplace_back(index, &use->second);
                        // The fields of one item come together: an item already
                        // counted for this password is the last one noted.
                        auto& holders = use->second.logins;
                        if (holders.empty() || holders.back() != index) holders.push_back(index);
                        break;
                    }
                    case vault::FieldType::Url:
                        if (starts_with_http(vault::trim_white_space(value))) login.insecure = true;
                        break;
                    case vault::FieldType::Totp:
                        if (!vault::trim_white_space(value).empty()) login.has_totp = true;
                        break;
                    default:
                        break;
                }
            }
        }
    }

    // 2. One estimate per distinct password: the same text always gets the same score.
    estimate_scores(first_met);

    // 3. The weak, insecure and missing-code issues, in the vault's order.
    auto next_held = held.begin();
    for (std::size_t index = 0; index < logins.size(); ++index) {
        const vault::VaultItem& item = *logins[index].item;
        std::optional<std::uint8_t> lowest_weak;
        for (; next_held != held.end() && next_held->first == index; ++next_held) {
            const std::uint8_t score = next_held->second->score;
            if (score < kWeakBelowScore) lowest_weak = std::min(lowest_weak.value_or(score), score);
        }
        if (lowest_weak) {
            report.weak.push_back(
                issue(item, Severity::Warning, HealthIssueKind::Weak, *lowest_weak));
            lower_score(report.score, kWeakPenalty);
        }
        if (logins[index].insecure) {
            report.insecure_sites.push_back(
                issue(item, Severity::Warning, HealthIssueKind::InsecureSite, std::nullopt));
            lower_score(report.score, kInsecurePenalty);
        }
        if (!logins[index].has_totp) {
            report.missing_2fa.push_back(
                issue(item, Severity::Info, HealthIssueKind::Missing2fa, std::nullopt));
        }
    }

    // 4. The reuse groups, and one reused issue per login with the size of its
    //    largest group (0: the login's passwords are its own).
    std::vector<std::uint32_t> largest_group(logins.size(), 0);
    for (const PasswordUse* use : first_met) {
        if (use->logins.size() < 2) continue;
        const auto size = static_cast<std::uint32_t>(use->logins.size());
        ReusedGroup group;
        group.items.reserve(use->logins.size());
        for (const std::size_t login : use->logins) {
            group.items.push_back(
                {.item_id = logins[login].item->id, .item_name = logins[login].item->name});
            largest_group[login] = std::max(largest_group[login], size);
        }
        std::stable_sort(group.items.begin(), group.items.end(),
                         by_name_then_id<HealthItemRef, HealthItemRef>);
        report.reused_groups.push_back(std::move(group));
    }
    std::stable_sort(report.reused_groups.begin(), report.reused_groups.end(),
                     [](const ReusedGroup& a, const ReusedGroup& b) {
                         if (a.items.size() != b.items.size())
                             return a.items.size() > b.items.size();
                         return by_name_then_id(a.items.front(), b.items.front());
                     });

    for (std::size_t login = 0; login < logins.size(); ++login) {
        if (largest_group[login] == 0) continue;
        report.reused.push_back(issue(*logins[login].item, Severity::Warning,
                                      HealthIssueKind::Reused, largest_group[login]));
    }
    std::stable_sort(report.reused.begin(), report.reused.end(),
                     by_name_then_id<HealthIssue, HealthIssue>);
    for (std::size_t i = 0; i < report.reused.size(); ++i)
        lower_score(report.score, kReusedPenalty);
    return report;
}

}  // namespace corvane::core::health

namespace corvane::core::health {

constexpr auto json_record(std::type_identity<HealthIssue>) {
    namespace j = common::json;
    return j::record<HealthIssue>("HealthIssue", j::required("item_id", &HealthIssue::item_id),
                                  j::required("item_name", &HealthIssue::item_name),
                                  j::required<SeverityName>("severity", &HealthIssue::severity),
                                  j::required("kind", &HealthIssue::kind),
                                  j::optional("detail", &HealthIssue::detail));
}

constexpr auto json_record(std::type_identity<HealthItemRef>) {
    namespace j = common::json;
    return j::record<HealthItemRef>("HealthItemRef",
                                    j::required("item_id", &HealthItemRef::item_id),
                                    j::required("item_name", &HealthItemRef::item_name));
}

constexpr auto json_record(std::type_identity<ReusedGroup>) {
    namespace j = common::json;
    return j::record<ReusedGroup>("ReusedGroup", j::required("items", &ReusedGroup::items));
}

constexpr auto json_record(std::type_identity<HealthReport>) {
    namespace j = common::json;
    return j::record<HealthReport>("HealthReport", j::required("score", &HealthReport::score),
                                   j::required("compromised", &HealthReport::compromised),
                                   j::required("weak", &HealthReport::weak),
                                   j::required("reused", &HealthReport::reused),
                                   j::required("reused_groups", &HealthReport::reused_groups),
                                   j::required("insecure_sites", &HealthReport::insecure_sites),
                                   j::required("missing_2fa", &HealthReport::missing_2fa));
}

}  // namespace corvane::core::health

CORVANE_JSON_DEFINE_CODEC(corvane::core::health::HealthIssue);
CORVANE_JSON_DEFINE_CODEC(corvane::core::health::HealthItemRef);
CORVANE_JSON_DEFINE_CODEC(corvane::core::health::ReusedGroup);
CORVANE_JSON_DEFINE_CODEC(corvane::core::health::HealthReport);
