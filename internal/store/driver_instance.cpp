/*
 * Checks, stores and lists driver instances, joining rows of the database with users fetched from
 * the platform. The form checks work on the text alone; CheckID and CheckName run them before they
 * count rows, so malformed input costs no query. The write methods do not call these checks, so a
 * caller that needs them runs them first. A listing passes through three stages: the projection is
 * split into table columns and user fields, the rows are read and converted, and the creators are
 * then fetched in one request and merged in by id.
 */
#include "internal/store/driver_instance.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/entity/convert.h"
#include "internal/entity/decode.h"
#include "internal/entity/object_id.h"

namespace internal::store {

namespace {

using service::database::QueryOption;

// An empty string counts as blank, since all_of holds for an empty range. The unsigned char
// parameter matters: isspace is undefined for negative values, which the bytes of UTF-8 text can
// be where char is signed.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Turns a lower-level failure into a 400 response with this store's code and field while keeping
// the root cause attached. The cause's text is passed as an argument to "%s", so a percent sign
// inside it is not read as a format directive.
service::ResponseError Wrap(const service::ResponseError& cause, const std::string& field,
                            int code) {
  return service::WrapResponseWithField(service::CauseOf(cause), 400, field, code,
                                        nlohmann::json::object(), "%s", cause.Error());
}

// Keeps the order of first appearance and drops repeats, so a column that is both requested and
// forced is selected once.
void AddKey(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// The size is counted in bytes, which equals characters for the ASCII ids accepted in the default
// C locale. "." and ".." need their own test because they consist of permitted characters; "a..b"
// passes.
bool Addressable(const std::string& id) {
  if (id.empty() || id.size() > kMaxInstanceID || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
  });
}

// The limit fills the %d of the message, and the cast is needed because a size_t does not match %d
// in a variadic call.
service::ResponseError FormError(const char* field, int code, const char* format, size_t limit) {
  return service::NewResponseWithField(400, field, code, nlohmann::json::object(), format,
                                       static_cast<int>(limit));
}

}  // namespace

service::Status CheckIDForm(const std::string& id) {
  if (Addressable(id)) return service::Ok();
  return FormError("id", kCodeInstanceIDForm, kMsgInstanceIDForm, kMaxInstanceID);
}

service::Status CheckGroupIDForm(const std::string& group_id) {
  if (Addressable(group_id)) return service::Ok();
  return FormError("groupId", kCodeInstanceGroupForm, kMsgInstanceGroupForm, kMaxInstanceID);
}

service::Status CheckNameForm(const std::string& name) {
  // Texts from JSON are valid UTF-8: characters are the bytes that do not
  // continue one. C1 controls (U+0080 to U+009F) are 0xC2 0x80 to 0xC2 0x9F.
  size_t chars = 0;
  bool control = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Continuation bytes look like 10xxxxxx and are skipped: "驱动" is six bytes but adds 2 to the
    // count.
    if ((c & 0xC0) != 0x80) ++chars;
    if (c < 0x20 || c == 0x7F) control = true;
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) control = true;
    }
  }
  if (chars <= kMaxInstanceName && !control) return service::Ok();
  return FormError("name", kCodeInstanceNameForm, kMsgInstanceNameForm, kMaxInstanceName);
}

DriverInstance::DriverInstance(std::shared_ptr<service::database::Client> db,
                               std::shared_ptr<apiclient::Client> platform)
    : table_(std::move(db)), platform_(std::move(platform)) {}

service::Status DriverInstance::CheckID(const service::Context& ctx, const std::string& project,
                                        const std::string& id) const {
  // Tested before the form because an empty id would fail that check too, and the client would
  // then get the form code instead of the one for a blank id.
  if (Blank(id)) {
    return service::NewResponseWithField(400, "id", kCodeInstanceIDBlank, nlohmann::json::object(),
                                         kMsgInstanceIDBlank);
  }
  if (auto st = CheckIDForm(id); !st.ok()) return st;
  QueryOption q;
  q.filter = {{"id", id}};
  auto n = table_.Count(ctx, project, q);
  // A failed count is reported under its own code, so a database error is not mistaken for a taken
  // id.
  if (!n.ok()) return Wrap(n.error(), "id", kCodeInstanceIDCount);
  if (*n > 0) {
    return service::NewResponseWithField(400, "id", kCodeInstanceIDTaken, nlohmann::json::object(),
                                         kMsgInstanceIDTaken);
  }
  return service::Ok();
}

service::Status DriverInstance::CheckName(const service::Context& ctx, const std::string& project,
                                          const std::string& id, const std::string& name) const {
  if (Blank(name)) {
    return service::NewResponseWithField(400, "name", kCodeInstanceNameBlank,
                                         nlohmann::json::object(), kMsgInstanceNameBlank);
  }
  if (auto st = CheckNameForm(name); !st.ok()) return st;
  QueryOption q;
  // The instance's own row is excluded, so saving it again under an unchanged name is not a
  // conflict.
  q.filter = {{"id", {{"$not", id}}}, {"name", name}};
  auto n = table_.Count(ctx, project, q);
  if (!n.ok()) return Wrap(n.error(), "name", kCodeInstanceNameCount);
  if (*n > 0) {
    return service::NewResponseWithField(400, "name", kCodeInstanceNameTaken,
                                         nlohmann::json::object(), kMsgInstanceNameTaken);
  }
  return service::Ok();
}

service::Status DriverInstance::Create(const service::Context& ctx, const std::string& project,
                                       entity::DriverInstance* record) const {
  if (record == nullptr) return service::New400Response(kCodeInstanceEmpty, kMsgInstanceEmpty);
  // The generated id is written into the caller's record, where it can be read after the call.
  if (record->id.empty()) record->id = entity::NewObjectID();
  auto written = table_.Insert(ctx, project, *record);
  if (!written.ok()) return std::move(written).error();
  return service::Ok();
}

service::Result<int64_t> DriverInstance::Update(const service::Context& ctx,
                                                const std::string& project, const std::string& id,
                                                entity::DriverInstance record) const {
  record.id = id;
  return table_.UpdateByID(ctx, project, id, record);
}

service::Result<int64_t> DriverInstance::Replace(const service::Context& ctx,
                                                 const std::string& project, const std::string& id,
                                                 entity::DriverInstance record) const {
  record.id = id;
  return table_.ReplaceByID(ctx, project, id, record);
}

service::Status DriverInstance::Delete(const service::Context& ctx, const std::string& project,
                                       const std::string& id) const {
  return table_.DeleteByID(ctx, project, id);
}

service::Result<entity::DriverInstance> DriverInstance::Get(const service::Context& ctx,
                                                            const std::string& project,
                                                            const std::string& id) const {
  auto found = table_.FindByID(ctx, project, id);
  if (!found.ok()) {
    // A project whose table does not exist yet has no instances.
    if (found.error().Code == service::database::kNotFoundCode) return entity::DriverInstance{};
    return std::move(found).error();
  }
  // The lookup has two layers: the result says whether the query worked, the optional inside
  // whether a row was found. A missing row is not an error here, so callers have to look at the
  // returned id to tell the cases apart.
  if (!found->has_value()) return entity::DriverInstance{};
  return std::move(**found);
}

service::Result<std::pair<int64_t, std::vector<entity::DriverInstanceSchema>>>
DriverInstance::Query(const service::Context& ctx, const std::string& project,
                      QueryOption option) const {
  // The creator's fields travel to the user service, not to SQL.
  nlohmann::json user_project = nlohmann::json::object();
  std::vector<std::string> columns;
  bool wants_user = false;
  for (const auto& key : option.project) {
    // rfind with position 0 is a prefix test. "user" and "user.phone" match, but "userId" does not
    // and stays a table column.
    if (key == "user" || key.rfind("user.", 0) == 0) {
      wants_user = true;
      // The id is requested regardless of the named fields, because the merge below looks users up
      // by it.
      user_project["id"] = 1;
      user_project["name"] = 1;
      if (key != "user") {
        auto v = option.project_values.find(key);
        // substr(5) removes "user.", so "user.phone" asks the platform for "phone". A value the
        // caller gave for the key is passed along; otherwise it is 1, which means included, as for
        // id and name.
        user_project[key.substr(5)] = v != option.project_values.end() ? *v : nlohmann::json(1);
      }
      continue;
    }
    AddKey(columns, key);
  }
  // Selected even when the caller did not ask for it, since the user request below depends on the
  // creator's id.
  if (wants_user) AddKey(columns, "userId");
  AddKey(columns, "id");
  AddKey(columns, "name");
  option.project = std::move(columns);

  auto page = table_.Find(ctx, project, option);
  if (!page.ok()) {
    // A query the language refuses (an impossible time, too many values) is
    // the client's fault, not the listing's: its code stays.
    if (page.error().Code == service::database::kBadQueryCode) return std::move(page).error();
    return Wrap(page.error(), "", kCodeInstanceList);
  }
  std::vector<entity::DriverInstanceSchema> forms;
  forms.reserve(page->second.size());
  for (const auto& record : page->second) {
    auto form = entity::ToDriverInstanceSchema(record);
    // One row that cannot be converted fails the whole listing; no partial page is returned.
    if (!form.ok()) return std::move(form).error();
    forms.push_back(std::move(form).value());
  }
  // Without a "user" key the platform is not contacted, so a plain listing does not depend on the
  // user service.
  if (!wants_user) return std::make_pair(page->first, std::move(forms));

  nlohmann::json ids = nlohmann::json::array();
  for (const auto& form : forms) {
    // Instances without a creator add nothing. Ids are not deduplicated: two instances of user
    // "u1" put "u1" in the array twice, which the map below absorbs.
    if (form.user && !form.user->id.empty()) ids.push_back(form.user->id);
  }
  if (!ids.empty()) {
    nlohmann::json users;
    auto n = platform_->QueryUser(ctx, project,
                                  {{"filter", {{"id", ids}}}, {"project", user_project}}, &users);
    if (!n.ok()) return Wrap(n.error(), "", kCodeInstanceUsers);
    std::map<std::string, entity::platform::UserSchema> by_id;
    // An answer that is not an array leaves the map empty, and each form then loses its creator
    // instead of the listing failing.
    if (users.is_array()) {
      for (const auto& u : users) {
        auto user = entity::Decode<entity::platform::UserSchema>(u);
        if (!user.ok()) return Wrap(user.error(), "", kCodeInstanceUsers);
        by_id[user->id] = std::move(user).value();
      }
    }
    for (auto& form : forms) {
      if (!form.user) continue;
      auto it = by_id.find(form.user->id);
      if (it == by_id.end()) {
        // A creator the platform did not return is removed, so the client does not receive a user
        // holding nothing but an id.
        form.user.reset();
      } else {
        // Copied rather than moved, because several instances can share one creator and later
        // forms still need the map entry.
        form.user = it->second;
      }
    }
  }
  return std::make_pair(page->first, std::move(forms));
}

// Fetches and decodes a single user. A failed request and an undecodable answer share the code
// that listings use for user failures, so clients see one kind of error for both.
service::Result<entity::platform::UserSchema> DriverInstance::GetUser(
    const service::Context& ctx, const std::string& project, const std::string& user_id) const {
  nlohmann::json user;
  auto got = platform_->GetUser(ctx, project, user_id, &user);
  if (!got.ok()) return Wrap(got.error(), "", kCodeInstanceUsers);
  auto decoded = entity::Decode<entity::platform::UserSchema>(user);
  if (!decoded.ok()) return Wrap(decoded.error(), "", kCodeInstanceUsers);
  return decoded;
}

}  // namespace internal::store
