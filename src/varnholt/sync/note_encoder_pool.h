#pragma once
// A bounded set of reusable xz encoders shared by the download threads, so that notes
// are compressed where the cores are free without holding one large encoder per thread.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/host.h"
#include "varnholt/storage/record_codec.h"

namespace evernote::edam {
class Note;
}  // namespace evernote::edam

namespace varnholt {

class RecordEncoderPool {
 public:
  // At most `max_encoders` (at least 1) encoders exist at once; each is made on first need.
  explicit RecordEncoderPool(std::size_t max_encoders = processor_cores());
  RecordEncoderPool(const RecordEncoderPool&) = delete;
  RecordEncoderPool& operator=(const RecordEncoderPool&) = delete;

  // One xz stream of `data`; waits while every encoder is busy. Safe from any thread.
  std::string compress(std::string_view data);
  // The stored form of a note (as encode_note makes it).
  std::string encode_note(const evernote::edam::Note& note);

  std::size_t max_encoders() const { return _max_encoders; }

 private:
  std::unique_ptr<RecordEncoder> acquire();
  void release(std::unique_ptr<RecordEncoder> encoder);

  const std::size_t _max_encoders;
  std::mutex _mutex;
  std::condition_variable _cond;
  std::vector<std::unique_ptr<RecordEncoder>> _idle;
  std::size_t _created = 0;
};

}  // namespace varnholt
