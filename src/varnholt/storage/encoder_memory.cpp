#include "varnholt/storage/encoder_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace varnholt {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

}  // namespace

EncoderMemory::EncoderMemory() : _allocator{&EncoderMemory::allocate, &EncoderMemory::release, this} {}

EncoderMemory::~EncoderMemory() {
  for (const auto& [block, mapping] : _mappings) munmap(mapping.start, mapping.length);
}

void* EncoderMemory::allocate(void* self, std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  const std::size_t bytes = count * size;
  // The encoder's state and buffers are small; only its tables are worth whole pages.
  if (bytes < HUGE_PAGE) return std::malloc(bytes);
  // Room to start on a huge-page boundary; the kernel backs only what is touched.
  const std::size_t length = (bytes + 2 * HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  void* start = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  void* block = reinterpret_cast<void*>((address + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
#ifdef MADV_HUGEPAGE
  // Only advice: without it, or where it is refused, the pages are ordinary ones.
  madvise(block, bytes, MADV_HUGEPAGE);
#endif
  try {
    static_cast<EncoderMemory*>(self)->_mappings.emplace(block, Mapping{start, length});
  } catch (...) {
    munmap(start, length);
    return nullptr;
  }
  return block;
}

void EncoderMemory::release(void* self, void* block) {
  auto& mappings = static_cast<EncoderMemory*>(self)->_mappings;
  const auto found = mappings.find(block);
  if (found == mappings.end()) {
    std::free(block);
    return;
  }
  munmap(found->second.start, found->second.length);
  mappings.erase(found);
}

}  // namespace varnholt
