// Tasks and reminders of the fake account, served as the newer sync API's
// server-sent-event stream: a "connection" event, "sync" events holding the
// latest change of every entity updated since `lastConnection`, then
// "complete" and "close".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace varnholt::fake {

constexpr int ENTITY_NOTE = 0;
constexpr int ENTITY_TASK = 15;
constexpr int ENTITY_REMINDER = 16;
constexpr int OPERATION_CREATE = 1;
constexpr int OPERATION_UPDATE = 2;
constexpr int OPERATION_DELETE = 3;

struct StreamEvent {
  std::string type;
  std::string data;
};

class TaskStore {
 public:
  // Creates or changes an entity; `fields` are merged into its instance.
  void put(int entity_type, const std::string& id, int parent_type, const std::string& parent_id,
           const nlohmann::json& fields, int64_t updated);
  // Records a deletion of a known entity; false when unknown.
  bool remove(const std::string& id, int64_t updated);
  // Appends an item exactly as given (it must carry `updated`).
  void add_raw_item(nlohmann::json item);
  // Events sent once, by the next stream, before its "complete" event.
  void add_extra_events(std::vector<StreamEvent> events);
  int64_t latest_update() const;

  // The events of one stream request; consumes the extra events.
  std::vector<StreamEvent> stream(int64_t last_connection, const std::set<int>& entity_filter,
                                  const std::string& connection_id, size_t batch_size);
  // Every entity's current item, for tests.
  nlohmann::json summary() const;

 private:
  struct Entry {
    nlohmann::json item;
    int64_t updated = 0;
  };
  std::map<std::string, Entry> _latest;
  std::vector<Entry> _raw;
  std::vector<StreamEvent> _extra;
};

// Renders events in the text/event-stream format.
std::string format_events(const std::vector<StreamEvent>& events);

}  // namespace varnholt::fake
