#pragma once
// Working memory of an xz encoder, its large tables on transparent huge pages where the
// system offers them. The match finder reaches all over tables of tens of megabytes; on
// 2 MB pages far fewer of those reaches miss the TLB, and the tables it clears for every
// record clear faster. The compressed bytes are the same.

#include <lzma.h>

#include <cstddef>
#include <unordered_map>

namespace varnholt {

class EncoderMemory {
 public:
  EncoderMemory();
  ~EncoderMemory();
  EncoderMemory(const EncoderMemory&) = delete;
  EncoderMemory& operator=(const EncoderMemory&) = delete;

  // For one lzma_stream at a time (an encoder serves one thread at a time); valid while
  // this object lives, so the stream must end first.
  const lzma_allocator* allocator() const { return &_allocator; }

 private:
  struct Mapping {
    void* start;
    std::size_t length;
  };

  static void* allocate(void* self, std::size_t count, std::size_t size);
  static void release(void* self, void* block);

  lzma_allocator _allocator;
  // The huge-page blocks handed out, by the address given.
  std::unordered_map<void*, Mapping> _mappings;
};

}  // namespace varnholt
