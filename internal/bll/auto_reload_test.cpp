// What a scheduled reload counts as a change.

#include "internal/bll/auto_reload.h"

#include <gtest/gtest.h>

#include "internal/entity/decode.h"

namespace internal::bll {
namespace {

// Parses one device from JSON text for the comparison tests. A text that does not decode marks the
// test failed but still yields an empty schema, so the comparison after it runs on that empty
// value; read the decode failure first, as the message carries the JSON.
entity::DeviceSchema Device(const char* json) {
  auto d = entity::DecodeText<entity::DeviceSchema>(json);
  EXPECT_TRUE(d.ok()) << json;
  // The fallback keeps the dereference away from a failed result. EXPECT does not leave the
  // function, and ASSERT could not be used in one that returns a value.
  return d.ok() ? *d : entity::DeviceSchema{};
}

// Compares one base device with variants of it. The cases expecting true each change a single
// setting, tag or command, so a failure points at one rule.
TEST(AutoReloadCompare, Devices) {
  // Two tags and one command, so that order, count, id and member changes can each be tried alone.
  // The nested "opts" is there to show that settings are compared below their first level.
  const char* base = R"({"driver": "modbus", "groupId": "g1",
    "settings": {"port": 502, "opts": {"a": [1, 2]}},
    "tags": [{"id": "speed", "unit": "rpm"}, {"id": "temp"}],
    "commands": [{"name": "start", "form": []}],
    "events": [{"id": "overheat", "level": 1}]})";
  struct Case {
    const char* name;
    const char* after;
    bool differ;
  };
  // From the third case on the JSON leaves out driver, groupId and events, so those cases also
  // rely on these fields being ignored. Order counts differently by place: swapping the tags is no
  // change, as they are matched by id, while [1, 2] against [2, 1] inside a setting is one. An
  // extra setting whose value is null still counts, so a key's presence matters and not just its
  // value. Renaming "temp" to "temp2" keeps the tag count at two, so only matching by id can
  // notice it.
  const std::vector<Case> cases = {
      {"same", base, false},
      {"driver, group and events are not compared",
       R"({"driver": "x", "groupId": "y", "settings": {"port": 502, "opts": {"a": [1, 2]}},
          "tags": [{"id": "speed", "unit": "rpm"}, {"id": "temp"}],
          "commands": [{"name": "start", "form": []}], "events": []})",
       false},
      {"tags in another order",
       R"({"settings": {"port": 502, "opts": {"a": [1, 2]}},
          "tags": [{"id": "temp"}, {"id": "speed", "unit": "rpm"}],
          "commands": [{"name": "start", "form": []}]})",
       false},
      {"whole number written as a double",
       R"({"settings": {"port": 502.0, "opts": {"a": [1, 2]}},
          "tags": [{"id": "speed", "unit": "rpm"}, {"id": "temp"}],
          "commands": [{"name": "start", "form": []}]})",
       false},
      {"setting value", R"({"settings": {"port": 503, "opts": {"a": [1, 2]}},
          "tags": [{"id": "speed", "unit": "rpm"}, {"id": "temp"}],
          "commands": [{"name": "start", "form": []}]})",
       true},
      {"nested setting", R"({"settings": {"port": 502, "opts": {"a": [2, 1]}},
          "tags": [{"id": "speed", "unit": "rpm"}, {"id": "temp"}],
          "commands": [{"name": "start", "form": []}]})",
       true},
      {"extra setting", R"({"settings": {"port": 502, "opts": {"a": [1, 2]}, "x": null},
          "tags": [{"id": "speed", "unit": "rpm"}, {"id": "temp"}],
          "commands": [{"name": "start", "form": []}]})",
       true},
      {"tag member", R"({"settings": {"port": 502, "opts": {"a": [1, 2]}},
          "tags": [{"id": "speed", "unit": "Hz"}, {"id": "temp"}],
          "commands": [{"name": "start", "form": []}]})",
       true},
      {"tag renamed", R"({"settings": {"port": 502, "opts": {"a": [1, 2]}},
          "tags": [{"id": "speed", "unit": "rpm"}, {"id": "temp2"}],
          "commands": [{"name": "start", "form": []}]})",
       true},
      {"tag count", R"({"settings": {"port": 502, "opts": {"a": [1, 2]}},
          "tags": [{"id": "speed", "unit": "rpm"}],
          "commands": [{"name": "start", "form": []}]})",
       true},
      {"command member", R"({"settings": {"port": 502, "opts": {"a": [1, 2]}},
          "tags": [{"id": "speed", "unit": "rpm"}, {"id": "temp"}],
          "commands": [{"name": "start", "form": [1]}]})",
       true},
  };
  const auto before = Device(base);
  for (const auto& c : cases) {
    // The case name is printed on failure, since all cases share this one assertion.
    EXPECT_EQ(DevicesDiffer(before, Device(c.after)), c.differ) << c.name;
  }
}

TEST(AutoReloadCompare, ElementsWithoutKeysAndRepeatedKeys) {
  // Elements without a text id are left out of the comparison; a later
  // element replaces an earlier one with the same id.
  auto before = Device(R"({"tags": [{"unit": "a"}, {"id": 7}, {"id": "x", "v": 1}]})");
  // Both lists hold three tags, so their length cannot decide the result. The unit "a" against "b"
  // and the numeric ids 7 against 8 are passed over, which leaves "x" with v 1 on both sides.
  EXPECT_FALSE(DevicesDiffer(before, Device(R"({"tags": [{"unit": "b"}, {"id": 8},
                                                          {"id": "x", "v": 1}]})")));
  // Keyed by id, this list comes down to a single "x" with v 2.
  auto repeated = Device(R"({"tags": [{"id": "x", "v": 1}, {"id": "x", "v": 2}]})");
  // Here v 3 is replaced by v 2, so both sides end with the same "x" although their first elements
  // differ.
  EXPECT_FALSE(DevicesDiffer(repeated, Device(R"({"tags": [{"id": "x", "v": 3},
                                                             {"id": "x", "v": 2}]})")));
  // The same two elements in reverse order end with v 1 against v 2. Order therefore matters among
  // tags that share an id, though not among tags with different ids.
  EXPECT_TRUE(DevicesDiffer(repeated, Device(R"({"tags": [{"id": "x", "v": 2},
                                                            {"id": "x", "v": 1}]})")));
}

// Runs the same kind of table of cases on whole table lists: matching by id for tables and
// devices, then the template, the device count, names and settings.
TEST(AutoReloadCompare, Tables) {
  // Decodes the array element by element. One that fails is reported and left out, so the list
  // comes back shorter and a later count comparison may fail as a consequence.
  auto tables = [](const char* json) {
    nlohmann::json list = nlohmann::json::parse(json);
    std::vector<entity::TableSchema> out;
    for (const auto& t : list) {
      auto d = entity::Decode<entity::TableSchema>(t);
      EXPECT_TRUE(d.ok()) << t.dump();
      if (d.ok()) out.push_back(*d);
    }
    return out;
  };
  // Table t2 has a null template here, while the cases below leave its "device" out. The cases
  // expecting false hold only if null and absent compare as equal; the same goes for d2, which has
  // no device object at all.
  const char* base = R"([
    {"id": "t1", "device": {"settings": {"p": 1}},
     "devices": [{"id": "d1", "name": "a", "device": {"settings": {"s": 1}}},
                 {"id": "d2", "name": "b"}]},
    {"id": "t2", "device": null, "devices": []}])";
  struct Case {
    const char* name;
    const char* after;
    bool differ;
  };
  // "table replaced" keeps two tables but swaps t2 for t3, so equal lengths are not enough: an id
  // missing from the other list is a change. "device name" turns "a" into "A", which makes the
  // comparison case-sensitive. The "off" and "disable" flags are set on different devices, so one
  // case covers both.
  const std::vector<Case> cases = {
      {"same", base, false},
      {"tables and devices in another order",
       R"([{"id": "t2", "devices": []},
           {"id": "t1", "device": {"settings": {"p": 1}},
            "devices": [{"id": "d2", "name": "b"},
                        {"id": "d1", "name": "a", "device": {"settings": {"s": 1}}}]}])",
       false},
      {"disable and off are not compared",
       R"([{"id": "t1", "device": {"settings": {"p": 1}},
            "devices": [{"id": "d1", "name": "a", "device": {"settings": {"s": 1}}, "off": true},
                        {"id": "d2", "name": "b", "disable": true}]},
           {"id": "t2", "devices": []}])",
       false},
      {"table count", R"([{"id": "t2", "devices": []}])", true},
      {"table replaced",
       R"([{"id": "t1", "device": {"settings": {"p": 1}},
            "devices": [{"id": "d1", "name": "a", "device": {"settings": {"s": 1}}},
                        {"id": "d2", "name": "b"}]},
           {"id": "t3", "devices": []}])",
       true},
      {"template setting",
       R"([{"id": "t1", "device": {"settings": {"p": 2}},
            "devices": [{"id": "d1", "name": "a", "device": {"settings": {"s": 1}}},
                        {"id": "d2", "name": "b"}]},
           {"id": "t2", "devices": []}])",
       true},
      {"device count",
       R"([{"id": "t1", "device": {"settings": {"p": 1}},
            "devices": [{"id": "d1", "name": "a", "device": {"settings": {"s": 1}}}]},
           {"id": "t2", "devices": []}])",
       true},
      {"device name",
       R"([{"id": "t1", "device": {"settings": {"p": 1}},
            "devices": [{"id": "d1", "name": "A", "device": {"settings": {"s": 1}}},
                        {"id": "d2", "name": "b"}]},
           {"id": "t2", "devices": []}])",
       true},
      {"device setting",
       R"([{"id": "t1", "device": {"settings": {"p": 1}},
            "devices": [{"id": "d1", "name": "a", "device": {"settings": {"s": 2}}},
                        {"id": "d2", "name": "b"}]},
           {"id": "t2", "devices": []}])",
       true},
  };
  const auto before = tables(base);
  for (const auto& c : cases) EXPECT_EQ(TablesDiffer(before, tables(c.after)), c.differ) << c.name;
}

}  // namespace
}  // namespace internal::bll
