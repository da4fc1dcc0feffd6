/*
 * Keeps the newest item of each task or reminder by id and turns those items into the event list
 * of one stream request. `put` and `remove` overwrite the entry for an id, so a client sees the
 * final state and not the steps between. `stream` merges these entries with the raw items, orders
 * them by update time, cuts them into batches and adds the one-off extra events. `format_events`
 * then turns the list into response text.
 */
#include "fake_task_stream.h"

#include <algorithm>
#include <sstream>

namespace varnholt::fake {

void TaskStore::put(int entity_type, const std::string& id, int parent_type, const std::string& parent_id,
                    const nlohmann::json& fields, int64_t updated) {
  auto existing = _latest.find(id);
  // A deleted entity counts as unknown here, so putting it again starts from an empty instance and
  // is reported as a create, not an update.
  bool known = existing != _latest.end() && existing->second.item.value("operation", 0) != OPERATION_DELETE;
  nlohmann::json instance = known ? existing->second.item["instance"] : nlohmann::json::object();
  // The merge is shallow: a nested object in `fields` replaces the old one whole. The identity
  // keys are written afterwards, so `fields` can't change them, but it may supply its own
  // `created`.
  for (auto& [key, value] : fields.items()) instance[key] = value;
  instance["type"] = 1;
  instance["ref"] = {{"id", id}, {"type", entity_type}};
  instance["parentEntity"] = {{"id", parent_id}, {"type", parent_type}};
  if (!instance.contains("created")) instance["created"] = updated;
  instance["updated"] = updated;
  _latest[id] = Entry{{{"operation", known ? OPERATION_UPDATE : OPERATION_CREATE},
                       {"updated", updated},
                       {"instance", instance}},
                      updated};
}

bool TaskStore::remove(const std::string& id, int64_t updated) {
  auto it = _latest.find(id);
  if (it == _latest.end() || it->second.item.value("operation", 0) == OPERATION_DELETE) return false;
  const auto& old = it->second.item["instance"];
  // A deletion keeps only the identity of the entity. The parts are copied out of `old` before the
  // entry is overwritten, because `old` refers into that entry.
  nlohmann::json instance = {{"type", 1}, {"ref", old["ref"]}, {"parentEntity", old["parentEntity"]}};
  it->second = Entry{{{"operation", OPERATION_DELETE}, {"updated", updated}, {"instance", instance}}, updated};
  return true;
}

void TaskStore::add_raw_item(nlohmann::json item) {
  // A missing or non-integer `updated` counts as 0, so such an item is sent only when
  // `last_connection` is 0 or less.
  int64_t updated = item.contains("updated") && item["updated"].is_number_integer() ? item["updated"].get<int64_t>() : 0;
  _raw.push_back(Entry{std::move(item), updated});
}

void TaskStore::add_extra_events(std::vector<StreamEvent> events) {
  _extra.insert(_extra.end(), events.begin(), events.end());
}

int64_t TaskStore::latest_update() const {
  int64_t latest = 0;
  for (const auto& [id, entry] : _latest) latest = std::max(latest, entry.updated);
  for (const auto& entry : _raw) latest = std::max(latest, entry.updated);
  return latest;
}

// `batch_size` must be above zero, or the batching loop would never advance.
std::vector<StreamEvent> TaskStore::stream(int64_t last_connection, const std::set<int>& entity_filter,
                                           const std::string& connection_id, size_t batch_size) {
  std::vector<const Entry*> due;
  for (const auto& [id, entry] : _latest) {
    int type = entry.item["instance"]["ref"]["type"].get<int>();
    // The bound is inclusive: an entity updated exactly at `last_connection` is sent again. Raw
    // items below skip the type filter, since they need not have a readable type.
    if (entry.updated >= last_connection && (entity_filter.empty() || entity_filter.count(type))) due.push_back(&entry);
  }
  for (const auto& entry : _raw) {
    if (entry.updated >= last_connection) due.push_back(&entry);
  }
  // Being stable, the sort leaves items with equal times in id order, with raw items last, so the
  // output is repeatable.
  std::stable_sort(due.begin(), due.end(), [](const Entry* a, const Entry* b) { return a->updated < b->updated; });

  std::vector<StreamEvent> events;
  events.push_back({"connection", nlohmann::json{{"connectionId", connection_id}}.dump()});
  // Five due items with a batch size of 2 give sync events of 2, 2 and 1 items; with nothing due
  // there is no sync event.
  for (size_t i = 0; i < due.size(); i += batch_size) {
    nlohmann::json batch = nlohmann::json::array();
    for (size_t j = i; j < std::min(due.size(), i + batch_size); ++j) batch.push_back(due[j]->item);
    events.push_back({"sync", batch.dump()});
  }
  events.insert(events.end(), _extra.begin(), _extra.end());
  _extra.clear();
  events.push_back({"complete", nlohmann::json{{"documentCount", due.size()}}.dump()});
  events.push_back({"close", "{}"});
  return events;
}

nlohmann::json TaskStore::summary() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, entry] : _latest) out.push_back(entry.item);
  return out;
}

std::string format_events(const std::vector<StreamEvent>& events) {
  std::ostringstream out;
  for (const auto& event : events) {
    out << "event: " << event.type << "\n";
    std::istringstream lines(event.data);
    for (std::string line; std::getline(lines, line);) out << "data: " << line << "\n";
    // `getline` yields no line for empty data, so the data line is written here. Data with line
    // breaks becomes one data line per line, as the format requires.
    if (event.data.empty()) out << "data: \n";
    out << "\n";
  }
  return out.str();
}

}  // namespace varnholt::fake
