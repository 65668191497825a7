#pragma once

// Dynamic time ranges in filters: the Chinese relative phrases ("今天",
// "前3天", "当前季度", ...) and the "now" expressions ("now d", "now - 3d",
// "now/d + 1w") that a client may give for a time field instead of a time,
// and the rewrite of such entries into [start, end) comparisons before the
// filter is turned into SQL. Calendar arithmetic is done in local time.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/database/time_text.h"
#include "service/errors/result.h"

namespace service::database {

// Fields whose entries are rewritten as dynamic time ranges.
bool IsDynamicTimeField(std::string_view field);
// [start, end) of a Chinese range expression ("今天", "前3天", "当前季度", ...)
// at `now`. Nothing when the text is not one (a non-integer count is logged).
std::optional<std::pair<TimePoint, TimePoint>> ChineseRange(std::string_view text, TimePoint now);
// Bounds of a "now" expression ("now d", "now - 3d", "now/d + 1w") as
// 19-character texts; nothing when the text is not one.
std::optional<std::pair<std::string, std::string>> NowRange(std::string_view text, TimePoint now);
// Rewrites the dynamic time entries of a filter in place: those of the
// top-level fields and of the groups of a top-level "$and"/"$or" list. A
// text of such an entry laid out as a time that names none
// ("2024-13-45 99:99:99") is refused with BadQuery; the filter is then
// partly rewritten.
Status RewriteDynamicTimes(nlohmann::json& filter, TimePoint now);

}  // namespace service::database
