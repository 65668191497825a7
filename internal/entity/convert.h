#pragma once

// Conversions between stored records and their API forms. Every failure is
// a ResponseError with status 400 and the code and field of the conversion;
// a conversion stops at its first error.

#include "internal/entity/records.h"
#include "internal/entity/schemas.h"
#include "service/errors/result.h"

namespace internal::entity {

// Codes of the conversions.
inline constexpr int kCodeEventTimeOrData = 130020010;    // event time / stored data
inline constexpr int kCodeEventTableData = 130020011;     // event tableData without text id
inline constexpr int kCodeEventDataType = 130020012;      // unknown stored dataType
inline constexpr int kCodeEventEmpty = 130020008;         // no event record
inline constexpr int kCodeInstanceEncoding = 130030018;   // instance documents and time
inline constexpr int kCodeInstructEncoding = 130040010;   // instruction documents and time
inline constexpr int kCodeInstructTableData = 130040011;  // tableData element without text id
inline constexpr int kCodeInstructEmpty = 130040012;      // no instruction record

inline constexpr const char* kMsgInstructTableData = "字段不存在或非字符串格式";
inline constexpr const char* kMsgEventTableData = "参数中id不存在或非字符串格式";
inline constexpr const char* kMsgEmptyRecord = "数据为空";

service::Result<DriverInstance> ToDriverInstance(const DriverInstanceSchema& form);
service::Result<DriverInstanceSchema> ToDriverInstanceSchema(const DriverInstance& record);

service::Result<DriverInstruct> ToDriverInstruct(const DriverInstructSchema& form);
// A null record fails with code 130040012.
service::Result<DriverInstructSchema> ToDriverInstructSchema(const DriverInstruct* record);

// A time that cannot be read leaves the record's time unset.
DriverInstructLog ToDriverInstructLog(const DriverInstructLogSchema& form);
// A null record gives an empty form.
DriverInstructLogSchema ToDriverInstructLogSchema(const DriverInstructLog* record);

service::Result<DriverEvent> ToDriverEvent(const DriverEventSchema& form);
// A null record fails with code 130020008.
service::Result<DriverEventSchema> ToDriverEventSchema(const DriverEvent* record);

// JSON text of a document as stored in a JSON text column. Fails (status 400,
// no code) on numbers that JSON cannot represent (NaN, infinities).
service::Result<std::string> EncodeDocument(const nlohmann::json& value);

}  // namespace internal::entity
