#pragma once

// Commands, tag writes and batch commands: codes, texts and the lookups of
// the definitions a driver receives.

#include <string>

#include <nlohmann/json.hpp>

#include "internal/entity/requests.h"
#include "service/errors/result.h"

namespace internal::bll {

inline constexpr int kCodeBatchNoTable = 130010015;
inline constexpr int kCodeBatchQuery = 130010016;
inline constexpr int kCodeBatchNoRecords = 130010017;
inline constexpr int kCodeBatchType = 130010018;
inline constexpr int kCodeInstructStore = 130010032;
inline constexpr int kCodeRelationStore = 130010033;
inline constexpr int kCodeTableSchema = 130010034;
inline constexpr int kCodeScript = 130010035;
inline constexpr int kCodeCommandEncoding = 130010036;
inline constexpr int kCodeNotRouted = 130010037;
inline constexpr int kCodeRecordRead = 130010039;
inline constexpr int kCodeNoRecord = 130010040;
inline constexpr int kCodeNoCommand = 130010041;
inline constexpr int kCodeTagEncoding = 130010042;
inline constexpr int kCodeNoTag = 130010043;
inline constexpr int kCodeOperationLog = 130010044;

inline constexpr char kMsgBatchNoTable[] = "指令配置中工作表id为空";
inline constexpr char kMsgBatchNoRecords[] = "绑定的资产或者筛选出的资产为空";
inline constexpr char kMsgBatchType[] = "指令配置中类型未找到";
inline constexpr char kMsgNotRouted[] = "未找到运行设备采集的驱动服务";
inline constexpr char kMsgNoRecord[] = "未查询到 %s 设备 %s 记录";
inline constexpr char kMsgNoCommand[] = "未找到指令";
inline constexpr char kMsgNoTag[] = "未找到数据点";
inline constexpr char kMsgTagRecordRead[] = "查询表[%s]数据[%s]错误, %s";
// The progress of a device whose attempt succeeded.
inline constexpr char kMsgBatchDone[] = "指令执行成功！";
inline constexpr char kBatchAllMember[] = "batchRun";
inline constexpr char kOperationType[] = "发送指令";
inline constexpr char kStepSucceeded[] = "成功";
inline constexpr char kStepCommandDone[] = "指令执行成功";
inline constexpr char kLogDefinition[] = "处理后查询到的指令信息为: %+v";
inline constexpr char kLogSaveOperation[] = "保存指令执行日志错误, %s";

// The command definition `cmd.name` names, first in the table's commands,
// then in the record's (null `record` for a batch, which has none), with its
// "params" prepared: each parameter converted when the definition's first
// form element describes a number (a null parameter fails the command with
// 130010020; other conversion failures keep the value), else the request's
// parameters when it has any. No definition: 130010041.
service::Result<nlohmann::json> command(const entity::DeviceSchema& table,
                                        const entity::DeviceSchema* record,
                                        const entity::Command& cmd);

// The tag definition of `tag_id`, first in the table's tags, then in the
// record's, with "params" = `value`. No tag: 130010043.
service::Result<nlohmann::json> tag(const entity::DeviceSchema& table,
                                    const entity::DeviceSchema& record, const std::string& tag_id,
                                    const nlohmann::json& value);

// Longest parameter text an operation log carries: the platform refuses
// large messages, and the audit trail must not be lost for them.
inline constexpr size_t kMaxOperationParams = size_t{256} << 10;

// Replaces the "data.params" of an operation log whose JSON text passes
// kMaxOperationParams by a note of its size.
void BoundOperationParams(nlohmann::json& operation);

}  // namespace internal::bll
