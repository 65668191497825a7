/*
 * Stores the events that drivers report, starts the flows that listen to them, and answers reads
 * of stored events. A reported event passes a size check and a table lookup, is written, and only
 * then is offered to the background flow worker, so a trigger that cannot be queued does not undo
 * the stored record. Reads go the other way: records become forms, and the records they refer to
 * are fetched from the platform. Listings gather these references per table so that shared ones
 * cost a single lookup. Outcome counting starts only once CountEvents has supplied a registry.
 */
#include "internal/bll/driver_event.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "internal/bll/fan_out.h"
#include "internal/bll/report_time.h"
#include "internal/bll/total_beside.h"
#include "internal/entity/convert.h"
#include "internal/entity/decode.h"
#include "internal/flow/flows.h"
#include "internal/store/time_filter.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace internal::bll {

namespace {

using entity::DriverEventSchema;
using nlohmann::json;
using service::WrapCode;
using service::database::QueryOption;

constexpr char kLogReadTable[] = "查询项目[%s] 表[%s]事件信息错误, %s";
constexpr char kLogSave[] = "保存项目[%s]、事件信息错误, %s";
constexpr char kLogTrigger[] = "触发驱动事件流程错误,%s";
constexpr char kLogRecords[] = "数据数组: %+v";
constexpr char kMsgDataTooLarge[] = "事件数据过大: %d字节，最多%d字节";
constexpr char kDropped[] =
    "flow trigger dropped: no room before the call's deadline (project %s, table %s, record %s, "
    "event %s)";

// The text a payload is stored as is its JSON text, or the text itself.
size_t StoredSize(const json& data) {
  // A text counts by its own bytes, without JSON quotes: "abc" is 3, not 5. The reference avoids
  // copying a payload that may be large.
  if (data.is_string()) return data.get_ref<const std::string&>().size();
  if (data.is_array() || data.is_object()) return service::ToJSON(data).size();
  // Null ends here as well, so an event without data passes any limit.
  return 0;  // numbers and booleans: a few bytes
}

// The casts give both sizes the 64-bit signed type on every platform before they are formatted
// with %d.
service::ResponseError DataTooLarge(size_t size, size_t limit) {
  return service::New400Response(store::kCodeEventEmpty, kMsgDataTooLarge,
                                 static_cast<int64_t>(size), static_cast<int64_t>(limit));
}

// Shared by storing, Get and Join. The error comes back without a code for the operation, because
// each caller wraps it with its own.
service::Result<entity::platform::TableSchema> ReadTable(apiclient::Client& platform,
                                                         const service::Context& ctx,
                                                         const std::string& project,
                                                         const std::string& table_id) {
  json table;
  auto got = platform.GetTableSchema(ctx, project, table_id, &table);
  if (!got.ok()) return std::move(got).error();
  return entity::Decode<entity::platform::TableSchema>(table);
}

}  // namespace

void DriverEvent::CountEvents(service::metrics::Registry& registry) {
  event_family_ = registry.Counter(
      "driver_events_total", "Events drivers reported, by outcome: stored, refused or failed.",
      {"outcome"});
  // The order is a contract with Counted, which picks a counter by index: 0 stored, 1 refused, 2
  // failed. The loop runs over event_counts_, so that array and this list must have the same
  // length.
  const char* outcomes[] = {"stored", "refused", "failed"};
  for (size_t i = 0; i < event_counts_.size(); ++i) {
    // The three counters are looked up once and kept as pointers, which saves a label lookup for
    // every event.
    event_counts_[i] = &event_family_->With({outcomes[i]});
  }
}

// Returns the status it was given, so a caller can wrap its return expression. Without a registry
// it does nothing else.
service::Status DriverEvent::Counted(service::Status st) {
  if (!event_family_) return st;
  size_t outcome = 0;  // stored
  if (!st.ok()) {
    // What the driver sent is at fault (bad document, too large, unknown
    // table) or the service is (the store, the platform).
    const int status = st.error().StatusCode;
    // A 404 counts as refused (1), a 500 as failed (2); so does any error status outside 400 to
    // 499.
    outcome = status >= 400 && status < 500 ? 1 : 2;
  }
  event_counts_[outcome]->Inc();
  return st;
}

void DriverEvent::CountDroppedTrigger() {
  if (flow_counts_) {
    flow_counts_->Count(flow::TriggerCounts::Source::kEvent,
                        flow::TriggerCounts::Outcome::kDropped);
  }
}

// Wraps all of Store in one place, so each of its early returns is counted exactly once.
service::Status DriverEvent::Handler(const service::Context& ctx, const std::string& project,
                                     const entity::platform::EventDocument& event) {
  return Counted(Store(ctx, project, event));
}

service::Status DriverEvent::Store(const service::Context& ctx, const std::string& project,
                                   const entity::platform::EventDocument& event) {
  const std::string time = entity::FormatTime(ReportedTime(event.time));
  // Refused before the table is looked up: an oversized event costs nothing more.
  if (const size_t size = StoredSize(event.data); size > data_bytes_) {
    auto refused = DataTooLarge(size, data_bytes_);
    service::logger::WithContext(ctx).Errorf(kLogSave, project, refused.Error());
    return refused;
  }
  // Must precede the write: the form needs the table description, and an event for a table that
  // cannot be read is not stored.
  auto table = ReadTable(*platform_, ctx, project, event.table);
  if (!table.ok()) {
    service::logger::WithContext(ctx).Errorf(kLogReadTable, project, event.table,
                                             table.error().Error());
    return WrapCode(table.error(), kCodeEventTable);
  }
  DriverEventSchema form;
  form.event = event.event_id;
  form.table = std::move(*table);
  // Only the id of the reporting record is kept; its other fields are looked up when the event is
  // read.
  form.table_data = json{{"id", event.id}};
  // Leaves the field unset for null, so that no data stays distinct from a stored JSON null.
  if (!event.data.is_null()) form.data = event.data;
  form.time = time;
  auto id = Create(ctx, project, "", form);
  if (!id.ok()) {
    service::logger::WithContext(ctx).Errorf(kLogSave, project, id.error().Error());
    return std::move(id).error();
  }
  StartFlows(ctx, project, event);
  // Flow problems are logged but not returned: the event is stored by now, and an error would tell
  // the driver otherwise.
  return service::Ok();
}

void DriverEvent::StartFlows(const service::Context& ctx, const std::string& project,
                             const entity::platform::EventDocument& event) {
  // Most projects listen to no event: handing each event to a flow worker
  // only to find that out costs a thread wake-up per event.
  if (flows_->NoFlowListens(project)) {
    CountDroppedTrigger();
    return;
  }
  // The trigger outlives the driver's call: its own context, no deadline.
  auto task = [flows = flows_, ctx = ctx.Detached(), project, doc = json(event)] {
    auto st = flows->TriggerDriverEvent(ctx, project, doc);
    if (!st.ok()) service::logger::WithContext(ctx).Errorf(kLogTrigger, st.error().Error());
  };
  // Waits for room at most until the deadline of the driver's call, so a full queue slows the
  // driver down before a trigger is given up.
  if (!background_->SubmitWait(std::move(task), ctx.Deadline())) {
    // Relaxed order is enough, since the number guards no other data.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    CountDroppedTrigger();
    service::logger::WithContext(ctx).Errorf(
        kLogTrigger, service::Sprintf(kDropped, project, event.table, event.id, event.event_id));
  }
}

service::Status DriverEvent::HandleEvent(const service::Context& ctx, const std::string& project_id,
                                         const json& event) {
  auto decoded = entity::Decode<entity::platform::EventDocument>(event);
  // Handler is not reached on this path, so the failed decode has to be counted here; all other
  // events are counted there, once.
  if (!decoded.ok()) return Counted(std::move(decoded).error());
  return Handler(ctx, project_id, *decoded);
}

// Writes the new id into the caller's form as well as returning it. The form is changed only after
// the store has succeeded.
service::Result<std::string> DriverEvent::Create(const service::Context& ctx,
                                                 const std::string& project,
                                                 const std::string& /*user_id*/,
                                                 DriverEventSchema& form) {
  auto record = ToRecord(form);
  if (!record.ok()) return std::move(record).error();
  // The record is passed by pointer because the store fills in its id, which is read back below.
  if (auto st = events_->Create(ctx, project, &*record); !st.ok()) return std::move(st).error();
  form.id = record->id;
  return record->id;
}

service::Result<entity::DriverEvent> DriverEvent::ToRecord(const DriverEventSchema& form) const {
  auto record = entity::ToDriverEvent(form);
  if (!record.ok()) return std::move(record).error();
  // Checks the size again on the converted text, since Create, Update and Replace can be called
  // without the earlier check in Store.
  if (record->data && record->data->size() > data_bytes_) {
    return DataTooLarge(record->data->size(), data_bytes_);
  }
  return record;
}

// The form is converted and checked in full before the store is touched, so a refused form leaves
// the stored record as it was.
service::Status DriverEvent::Update(const service::Context& ctx, const std::string& project,
                                    const std::string& id, const DriverEventSchema& form) {
  auto record = ToRecord(form);
  if (!record.ok()) return std::move(record).error();
  auto n = events_->Update(ctx, project, id, std::move(*record));
  if (!n.ok()) return std::move(n).error();
  return service::Ok();
}

// Same path as Update up to the last call; the difference between the two lies in the store.
service::Status DriverEvent::Replace(const service::Context& ctx, const std::string& project,
                                     const std::string& id, const DriverEventSchema& form) {
  auto record = ToRecord(form);
  if (!record.ok()) return std::move(record).error();
  auto n = events_->Replace(ctx, project, id, std::move(*record));
  if (!n.ok()) return std::move(n).error();
  return service::Ok();
}

service::Status DriverEvent::Delete(const service::Context& ctx, const std::string& project,
                                    const std::string& id) {
  return events_->Delete(ctx, project, id);
}

service::Result<DriverEventSchema> DriverEvent::Get(const service::Context& ctx,
                                                    const std::string& project,
                                                    const std::string& id) {
  auto record = events_->Get(ctx, project, id);
  if (!record.ok()) return std::move(record).error();
  auto form = entity::ToDriverEventSchema(&*record);
  if (!form.ok()) return std::move(form).error();
  // Without both a table and a record id there is nothing to look up, and the form is answered as
  // stored.
  if (record->table.empty() || record->table_data.empty()) return form;
  auto table = ReadTable(*platform_, ctx, project, record->table);
  if (!table.ok()) return WrapCode(table.error(), kCodeEventReadTable);
  json data;
  auto got = platform_->GetTableData(ctx, project, record->table, record->table_data, &data);
  // Table and record failures carry different codes, so a caller can tell which lookup broke.
  // Either one fails the whole read, although the event itself was found.
  if (!got.ok()) return WrapCode(got.error(), kCodeEventReadRecord);
  form->table = std::move(*table);
  form->table_data = std::move(data);
  return form;
}

service::Result<std::pair<int64_t, std::vector<DriverEventSchema>>> DriverEvent::Query(
    const service::Context& ctx, const std::string& project, const QueryOption& option) {
  QueryOption paged = option;
  // Has to be built before `paged` is moved into the query below, as it reads the options from it.
  TotalBeside total(paged, Counter(ctx, project), executor_.get());
  auto page = events_->Query(ctx, project, std::move(paged));
  if (!page.ok()) return std::move(page).error();
  auto forms = Join(ctx, project, std::move(page->second));
  if (!forms.ok()) return std::move(forms).error();
  // Asked for last, with the page's own count as input. When the page or the join fails, that
  // error is answered and the total is never requested.
  auto n = total.Get(page->first);
  if (!n.ok()) return std::move(n).error();
  return std::make_pair(*n, std::move(*forms));
}

// Supplies the steps and leaves the paging to ListInPages: read a page, turn it into JSON, count
// the whole.
service::Result<Listing> DriverEvent::List(const service::Context& ctx, const std::string& project,
                                           const QueryOption& option) {
  ListSteps<entity::DriverEvent> steps;
  steps.read = [events = events_, ctx, project](QueryOption one) {
    return events->Query(ctx, project, std::move(one));
  };
  // Captures `this` for Join, unlike the read step, which holds only the store. This object must
  // therefore stay alive for as long as the steps are used.
  steps.answer = [this, ctx,
                  project](std::vector<entity::DriverEvent> records) -> service::Result<json> {
    auto forms = Join(ctx, project, std::move(records));
    if (!forms.ok()) return std::move(forms).error();
    return json(*forms);
  };
  steps.count = Counter(ctx, project);
  steps.executor = executor_;
  return ListInPages(option, page_, std::move(steps));
}

// The returned function may run on another thread, so it owns copies of the context and project
// and a share of the store. It runs the query and keeps only the count.
TotalBeside::Counter DriverEvent::Counter(const service::Context& ctx,
                                          const std::string& project) const {
  return [events = events_, ctx, project](QueryOption c) -> service::Result<int64_t> {
    auto counted = events->Query(ctx, project, std::move(c));
    if (!counted.ok()) return std::move(counted).error();
    return counted->first;
  };
}

// Takes the records by value because it consumes them. Forms keep the order of the records; any
// failed conversion or lookup fails the whole list.
service::Result<std::vector<DriverEventSchema>> DriverEvent::Join(
    const service::Context& ctx, const std::string& project,
    std::vector<entity::DriverEvent> records) {
  std::vector<DriverEventSchema> forms;
  forms.reserve(records.size());
  // Table id -> the distinct record ids of its events, in list order: a
  // record named by many events is looked up once.
  std::map<std::string, std::vector<std::string>> records_by_table;
  std::map<std::string, std::set<std::string>> seen;
  for (auto& record : records) {
    auto form = entity::ToDriverEventSchema(&record);
    if (!form.ok()) return std::move(form).error();
    // The insert reports true only for the first sighting, so the ids a, b, a from one table leave
    // the list a, b.
    if (!record.table.empty() && !record.table_data.empty() &&
        seen[record.table].insert(record.table_data).second) {
      records_by_table[record.table].push_back(record.table_data);
    }
    forms.push_back(std::move(*form));
    // Frees each record as soon as its form exists, so a long list is not held in memory twice.
    record = entity::DriverEvent();
  }
  records.clear();
  seen.clear();
  if (!records_by_table.empty()) {
    service::logger::WithContext(ctx).Debugf(kLogRecords, json(records_by_table).dump());
  }
  // Each table's description and records are fetched side by side, then
  // applied (or their first failure answered) in table order. Record ids go
  // in chunks within the bound values one query may carry.
  struct TableFetch {
    std::string id;
    // Points into records_by_table, which must not change until the fetches are done.
    const std::vector<std::string>* record_ids = nullptr;
    std::optional<service::ResponseError> failed;
    int code = 0;  // of the failure
    json records = json::array();
  };
  std::vector<TableFetch> tables;
  for (const auto& [table_id, record_ids] : records_by_table) {
    tables.push_back({.id = table_id, .record_ids = &record_ids});
  }
  // Each call writes only to its own element of `tables`, so no lock is needed. The vector must
  // not grow from here on, and the captured references require every call to finish before the
  // results are read below.
  FanOut(executor_.get(), tables.size(), [&](size_t i) {
    TableFetch& t = tables[i];
    auto table = ReadTable(*platform_, ctx, project, t.id);
    if (!table.ok()) {
      t.failed = table.error();
      t.code = kCodeEventReadTable;
      // Ends this table only; the others carry on, and the failure is picked up after the fan-out.
      return;
    }
    const auto& ids = *t.record_ids;
    // With a chunk of 100 and 250 ids this asks for 0-99, 100-199 and 200-249; the minimum keeps
    // the last range inside the list.
    for (size_t from = 0; from < ids.size(); from += kLookupChunk) {
      QueryOption q;
      q.filter = {
          {"id", std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                            ids.size(), from + kLookupChunk)))}};
      // Two fields are enough for a listing, whereas Get returns the whole record.
      q.project = {"id", "name"};
      json chunk;
      auto n = platform_->QueryTableDataByTableId(ctx, project, t.id, service::database::ToJSON(q),
                                                  &chunk);
      if (!n.ok()) {
        t.failed = n.error();
        t.code = kCodeEventReadRecord;
        return;
      }
      // Any other answer adds no records, and the events concerned keep their bare ids.
      if (chunk.is_array()) {
        for (auto& rec : chunk) t.records.push_back(std::move(rec));
      }
    }
  });
  for (const auto& t : tables) {
    // Walking in table order makes the reported error the same on each run, whichever fetch failed
    // first in time.
    if (t.failed) return WrapCode(*t.failed, t.code);
    const std::string& table_id = t.id;
    std::map<std::string, json> by_id;
    for (const auto& rec : t.records) {
      if (!rec.is_object()) continue;
      auto id = rec.find("id");
      // Records without a usable id are skipped. Leaving out empty ids matters below, where a form
      // without an id looks up the empty text and must find nothing.
      if (id == rec.end() || !id->is_string() || id->get<std::string>().empty()) continue;
      json brief = {{"id", *id}};
      if (auto name = rec.find("name"); name != rec.end()) brief["name"] = *name;
      // If an id comes back twice, the later record replaces the earlier.
      by_id[id->get<std::string>()] = std::move(brief);
    }
    // Records are matched within their own table.
    for (auto& form : forms) {
      // Two tables can hold records with the same id, so without the table check an event could
      // get the name of a stranger.
      if (!form.table || form.table->id != table_id || !form.table_data) continue;
      auto it = by_id.find(form.table_data->value("id", ""));
      // Copied, not moved, because several events may name this record. An event whose record was
      // not found, perhaps deleted since, keeps the id it was stored with.
      if (it != by_id.end()) form.table_data = it->second;
    }
  }
  return forms;
}

}  // namespace internal::bll
