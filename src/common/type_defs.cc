/*
 * Holds the tables that tie source types, strategies and agent statuses to their names, and copies
 * a queued task into the record handed to a worker. The tables are constant after start-up, so
 * threads can read them without a lock.
 */
#include "common/type_defs.h"

#include "utils/strings.h"

namespace tarn::common {

// Keys must be upper case, since CloudTypeOf raises the name before searching. A new provider also
// needs a row in DataSourceTypeMap, which is keyed by these values.
const std::map<std::string, int32_t, std::less<>> CloudType = {
    {"COS", kSrcTypeCOS}, {"OSS", kSrcTypeOSS}, {"OBS", kSrcTypeOBS},   {"KODO", kSrcTypeKodo},
    {"FDS", kSrcTypeFDS}, {"S3", kSrcTypeS3},   {"KS3", kSrcTypeKS3},   {"LUM", kSrcTypeLUM},
    {"HTTP", kSrcTypeHTTP}, {"TOS", kSrcTypeTOS},
};

int32_t CloudTypeOf(std::string_view providerName) {
  // "cos" and "COS" both find kSrcTypeCOS. An unknown name gives 0, which callers must treat as no
  // type.
  auto it = CloudType.find(ToUpper(providerName));
  return it == CloudType.end() ? 0 : it->second;
}

const std::map<int32_t, std::string> DataSourceTypeMap = {
    {kSrcTypeCOS, "MIGRATE_FROM_COS_TO_LUM"},   {kSrcTypeOSS, "MIGRATE_FROM_OSS_TO_LUM"},
    {kSrcTypeOBS, "MIGRATE_FROM_OBS_TO_LUM"},   {kSrcTypeKodo, "MIGRATE_FROM_KODO_TO_LUM"},
    {kSrcTypeFDS, "MIGRATE_FROM_FDS_TO_LUM"},   {kSrcTypeS3, "MIGRATE_FROM_S3_TO_LUM"},
    {kSrcTypeKS3, "MIGRATE_FROM_KS3_TO_LUM"},   {kSrcTypeLUM, "MIGRATE_FROM_LUM_TO_LUM"},
    {kSrcTypeHTTP, "MIGRATE_FROM_HTTP_TO_LUM"}, {kSrcTypeTOS, "MIGRATE_FROM_TOS_TO_LUM"},
};

const std::map<int32_t, std::string> StrategyTypeMap = {
    {kStrategyForceOverwrite, "FORCE_OVERWRITE"},
    {kStrategyKeepDestination, "KEEP_DESTINATION"},
    {kStrategyKeepNewer, "KEEP_NEWER"},
};

const std::map<int64_t, std::string> AgentStatusMap = {
    {AGENT_STATUS_OK, "AGENT_STATUS_OK"},
    {AGENT_USER_NO_TASKS, "AGENT_USER_NO_TASKS"},
    {AGENT_TASK_NOT_EXISTS, "AGENT_TASK_NOT_EXISTS"},
    {AGENT_TOKEN_EXPIRE, "AGENT_TOKEN_EXPIRE"},
};

// Copies field by field, so a new field stays at its default until it is added here. For a pooled
// task the pool's lock must be held, as GetTaskInfos does. The RPC answer is encoded from the
// TransferTask by TaskListWriter instead, so a field workers need has to be handled there too.
TaskInfo toTranstask(const TransferTask& t) {
  TaskInfo i;
  i.Type = t.Type;
  i.SrcType = t.SrcType;
  i.SrcAkEncrypt = t.SrcAkEncrypt;
  i.SrcSkEncrypt = t.SrcSkEncrypt;
  i.SrcEndpoint = t.SrcEndpoint;
  i.SrcBucketName = t.SrcBucketName;
  i.SrcObjectName = t.SrcObjectName;
  i.SrcRegion = t.SrcRegion;
  i.SrcStorageClass = t.SrcStorageClass;
  i.DstAkEncrypt = t.DstAkEncrypt;
  i.DstSkEncrypt = t.DstSkEncrypt;
  i.DstEndpoint = t.DstEndpoint;
  i.DstBucketName = t.DstBucketName;
  i.DstObjectName = t.DstObjectName;
  i.DstRegion = t.DstRegion;
  i.DstPrefix = t.DstPrefix;
  i.DstStorageClass = t.DstStorageClass;
  i.DstBucketStorageClass = t.DstBucketStorageClass;
  i.DstACL = t.DstACL;
  i.EncryptionType = t.EncryptionType;
  i.MigTaskInfoID = t.MigTaskInfoID;
  i.TaskID = t.TaskID;
  i.Strategy = t.Strategy;
  i.ObjectSize = t.ObjectSize;
  i.SrcObjectURL = t.SrcObjectURL;
  i.ErrTask = t.ErrTask;
  return i;
}

}  // namespace tarn::common
