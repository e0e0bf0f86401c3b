// Buffers of many megabytes: a long item's history makes its texts tens of megabytes,
// and faulting those in 4 KiB at a time costs more than writing them. Buffers of
// this size or more get pages of their own, backed by huge pages where the kernel
// allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::common {

inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Pages for `size` bytes; throws std::bad_alloc when the system has none.
void* allocate_large(std::size_t size);
// Wipes the buffer, then returns its pages.
void release_large(void* data, std::size_t size) noexcept;
// Advice for memory allocated elsewhere and not yet written: fault it in as huge
// pages. Only advice; memory it cannot apply to is left as it is.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// `size` zero bytes, a large buffer's pages advised as above before they are written.
std::vector<std::uint8_t> byte_buffer(std::size_t size);

}  // namespace corvane::common
