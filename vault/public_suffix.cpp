#include "vault/public_suffix.hpp"

#include <libpsl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vault/psl_data.hpp"

namespace corvane::vault {
namespace {

struct PslDeleter {
    void operator()(psl_ctx_t* ctx) const noexcept { psl_free(ctx); }
};

const psl_ctx_t* list() {
    // The list is compiled in, so a failure to load it is a broken build, not a
    // condition the program could work around; matching without it would be wrong.
    static const std::unique_ptr<psl_ctx_t, PslDeleter> ctx = [] {
        const auto bytes = psl_dafsa_bytes();
        FILE* stream = fmemopen(const_cast<unsigned char*>(bytes.data()), bytes.size(), "r");
        if (stream == nullptr) std::abort();
        psl_ctx_t* loaded = psl_load_fp(stream);
        std::fclose(stream);
        if (loaded == nullptr) std::abort();
        return std::unique_ptr<psl_ctx_t, PslDeleter>(loaded);
    }();
    return ctx.get();
}

// No rule of the list has anywhere near this many labels; looking further left
// cannot change the result and would make absurd hosts quadratic.
constexpr std::size_t kMaxRuleLabels = 16;

}  // namespace

PublicSuffix find_public_suffix(std::string_view host) {
    const psl_ctx_t* ctx = list();
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '.') starts.push_back(i + 1);
    }
    const std::size_t first = starts.size() > kMaxRuleLabels ? starts.size() - kMaxRuleLabels : 0;
    std::string candidate;
    // Candidates run from the longest to the shortest, so the first public one is the
    // rule with the most labels, as the list's matching algorithm prescribes.
    for (std::size_t k = first; k + 1 < starts.size(); ++k) {
        const std::string_view suffix = host.substr(starts[k]);
        // An empty label matches no rule; libpsl would silently skip the dot instead.
        if (suffix.empty() || suffix.front() == '.') continue;
        candidate.assign(suffix);
        if (psl_is_public_suffix2(ctx, candidate.c_str(), PSL_TYPE_ANY) != 0) {
            return {.length = suffix.size(), .listed = true};
        }
    }
    const std::string_view last = host.substr(starts.back());
    if (last.empty()) return {.length = 0, .listed = false};
    candidate.assign(last);
    const bool listed =
        psl_is_public_suffix2(ctx, candidate.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
    return {.length = last.size(), .listed = listed};
}

}  // namespace corvane::vault
