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

// libpsl counts the parent of a wildcard rule as a rule of its own ("*.kobe.jp"
// makes kobe.jp a suffix), but the list's algorithm does not: the wildcard needs
// one more label than the parent has. Such a parent shows itself by a child that
// only a wildcard can make public; no rule, exception rules included, has the
// label "-".
bool only_implied_by_wildcard(const psl_ctx_t* ctx, std::string_view suffix, std::string& scratch) {
    scratch.assign("-.");
    scratch.append(suffix);
    return psl_is_public_suffix2(ctx, scratch.c_str(), PSL_TYPE_ANY) != 0;
}

}  // namespace

PublicSuffix find_public_suffix(std::string_view host) {
    const psl_ctx_t* ctx = list();
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '.') starts.push_back(i + 1);
    }
    const std::size_t first = starts.size() > kMaxRuleLabels ? starts.size() - kMaxRuleLabels : 0;
    std::string candidate;
    std::string probe;
    // Candidates run from the longest to the shortest, so the first public one is the
    // rule with the most labels, as the list's matching algorithm prescribes.
    for (std::size_t k = first; k + 1 < starts.size(); ++k) {
        const std::string_view suffix = host.substr(starts[k]);
        // An empty label matches no rule; libpsl would silently skip the dot instead.
        if (suffix.empty() || suffix.front() == '.') continue;
        candidate.assign(suffix);
        if (psl_is_public_suffix2(ctx, candidate.c_str(), PSL_TYPE_ANY) == 0) continue;
        // Further right, a parent is reached only past an exception rule, which
        // makes it the suffix; the whole host is matched by no wildcard.
        if (k == 0 && only_implied_by_wildcard(ctx, suffix, probe)) continue;
        return {.length = suffix.size(), .listed = true};
    }
    const std::string_view last = host.substr(starts.back());
    if (last.empty()) return {.length = 0, .listed = false};
    candidate.assign(last);
    bool listed =
        psl_is_public_suffix2(ctx, candidate.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
    if (listed && starts.size() == 1 && only_implied_by_wildcard(ctx, last, probe)) listed = false;
    return {.length = last.size(), .listed = listed};
}

}  // namespace corvane::vault
