#include "crypto/sodium_init.hpp"

#include <sodium.h>

namespace corvane::crypto {

void ensure_sodium_initialised() noexcept {
    // Thread-safe once; a negative result only means no faster code was selected,
    // and the portable implementations stay correct.
    static const int once = sodium_init();
    (void)once;
}

}  // namespace corvane::crypto
