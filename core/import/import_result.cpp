#include "core/import/import_result.hpp"

#include <utility>

namespace corvane::core::import {

bool add_record_error(ImportResult& result, std::string error) {
    if (result.errors.size() < kMaxImportErrors) {
        result.errors.push_back(std::move(error));
        return true;
    }
    // What was read before is only part of the file: none of it is offered.
    result = ImportResult{};
    result.errors.emplace_back(kImportStopped);
    return false;
}

}  // namespace corvane::core::import
