/*
 * Checks driver instance records before the store writes them, and answers the reads, listings and
 * group queries on the stored ones. A write passes the form checks here, then the store's own
 * checks, and only then becomes a database row through the entity conversion. A listing that asks
 * for run states joins the store's list with the operation service's container list, by a
 * container name that depends on the run environment. The business object keeps no records between
 * calls, only shared pointers to the store and the operation service. At the end, an adapter
 * narrows the same object to the lookup interface the hub reads.
 */
#include "internal/bll/driver_instance.h"

#include "internal/entity/convert.h"
#include "internal/entity/decode.h"
#include "internal/entity/object_id.h"
#include "service/cron/schedule.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace internal::bll {

namespace {

using entity::DriverInstanceSchema;
using service::database::QueryOption;

constexpr char kLogServices[] = "容器状态列表:%+v";
constexpr char kLogInstanceName[] = "driverInstanceSchemas:%+v name:%s";

// `message` lands in the format position of NewResponseWithField, so it has to be a fixed text
// without percent signs. Texts that come from elsewhere go through "%s", as in CheckAutoReload.
service::ResponseError FieldError(const char* field, int code, const char* message) {
  return service::NewResponseWithField(400, field, code, nlohmann::json::object(), message);
}

// The container of an instance as the operation service names it in `run_env`.
std::string ContainerName(const std::string& run_env, const std::string& project,
                          const DriverInstanceSchema& instance) {
  // Project p1 with instance i1 of type modbus gives "p1-i1-modbus" here and "i1-modbus" on
  // windows; any other environment, an empty one included, uses the plain instance name. The id,
  // driver type and name must therefore be loaded in `instance`, or the result matches no
  // container.
  if (run_env == "docker" || run_env == "k3s") {
    return project + "-" + instance.id + "-" + instance.driver_type;
  }
  if (run_env == "windows") return instance.id + "-" + instance.driver_type;
  return instance.name;
}

// What the run-state log shows of an instance: its identity, not its device
// settings (those may hold device credentials).
std::string Identity(const DriverInstanceSchema& instance) {
  return service::ToJSON({{"id", instance.id},
                          {"name", instance.name},
                          {"driverType", instance.driver_type},
                          {"groupId", instance.group_id}});
}

// An autoReload that every reload of the group would refuse (a member of the
// wrong type, an expression the scheduler cannot read) is refused when it is
// written, with the code and text that reload would answer.
service::Status CheckAutoReload(const DriverInstanceSchema& record) {
  const auto& auto_reload = record.auto_reload;
  // The setting is optional: an absent value, one that is not an object and an empty object all
  // pass without being decoded.
  if (!auto_reload || !auto_reload->is_object() || auto_reload->empty()) return service::Ok();
  auto settings = entity::Decode<entity::DriverInstanceAutoReload>(*auto_reload);
  if (!settings.ok()) {
    // The decoder's text is passed through "%s", so a percent sign in it cannot be read as a
    // format.
    return service::NewResponseWithField(400, "autoReload", kCodeAutoReload,
                                         nlohmann::json::object(), "%s", settings.error().Error());
  }
  // Settings without an expression leave nothing for the scheduler to parse, so they are accepted
  // as they are.
  if (settings->cron_expression.empty()) return service::Ok();
  auto schedule = service::cron::Parse(settings->cron_expression);
  if (!schedule.ok()) {
    return service::NewResponseWithField(400, "autoReload", kCodeAutoReload,
                                         nlohmann::json::object(), "%s", schedule.error().Error());
  }
  return service::Ok();
}

// What a client may not set: the creation time is the server's.
DriverInstanceSchema Writable(const DriverInstanceSchema& record) {
  // Works on a copy: the caller's record is const, and RowFor goes on to change the id of the copy
  // as well.
  DriverInstanceSchema form = record;
  form.create_time.clear();
  return form;
}

// Only the column names are set; `project_values` stays empty. Query therefore finds no "state" in
// these options and never calls the operation service for a group query.
QueryOption GroupOption(nlohmann::json filter, std::vector<std::string> columns) {
  QueryOption q;
  q.filter = std::move(filter);
  q.project = std::move(columns);
  return q;
}

}  // namespace

DriverInstanceBase::DriverInstanceBase(std::shared_ptr<store::DriverInstance> store,
                                       std::shared_ptr<Operation> operation)
    : store_(std::move(store)), operation_(std::move(operation)) {}

// Changes `record` in place: a generated id and group id stay in it even when a later check
// refuses the instance. The checks that need only the record run before those that ask the store,
// and the first refusal is the one reported.
service::Result<std::string> DriverInstanceBase::Create(const service::Context& ctx,
                                                        const std::string& project_id,
                                                        const std::string& user_id,
                                                        DriverInstanceSchema& record) {
  // Only an empty id is replaced. One made of blanks is kept and left for CheckID below to refuse.
  if (record.id.empty()) record.id = entity::NewObjectID();
  // An instance sent without a group starts a group of its own.
  if (record.group_id.empty()) record.group_id = entity::NewObjectID();
  if (record.driver_type.empty()) {
    return FieldError("driverType", kCodeInstanceDriverType, kMsgInstanceDriverType);
  }
  const std::string& mode = record.run_mode;
  // The match is exact and case-sensitive: "One" is refused, and so is an empty mode.
  if (mode != "one" && mode != "cluster" && mode != "node") {
    return FieldError("runMode", kCodeInstanceRunMode, kMsgInstanceRunMode);
  }
  const std::string& how = record.distributed;
  // The distribution matters only for "one" and "cluster". Mode "node" passes with an empty
  // `distributed`, while "cluster" with "All" is refused because of the capital letter.
  if ((mode == "one" || mode == "cluster") && how != "all" && how != "average" &&
      how != "customized") {
    return FieldError("distributed", kCodeInstanceDistributed, kMsgInstanceDistributed);
  }
  if (auto st = CheckAutoReload(record); !st.ok()) return st.error();
  if (auto st = store_->CheckID(ctx, project_id, record.id); !st.ok()) return st.error();
  if (auto st = store::CheckGroupIDForm(record.group_id); !st.ok()) return st.error();
  // Asks the store directly instead of the CheckName member, which lets an empty name pass. A new
  // instance must have a name, so an empty one has to be refused here.
  if (auto st = store_->CheckName(ctx, project_id, record.id, record.name); !st.ok()) {
    return st.error();
  }
  // Overwrites whatever creator the client sent with the calling user. Only the id is known here;
  // Get looks up the rest when the instance is read.
  record.user = entity::platform::UserSchema{user_id, "", nlohmann::json::object()};
  record.create_time.clear();
  auto row = entity::ToDriverInstance(record);
  if (!row.ok()) return std::move(row).error();
  // The store can still refuse the row: another creation may have taken the name since the check
  // above, and then the unique index decides.
  if (auto st = store_->Create(ctx, project_id, &*row); !st.ok()) return st.error();
  return record.id;
}

// An empty name means the change does not carry one, so there is nothing to compare. A name of
// blanks is not empty and does reach the store. The id goes along so that an instance may keep its
// own name.
service::Status DriverInstanceBase::CheckName(const service::Context& ctx,
                                              const std::string& project_id, const std::string& id,
                                              const DriverInstanceSchema& record) {
  if (record.name.empty()) return service::Ok();
  return store_->CheckName(ctx, project_id, id, record.name);
}

// The common path of Update and Replace, from the client's record to a row. It writes nothing, so
// a refusal at any step leaves the stored instance as it was.
service::Result<entity::DriverInstance> DriverInstanceBase::RowFor(
    const service::Context& ctx, const std::string& project_id, const std::string& id,
    const DriverInstanceSchema& record) {
  DriverInstanceSchema form = Writable(record);
  // The id of the call wins over one inside the record, so a change cannot be written under
  // another id.
  form.id = id;
  // A change may leave the group out; unlike Create, nothing is generated for it here.
  if (!form.group_id.empty()) {
    if (auto st = store::CheckGroupIDForm(form.group_id); !st.ok()) return std::move(st).error();
  }
  if (auto st = CheckAutoReload(form); !st.ok()) return std::move(st).error();
  if (auto st = CheckName(ctx, project_id, id, form); !st.ok()) return std::move(st).error();
  return entity::ToDriverInstance(form);
}

// A partial change: a name or device missing from the record stays as stored. `disable` is a plain
// flag with no missing state, so a record without it writes false.
service::Status DriverInstanceBase::Update(const service::Context& ctx,
                                           const std::string& project_id, const std::string& id,
                                           const DriverInstanceSchema& record) {
  auto row = RowFor(ctx, project_id, id, record);
  if (!row.ok()) return std::move(row).error();
  auto n = store_->Update(ctx, project_id, id, std::move(row).value());
  if (!n.ok()) return std::move(n).error();
  return service::Ok();
}

service::Status DriverInstanceBase::Replace(const service::Context& ctx,
                                            const std::string& project_id, const std::string& id,
                                            const DriverInstanceSchema& record) {
  // A replacement inserts the instance when it is missing: under an id the
  // routes and drivers can name.
  if (auto st = store::CheckIDForm(id); !st.ok()) return st;
  auto row = RowFor(ctx, project_id, id, record);
  if (!row.ok()) return std::move(row).error();
  auto n = store_->Replace(ctx, project_id, id, std::move(row).value());
  if (!n.ok()) return std::move(n).error();
  return service::Ok();
}

service::Result<DriverInstanceSchema> DriverInstanceBase::Instance(const service::Context& ctx,
                                                                   const std::string& project_id,
                                                                   const std::string& id) {
  auto record = store_->Get(ctx, project_id, id);
  if (!record.ok()) return std::move(record).error();
  // The store answers an empty record for a missing id.
  if (record->id.empty()) return service::ErrNotFound();
  return entity::ToDriverInstanceSchema(*record);
}

service::Result<DriverInstanceSchema> DriverInstanceBase::Get(const service::Context& ctx,
                                                              const std::string& project_id,
                                                              const std::string& id) {
  auto form = Instance(ctx, project_id, id);
  if (!form.ok()) return form;
  // An instance without a stored creator, such as one written by Replace without a user, skips the
  // lookup. When the lookup is made and fails, the whole Get fails.
  if (form->user && !form->user->id.empty()) {
    auto user = store_->GetUser(ctx, project_id, form->user->id);
    if (!user.ok()) return std::move(user).error();
    form->user = std::move(user).value();
  }
  return form;
}

service::Result<std::pair<int64_t, std::vector<DriverInstanceSchema>>> DriverInstanceBase::Query(
    const service::Context& ctx, const std::string& project_id, const QueryOption& option) {
  QueryOption q = option;
  nlohmann::json state;
  // "state" is filled in from the operation service, not read from the store, so it is taken out
  // of both the column list and the values before the store sees the option.
  if (auto it = std::find(q.project.begin(), q.project.end(), "state"); it != q.project.end()) {
    q.project.erase(it);
    // The value is copied before the erase below, which removes the element `v` points to.
    if (auto v = q.project_values.find("state"); v != q.project_values.end()) state = *v;
    q.project_values.erase("state");
  }
  auto found = store_->Query(ctx, project_id, std::move(q));
  if (!found.ok()) return std::move(found).error();
  // Comparing as a double accepts both 1 and 1.0. A 0, a boolean true or a string leaves the
  // states empty.
  if (state.is_number() && state.get<double>() == 1) {
    // The states are written into the found list itself. A failing operation service fails the
    // listing rather than returning it without states.
    if (auto st = FillStates(ctx, project_id, found->second); !st.ok()) return st.error();
  }
  return found;
}

// Asks for the container list once and then looks up each instance by name, so the number of
// remote calls does not grow with the listing.
service::Status DriverInstanceBase::FillStates(const service::Context& ctx,
                                               const std::string& project_id,
                                               std::vector<DriverInstanceSchema>& list) {
  auto info = operation_->Services(ctx);
  if (!info.ok()) return std::move(info).error();
  service::logger::Infof(kLogServices, service::ToJSON(*info));
  std::map<std::string, std::string> states;  // the last entry of a name wins
  for (const auto& s : info->services) states[s.name] = s.state;
  for (auto& instance : list) {
    // The name is built from the columns the listing loaded. Without "driverType" projected, a
    // docker name ends in a bare dash, as in "p1-i1-".
    const std::string name = ContainerName(info->run_env, project_id, instance);
    service::logger::Infof(kLogInstanceName, Identity(instance), name);
    auto it = states.find(name);
    // "none" says that no container has this name; an empty state says that states were not asked
    // for.
    instance.state = it == states.end() ? "none" : it->second;
  }
  return service::Ok();
}

service::Status DriverInstanceBase::Delete(const service::Context& ctx,
                                           const std::string& project_id, const std::string& id) {
  // Read before deleting, because the container name needs the driver type, which is gone once the
  // row is. It also tells a missing instance apart before anything is changed.
  auto record = store_->Get(ctx, project_id, id);
  if (!record.ok()) return std::move(record).error();
  if (record->id.empty()) return service::ErrNotFound();
  if (auto st = store_->Delete(ctx, project_id, id); !st.ok()) return st;
  return operation_->DeleteContainer(ctx,
                                     project_id + "-" + record->id + "-" + record->driver_type);
}

// Includes the instances in mode "node" and projects the run mode, so a caller can tell them
// apart.
service::Result<std::vector<DriverInstanceSchema>> DriverInstanceBase::QueryInstance(
    const service::Context& ctx, const std::string& project_id, const std::string& group_id) {
  auto found = store_->Query(
      ctx, project_id,
      GroupOption({{"groupId", group_id}}, {"id", "name", "device", "runMode", "driverType",
                                            "groupId", "distributed", "disable", "autoReload"}));
  if (!found.ok()) return std::move(found).error();
  // An empty group is answered as an error, so a caller that gets a list can rely on at least one
  // element.
  if (found->second.empty()) return service::New400Response(kCodeGroupEmpty, kMsgGroupEmpty);
  return std::move(found->second);
}

service::Result<std::vector<DriverInstanceSchema>> DriverInstanceBase::QueryOneOrClusterInstance(
    const service::Context& ctx, const std::string& project_id, const std::string& group_id) {
  // The filter drops mode "node" only; disabled instances stay in the list with their flag set.
  auto found = Query(ctx, project_id,
                     GroupOption({{"groupId", group_id}, {"runMode", {{"$ne", "node"}}}},
                                 {"id", "name", "device", "driverType", "groupId", "distributed",
                                  "disable", "autoReload"}));
  if (!found.ok()) return std::move(found).error();
  if (found->second.empty()) return service::New400Response(kCodeGroupEmpty, kMsgGroupEmpty);
  return std::move(found->second);
}

service::Result<std::vector<std::string>> DriverInstanceBase::QueryDisabledInstance(
    const std::string& project_id, const std::string& group_id) {
  // Takes no context from its caller and runs under the background one, so a caller's cancellation
  // does not reach this query.
  auto found = Query(service::Context::Background(), project_id,
                     GroupOption({{"groupId", group_id}, {"disable", true}},
                                 {"id", "name", "device", "groupId", "distributed", "autoReload"}));
  if (!found.ok()) return std::move(found).error();
  std::vector<std::string> ids;
  // No disabled instance is a normal outcome here: the list is empty and the call succeeds, unlike
  // the two queries above.
  for (const auto& instance : found->second) ids.push_back(instance.id);
  return ids;
}

namespace {

// Adapts DriverInstanceBase to the hub's interface, cutting each record down to id, group and
// disable flag. It shares ownership of the base, which stays alive as long as the lookup does.
class StoredInstances : public InstanceLookup {
 public:
  explicit StoredInstances(std::shared_ptr<DriverInstanceBase> base) : base_(std::move(base)) {}

  service::Result<InstanceRef> GetInstance(const service::Context& ctx,
                                           const std::string& project_id,
                                           const std::string& id) override {
    // The hub needs the group, not the creator: no user lookup here.
    auto found = base_->Instance(ctx, project_id, id);
    if (!found.ok()) return std::move(found).error();
    return InstanceRef{found->id, found->group_id, found->disable};
  }

  service::Result<std::vector<InstanceRef>> GroupInstances(const service::Context& ctx,
                                                           const std::string& project_id,
                                                           const std::string& group_id) override {
    auto found = base_->QueryOneOrClusterInstance(ctx, project_id, group_id);
    if (!found.ok()) return std::move(found).error();
    std::vector<InstanceRef> out;
    // An empty group never gets this far: QueryOneOrClusterInstance has already answered it with
    // an error, which is passed on above.
    for (const auto& i : *found) out.push_back({i.id, i.group_id, i.disable});
    return out;
  }

 private:
  std::shared_ptr<DriverInstanceBase> base_;
};

}  // namespace

// The adapter class is local to this file, so this function is the way for other code to obtain
// one.
std::shared_ptr<InstanceLookup> StoredInstanceLookup(std::shared_ptr<DriverInstanceBase> base) {
  return std::make_shared<StoredInstances>(std::move(base));
}

}  // namespace internal::bll
