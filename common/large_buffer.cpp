/*
 * Maps large buffers straight from the kernel and advises huge pages before the first write, while
 * the advice can still shape how memory is faulted in.
 */
#include "common/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "common/secret.hpp"

namespace corvane::common {

void* allocate_large(std::size_t size) {
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    advise_huge_pages(pages, size);
    return pages;
}

// The size must be the one given to allocate_large, since it sets how much is wiped and unmapped.
void release_large(void* data, std::size_t size) noexcept {
    secure_wipe(data, size);
    ::munmap(data, size);
}

void advise_huge_pages(void* data, std::size_t size) noexcept {
    if (data == nullptr || size < kLargeBufferBytes) return;
    // madvise takes whole pages: the ones wholly inside the buffer.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Start rounds up, end down: with 4 KiB pages, 0x400000 bytes at 0x1010 give 0x2000 to
    // 0x401000.
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end <= start) return;
    // A kernel without transparent huge pages refuses; the memory works the same.
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::vector<std::uint8_t> byte_buffer(std::size_t size) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(size);
    // Must sit between reserve, which allocates without writing, and resize, whose zero-filling
    // touches the pages.
    advise_huge_pages(buffer.data(), buffer.capacity());
    buffer.resize(size);
    return buffer;
}

}  // namespace corvane::common
