/*
 * Stores, changes and reads driver instructions and the steps logged while they run, turning API
 * forms into store records and back. Single reads and listings of instructions are completed with
 * users, tables and records from the platform; listings also carry logs. An instruction and its
 * logs meet through relations: the instruction id leads to serial numbers, one per attempt, and
 * each serial number to its steps. Both listing forms of DriverInstruct share Join, which collects
 * distinct ids first, fetches them in bulk and then spreads the results over the forms. In Join a
 * failed user lookup fails the listing, while a failed table lookup is logged and leaves bare ids.
 */
#include "internal/bll/driver_instruct.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "internal/bll/fan_out.h"
#include "internal/bll/report_time.h"
#include "internal/bll/total_beside.h"
#include "internal/entity/convert.h"
#include "internal/entity/decode.h"
#include "internal/entity/time_text.h"
#include "internal/store/time_filter.h"
#include "service/logger/logger.h"

namespace internal::bll {

namespace {

using entity::DriverInstructLogSchema;
using entity::DriverInstructSchema;
using nlohmann::json;
using service::WrapCode;
using service::database::QueryOption;

// Arguments fill these formats by position: kLogTableData takes the table id before the error, and
// kLogSaveStep the project before the error. A reworded text must keep that order.
constexpr char kLogUsers[] = "用户数组: %+v";
constexpr char kLogRecords[] = "记录数组: %+v";
constexpr char kLogTable[] = "查询表错误, %s";
constexpr char kLogTableData[] = "查询表[%s]数据错误, %s";
constexpr char kLogUserNoID[] = "用户id为空";
constexpr char kLogRelationNoInstruct[] = "instructId不存在";
constexpr char kLogRelationNoSerial[] = "serialNo不存在";
constexpr char kLogNoSerial[] = "无流水号";
constexpr char kLogSaveStep[] = "保存项目[%s]、指令日志错误, %s";

// Keeps every "$in" list of one statement well inside the bound-value limit
// of the query language; a page larger than this costs one more query.
constexpr size_t kInChunk = 5000;

// Up to `n` ids from `from` on.
std::vector<std::string> Slice(const std::vector<std::string>& ids, size_t from,
                               size_t n = kLookupChunk) {
  // `from` must not exceed ids.size(), which the callers' loop conditions ensure; the end is
  // clamped. With 12000 ids and n = 5000 the slices start at 0, 5000 and 10000, and the last one
  // holds 2000 ids.
  return {ids.begin() + static_cast<std::ptrdiff_t>(from),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + n))};
}

// The query option of a platform listing: records with these ids, id and name.
json IdsAndNames(const std::vector<std::string>& ids) {
  // The platform gets the ids as a plain array, while the store queries in Join spell out "$in".
  // The projection keeps the other columns of a record out of listings.
  QueryOption q;
  q.filter = {{"id", ids}};
  q.project = {"id", "name"};
  return service::database::ToJSON(q);
}

}  // namespace

// ---- DriverInstruct ----

service::Result<std::string> DriverInstruct::Create(const service::Context& ctx,
                                                    const std::string& project,
                                                    const std::string& /*user_id*/,
                                                    DriverInstructSchema& form) {
  // A form that cannot be converted is refused before anything is stored. The store writes the new
  // id through the record pointer, so the form receives its id only once Create has succeeded.
  auto record = entity::ToDriverInstruct(form);
  if (!record.ok()) return std::move(record).error();
  if (auto st = instructs_->Create(ctx, project, &*record); !st.ok()) return std::move(st).error();
  form.id = record->id;
  return record->id;
}

// Leaves alone what the form does not set: a form with just a user keeps the stored table. The
// store's result is checked for an error and its value dropped, so the caller learns no more than
// that the call did not fail.
service::Status DriverInstruct::Update(const service::Context& ctx, const std::string& project,
                                       const std::string& id, const DriverInstructSchema& form) {
  auto record = entity::ToDriverInstruct(form);
  if (!record.ok()) return std::move(record).error();
  auto n = instructs_->Update(ctx, project, id, *record);
  if (!n.ok()) return std::move(n).error();
  return service::Ok();
}

// Writes the form as the record under `id` and inserts it when there is none. The id is taken from
// the argument, so the form's own may be empty.
service::Status DriverInstruct::Replace(const service::Context& ctx, const std::string& project,
                                        const std::string& id, const DriverInstructSchema& form) {
  auto record = entity::ToDriverInstruct(form);
  if (!record.ok()) return std::move(record).error();
  auto n = instructs_->Replace(ctx, project, id, std::move(*record));
  if (!n.ok()) return std::move(n).error();
  return service::Ok();
}

// Makes no call on logs_, so relations and steps of the instruction are not addressed from here.
service::Status DriverInstruct::Delete(const service::Context& ctx, const std::string& project,
                                       const std::string& id) {
  return instructs_->Delete(ctx, project, id);
}

// Completes one instruction with up to three platform calls in a fixed order: table description,
// first record, user. Unlike in Join, a failure at any of them fails the whole call, under the
// code of that step, and logs are not attached. The store answers an unknown id with an empty
// record instead of an error; the table and user steps are skipped then.
service::Result<DriverInstructSchema> DriverInstruct::Get(const service::Context& ctx,
                                                          const std::string& project,
                                                          const std::string& id) {
  auto record = instructs_->Get(ctx, project, id);
  if (!record.ok()) return std::move(record).error();
  auto form = entity::ToDriverInstructSchema(&*record);
  if (!form.ok()) return std::move(form).error();

  if (!record->table.empty()) {
    json table;
    auto got = platform_->GetTableSchema(ctx, project, record->table, &table);
    if (!got.ok()) return WrapCode(got.error(), kCodeInstructTable);
    auto decoded = entity::Decode<entity::platform::TableSchema>(table);
    if (!decoded.ok()) return WrapCode(decoded.error(), kCodeInstructTable);
    form->table = std::move(*decoded);
  }
  if (form->table_data && !form->table_data->empty()) {
    // A record is addressed by table and id together, so ids without a table end the call before a
    // record is requested.
    if (record->table.empty())
      return service::New400Response(kCodeInstructNoTable, "%s", kMsgInstructNoTable);
    // Only the first addressed record is read; the others stay {"id"}.
    auto& first = form->table_data->front();
    json data;
    auto got = platform_->GetTableData(ctx, project, record->table, first.value("id", ""), &data);
    if (!got.ok()) return WrapCode(got.error(), kCodeInstructRecord);
    // `first` refers into the form, so the fetched record takes the place of the bare id and the
    // list keeps its length and order.
    first = std::move(data);
  }
  if (!record->user.empty()) {
    json user;
    auto got = platform_->GetUser(ctx, project, record->user, &user);
    if (!got.ok()) return WrapCode(got.error(), kCodeInstructUser);
    auto decoded = entity::Decode<entity::platform::UserSchema>(user);
    if (!decoded.ok()) return WrapCode(decoded.error(), kCodeInstructUser);
    form->user = std::move(*decoded);
  }
  return form;
}

service::Result<std::pair<int64_t, std::vector<DriverInstructSchema>>> DriverInstruct::Query(
    const service::Context& ctx, const std::string& project, const QueryOption& option) {
  // A copy, because the time filter is read in place and the caller's option is const.
  QueryOption q = option;
  // Read here ahead of the store, so that a malformed time is answered with kCodeInstructListTime
  // and not with the store's own code.
  if (auto st = store::ReadTimeFilter(q.filter); !st.ok()) {
    return WrapCode(st.error(), kCodeInstructListTime);
  }
  // Must be set up before `q` is moved into the page query below, as it needs the option as well.
  TotalBeside total(q, Counter(ctx, project), executor_.get());
  auto page = instructs_->Query(ctx, project, std::move(q));
  if (!page.ok()) return std::move(page).error();
  auto forms = Join(ctx, project, std::move(page->second));
  if (!forms.ok()) return std::move(forms).error();
  // Collected after the join, which lets a count on the executor run beside all the work above.
  // The total belongs to the filter, not the page: two matching instructions with limit 1 give n =
  // 2 and one form.
  auto n = total.Get(page->first);
  if (!n.ok()) return std::move(n).error();
  return std::make_pair(*n, std::move(*forms));
}

service::Result<Listing> DriverInstruct::List(const service::Context& ctx,
                                              const std::string& project,
                                              const QueryOption& option) {
  QueryOption q = option;
  if (auto st = store::ReadTimeFilter(q.filter); !st.ok()) {
    return WrapCode(st.error(), kCodeInstructListTime);
  }
  ListSteps<entity::DriverInstruct> steps;
  // The step captures the store pointer and copies of ctx and project, so it does not depend on
  // the locals of this call.
  steps.read = [instructs = instructs_, ctx, project](QueryOption one) {
    return instructs->Query(ctx, project, std::move(one));
  };
  // This step calls Join and therefore holds `this`: the object must be alive whenever the step
  // runs.
  steps.answer = [this, ctx,
                  project](std::vector<entity::DriverInstruct> records) -> service::Result<json> {
    auto forms = Join(ctx, project, std::move(records));
    if (!forms.ok()) return std::move(forms).error();
    return json(*forms);
  };
  steps.count = Counter(ctx, project);
  steps.executor = executor_;
  return ListInPages(q, page_, std::move(steps));
}

// Makes the counting function shared by Query and List. It runs an ordinary store query and keeps
// the number alone, dropping records that come with it. Capturing the store instead of `this`
// frees it from the lifetime of this object.
TotalBeside::Counter DriverInstruct::Counter(const service::Context& ctx,
                                             const std::string& project) const {
  return [instructs = instructs_, ctx, project](QueryOption c) -> service::Result<int64_t> {
    auto counted = instructs->Query(ctx, project, std::move(c));
    if (!counted.ok()) return std::move(counted).error();
    return counted->first;
  };
}

// Works in four phases: convert the records and collect distinct ids, fetch users and tables,
// apply them to the forms, then attach logs by way of the relations. The forms keep the order of
// `records`.
service::Result<std::vector<DriverInstructSchema>> DriverInstruct::Join(
    const service::Context& ctx, const std::string& project,
    std::vector<entity::DriverInstruct> records) {
  std::vector<DriverInstructSchema> forms;
  forms.reserve(records.size());
  std::vector<std::string> instruct_ids;
  std::vector<std::string> user_ids;
  std::set<std::string> seen_users;
  // Table id -> the distinct record ids its instructions address.
  std::map<std::string, std::vector<std::string>> records_by_table;
  std::map<std::string, std::set<std::string>> seen_records;
  for (auto& record : records) {
    auto form = entity::ToDriverInstructSchema(&record);
    if (!form.ok()) return std::move(form).error();
    instruct_ids.push_back(record.id);
    if (!record.user.empty() && seen_users.insert(record.user).second) {
      user_ids.push_back(record.user);
    }
    if (!record.table.empty()) {
      // The entry is created even when the instruction addresses no records, so that the table's
      // description is still fetched.
      auto& ids = records_by_table[record.table];
      // value_or yields a copy, so an absent list is walked as an empty one and the form stays
      // untouched.
      for (const auto& item : form->table_data.value_or(std::vector<json>{})) {
        auto it = item.find("id");
        // One entry without a text id fails the whole listing. The lookups further down rely on
        // this check when they read the ids as strings.
        if (it == item.end() || !it->is_string()) {
          return service::New400Response(kCodeInstructListRecords, "%s",
                                         entity::kMsgInstructTableData);
        }
        // insert reports true for the first sighting only: two instructions addressing r1 of the
        // same table ask for it once, in order of first appearance.
        if (seen_records[record.table].insert(it->get<std::string>()).second) {
          ids.push_back(it->get<std::string>());
        }
      }
    }
    forms.push_back(std::move(*form));
    // The form has what it needs by now, so the record's memory is released at once and a large
    // page is not held twice.
    record = entity::DriverInstruct();
  }
  records.clear();
  seen_records.clear();

  if (!user_ids.empty()) {
    service::logger::WithContext(ctx).Debugf(kLogUsers, json(user_ids).dump());
  }
  if (!records_by_table.empty()) {
    service::logger::WithContext(ctx).Debugf(kLogRecords, json(records_by_table).dump());
  }
  // The users and each table's description and records are fetched side by
  // side, then applied in table order. Ids go to the platform in chunks
  // within the bound values of one query.
  struct TableFetch {
    // A set table_error means there is neither schema nor records. A set records_error still comes
    // with a schema. No error and no records means that the table had no ids to look up.
    std::string id;
    const std::vector<std::string>* record_ids = nullptr;
    std::optional<std::string> table_error;
    std::optional<entity::platform::TableSchema> schema;
    std::optional<std::string> records_error;
    std::optional<json> records;
  };
  std::vector<TableFetch> tables;
  for (const auto& [table_id, record_ids] : records_by_table) {
    // Points into records_by_table, whose nodes stay put; the map must not be changed while
    // `tables` is in use.
    tables.push_back({.id = table_id, .record_ids = &record_ids});
  }
  json users = json::array();
  std::optional<service::ResponseError> users_failed;
  // Index i below tables.size() is a table, and the one after the last is the user lookup. Two
  // tables with users make three tasks, 0 and 1 for the tables and 2 for the users; without users
  // there are two. Each task writes its own slot or the user variables alone, so they need no
  // lock, and `tables` must not grow from here on.
  FanOut(executor_.get(), tables.size() + (user_ids.empty() ? 0 : 1), [&](size_t i) {
    if (i == tables.size()) {
      for (size_t from = 0; from < user_ids.size(); from += kLookupChunk) {
        json chunk;
        auto n = platform_->QueryUser(ctx, project, IdsAndNames(Slice(user_ids, from)), &chunk);
        if (!n.ok()) {
          // The first failing chunk ends the user lookup; users gathered before it go unused,
          // because the error fails the listing.
          users_failed = n.error();
          return;
        }
        if (chunk.is_array()) {
          for (auto& u : chunk) users.push_back(std::move(u));
        }
      }
      return;
    }
    TableFetch& t = tables[i];
    json table;
    auto got = platform_->GetTableSchema(ctx, project, t.id, &table);
    if (!got.ok()) {
      t.table_error = got.error().Error();
      return;
    }
    auto schema = entity::Decode<entity::platform::TableSchema>(table);
    if (!schema.ok()) {
      t.table_error = schema.error().Error();
      return;
    }
    t.schema = std::move(*schema);
    // `records` stays unset here, which later tells "nothing asked" from "asked and nothing
    // found".
    if (t.record_ids->empty()) return;
    json fetched = json::array();
    for (size_t from = 0; from < t.record_ids->size(); from += kLookupChunk) {
      json chunk;
      auto n = platform_->QueryTableData(ctx, project, t.id,
                                         IdsAndNames(Slice(*t.record_ids, from)), &chunk);
      if (!n.ok()) {
        // Records of earlier chunks are dropped with the local array, so a table has the result of
        // all its chunks or none.
        t.records_error = n.error().Error();
        return;
      }
      if (chunk.is_array()) {
        for (auto& r : chunk) fetched.push_back(std::move(r));
      }
    }
    t.records = std::move(fetched);
  });

  if (!user_ids.empty()) {
    // Checked after all lookups have ended, since the tasks cannot return from Join themselves.
    if (users_failed) return WrapCode(*users_failed, kCodeInstructUser);
    std::map<std::string, entity::platform::UserSchema> by_id;
    for (const auto& item : users) {
      auto user = entity::Decode<entity::platform::UserSchema>(item);
      if (!user.ok()) return WrapCode(user.error(), kCodeInstructUser);
      // Without an id the user cannot be matched to a form; the rest are still used.
      if (user->id.empty()) {
        service::logger::WithContext(ctx).Warnf(kLogUserNoID);
        continue;
      }
      by_id[user->id] = std::move(*user);
    }
    for (auto& form : forms) {
      if (!form.user) continue;
      // Copied, not moved, as several instructions may name the same user. A user the platform did
      // not return leaves the form with its bare id.
      if (auto it = by_id.find(form.user->id); it != by_id.end()) form.user = it->second;
    }
  }

  for (const auto& t : tables) {
    // Enrichment failures leave the instructions of the table with bare ids.
    if (t.table_error) {
      service::logger::WithContext(ctx).Errorf(kLogTable, *t.table_error);
      continue;
    }
    // No `continue` here: the description did arrive and is applied below, while the records keep
    // their bare ids.
    if (t.records_error) {
      service::logger::WithContext(ctx).Errorf(kLogTableData, t.id, *t.records_error);
    }
    const std::string& table_id = t.id;
    const entity::platform::TableSchema& schema = *t.schema;
    const std::optional<json>& fetched = t.records;
    for (auto& form : forms) {
      if (!form.table || form.table->id != table_id) continue;
      form.table = schema;
      if (!fetched || !form.table_data) continue;
      std::set<std::string> own;
      // `fetched` holds the records of all instructions on this table, so each form picks out its
      // own. If one addresses r1 and another r2, both records are in `fetched` and each form gets
      // one.
      for (const auto& item : *form.table_data) own.insert(item.value("id", ""));
      std::vector<json> mine;
      for (const auto& rec : *fetched) {
        if (rec.is_object() && rec.contains("id") && rec["id"].is_string() &&
            own.count(rec["id"].get<std::string>()) > 0) {
          mine.push_back(rec);
        }
      }
      // The list now follows the platform's order, and ids the platform did not return are gone
      // from it, possibly leaving it empty.
      form.table_data = std::move(mine);
    }
  }

  // No instructions means no relations to ask for.
  if (instruct_ids.empty()) return forms;

  // Serial numbers of each instruction's attempts, in relation order.
  std::map<std::string, std::vector<std::string>> serials_by_instruct;
  std::vector<std::string> serials;
  for (size_t from = 0; from < instruct_ids.size(); from += kInChunk) {
    QueryOption rq;
    rq.filter = {{"instructid", {{"$in", Slice(instruct_ids, from, kInChunk)}}}};
    rq.project = {"id", "instructid", "serialNo"};
    auto relations = logs_->QueryRelations(ctx, project, rq);
    if (!relations.ok()) return std::move(relations).error();
    for (const auto& rel : relations->second) {
      // A relation lacking either end cannot link an instruction to steps, so it is skipped with a
      // warning and the listing goes on.
      if (rel.instructid.empty()) {
        service::logger::WithContext(ctx).Warnf(kLogRelationNoInstruct);
        continue;
      }
      if (rel.serial_no.empty()) {
        service::logger::WithContext(ctx).Warnf(kLogRelationNoSerial);
        continue;
      }
      serials_by_instruct[rel.instructid].push_back(rel.serial_no);
      serials.push_back(rel.serial_no);
    }
  }

  std::map<std::string, std::vector<DriverInstructLogSchema>> logs_by_serial;
  for (size_t from = 0; from < serials.size(); from += kInChunk) {
    QueryOption lq;
    lq.filter = {{"serialNo", {{"$in", Slice(serials, from, kInChunk)}}}};
    // Sorting in the query is what puts the steps of a serial number in time order; the grouping
    // below merely keeps the order of arrival.
    lq.sort = {{"time", 1}};
    lq.project = {"id", "type", "serialNo", "status", "desc", "time"};
    auto logs = logs_->Query(ctx, project, std::move(lq));
    if (!logs.ok()) return std::move(logs).error();
    for (const auto& log : logs->second) {
      logs_by_serial[log.serial_no].push_back(entity::ToDriverInstructLogSchema(&log));
    }
  }

  for (auto& form : forms) {
    auto it = serials_by_instruct.find(form.id);
    // An instruction with no usable relation is still listed, with empty logs.
    if (it == serials_by_instruct.end()) {
      service::logger::WithContext(ctx).Warnf(kLogNoSerial);
      continue;
    }
    for (const auto& serial : it->second) {
      auto logs = logs_by_serial.find(serial);
      if (logs == logs_by_serial.end()) continue;
      // Steps are joined attempt by attempt, not merged by time: all of the first serial number
      // come before those of the second, even where the attempts overlap. A serial number without
      // steps adds nothing.
      form.logs.insert(form.logs.end(), logs->second.begin(), logs->second.end());
    }
  }
  return forms;
}

// ---- DriverInstructLog ----

service::Status DriverInstructLog::Handler(const service::Context& ctx, const std::string& project,
                                           const entity::Log& log) {
  // Answers success before the step is converted or stored, so the reporting driver sees no
  // difference.
  if (reported_ == InstructLogging::kClosed) return service::Ok();
  DriverInstructLogSchema form;
  form.serial_no = log.serial_no;
  form.status = log.status;
  form.desc = log.desc;
  // The driver's number becomes the time text of the form, so a reported step passes through the
  // same Create as one from the API.
  form.time = entity::FormatTime(ReportedTime(log.time));
  auto id = Create(ctx, project, "", form);
  if (!id.ok()) {
    // Logged here as well as returned, with the project, which the error itself need not name.
    service::logger::WithContext(ctx).Errorf(kLogSaveStep, project, id.error().Error());
    return std::move(id).error();
  }
  return service::Ok();
}

// Decoding comes before the kClosed check in Handler, so a document that does not fit is refused
// even when steps are not stored.
service::Status DriverInstructLog::HandleCommandLog(const service::Context& ctx,
                                                    const std::string& project_id,
                                                    const nlohmann::json& log) {
  auto decoded = entity::Decode<entity::Log>(log);
  if (!decoded.ok()) return std::move(decoded).error();
  return Handler(ctx, project_id, *decoded);
}

// The conversion of a log form has no failure path, unlike that of an instruction, so the store is
// the sole source of errors. The form gets its id after a successful store.
service::Result<std::string> DriverInstructLog::Create(const service::Context& ctx,
                                                       const std::string& project,
                                                       const std::string& /*user_id*/,
                                                       DriverInstructLogSchema& form) {
  auto record = entity::ToDriverInstructLog(form);
  if (auto st = logs_->Create(ctx, project, &record); !st.ok()) return std::move(st).error();
  form.id = record.id;
  return record.id;
}

service::Status DriverInstructLog::Update(const service::Context& ctx, const std::string& project,
                                          const std::string& id,
                                          const DriverInstructLogSchema& form) {
  // As with instructions, the value in the result is dropped and just the error passed on.
  auto n = logs_->Update(ctx, project, id, entity::ToDriverInstructLog(form));
  if (!n.ok()) return std::move(n).error();
  return service::Ok();
}

service::Status DriverInstructLog::Replace(const service::Context& ctx, const std::string& project,
                                           const std::string& id,
                                           const DriverInstructLogSchema& form) {
  auto n = logs_->Replace(ctx, project, id, entity::ToDriverInstructLog(form));
  if (!n.ok()) return std::move(n).error();
  return service::Ok();
}

service::Result<DriverInstructLogSchema> DriverInstructLog::Get(const service::Context& ctx,
                                                                const std::string& project,
                                                                const std::string& id) {
  auto record = logs_->Get(ctx, project, id);
  if (!record.ok()) return std::move(record).error();
  return entity::ToDriverInstructLogSchema(&*record);
}

// Passes the option on unread: a malformed time filter is refused by the store under its own code,
// not under one from this layer. The total is the store's, taken over as it is.
service::Result<std::pair<int64_t, std::vector<DriverInstructLogSchema>>> DriverInstructLog::Query(
    const service::Context& ctx, const std::string& project, const QueryOption& option) {
  auto page = logs_->Query(ctx, project, option);
  if (!page.ok()) return std::move(page).error();
  std::vector<DriverInstructLogSchema> forms;
  forms.reserve(page->second.size());
  for (const auto& record : page->second)
    forms.push_back(entity::ToDriverInstructLogSchema(&record));
  return std::make_pair(page->first, std::move(forms));
}

service::Result<Listing> DriverInstructLog::List(const service::Context& ctx,
                                                 const std::string& project,
                                                 const QueryOption& option) {
  ListSteps<entity::DriverInstructLog> steps;
  steps.read = [logs = logs_, ctx, project](QueryOption one) {
    return logs->Query(ctx, project, std::move(one));
  };
  // Captures nothing, since log records are converted without lookups. Starting from an explicit
  // array makes an empty page [] and not null.
  steps.answer = [](std::vector<entity::DriverInstructLog> records) -> service::Result<json> {
    json out = json::array();
    for (const auto& record : records) out.push_back(entity::ToDriverInstructLogSchema(&record));
    return out;
  };
  // Same counting as DriverInstruct::Counter, on the log store.
  steps.count = [logs = logs_, ctx, project](QueryOption c) -> service::Result<int64_t> {
    auto counted = logs->Query(ctx, project, std::move(c));
    if (!counted.ok()) return std::move(counted).error();
    return counted->first;
  };
  steps.executor = executor_;
  return ListInPages(option, page_, std::move(steps));
}

service::Status DriverInstructLog::Delete(const service::Context& ctx, const std::string& project,
                                          const std::string& id) {
  return logs_->Delete(ctx, project, id);
}

}  // namespace internal::bll
