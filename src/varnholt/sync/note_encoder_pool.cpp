/*
 * Lends xz encoders to the threads that compress: compress() borrows one, runs it outside the
 * pool's lock and hands it back.
 */
#include "varnholt/sync/note_encoder_pool.h"

#include <algorithm>

namespace varnholt {

RecordEncoderPool::RecordEncoderPool(std::size_t max_encoders) : _max_encoders(std::max<std::size_t>(1, max_encoders)) {}

std::unique_ptr<RecordEncoder> RecordEncoderPool::acquire() {
  std::unique_lock lock(_mutex);
  _cond.wait(lock, [this] { return !_idle.empty() || _created < _max_encoders; });
  if (!_idle.empty()) {
    auto encoder = std::move(_idle.back());
    _idle.pop_back();
    return encoder;
  }
  // The place is counted before the lock is dropped, so that two threads cannot both claim the
  // last one while an encoder is being built.
  ++_created;
  lock.unlock();
  try {
    return std::make_unique<RecordEncoder>();
  } catch (...) {
    std::lock_guard relock(_mutex);
    --_created;
    _cond.notify_one();
    throw;
  }
}

void RecordEncoderPool::release(std::unique_ptr<RecordEncoder> encoder) {
  {
    std::lock_guard lock(_mutex);
    _idle.push_back(std::move(encoder));
  }
  _cond.notify_one();
}

std::string RecordEncoderPool::compress(std::string_view data) {
  auto encoder = acquire();
  try {
    std::string compressed = encoder->compress(data);
    release(std::move(encoder));
    return compressed;
  } catch (...) {
    // An encoder that failed mid-stream is dropped; a fresh one takes its place later.
    std::lock_guard lock(_mutex);
    // _created covers idle and busy encoders alike, so lowering it opens a place, and the wake
    // lets a waiter build there.
    --_created;
    _cond.notify_one();
    throw;
  }
}

std::string RecordEncoderPool::encode_note(const evernote::edam::Note& note) { return compress(serialize_note(note)); }

}  // namespace varnholt
