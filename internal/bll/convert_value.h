#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace internal::bll {

// 400 / 130010020 "原始值为空": a parameter without a value. The one value
// command callers fail on; recognised with IsErrValNil.
const service::ResponseError& ErrValNil();
bool IsErrValNil(const service::ResponseError& err);

// Converts a command parameter from the value a user entered to the value
// the device expects, in exact decimal arithmetic: clamped to the
// engineering range (`tagValue` minValue/maxValue), mapped linearly onto the
// raw range (minRaw/maxRaw) when all four bounds are there, rounded to
// `fixed` places (half away from zero) and multiplied by `mod`. `desc` is
// the parameter's description, `value` what was entered.
service::Result<double> convertValue(const nlohmann::json& desc, const nlohmann::json& value);

// Reads the bound `key` of `tag_value` into `bounds` when it is a number or a
// text that reads as a finite double; otherwise leaves it absent.
void convertKeyValue(const nlohmann::json& tag_value, const std::string& key,
                     std::map<std::string, double>* bounds);

}  // namespace internal::bll
