// Result codes: the master's dispatch result codes (0 for success) and the
// worker's per-object result codes, with their name tables.
//
// Thread safety: immutable after static initialisation; any thread may read.
#ifndef TARN_COMMON_ERRORS_H_
#define TARN_COMMON_ERRORS_H_

#include <cstdint>
#include <map>
#include <string>

namespace tarn::common {

// Master result codes.
using MigrationErrorCodeType = int32_t;
inline constexpr MigrationErrorCodeType CODE_OK = 0;
inline constexpr MigrationErrorCodeType CODE_TASK_POOL_FULL = 450;
inline constexpr MigrationErrorCodeType CODE_INVALID_TASK_TYPE = 451;
inline constexpr MigrationErrorCodeType CODE_TASK_QUOTA_REACHED = 455;
inline constexpr MigrationErrorCodeType CODE_INVALID_TASK_ID = 459;
extern const std::map<MigrationErrorCodeType, std::string> StatusCodeMap;

// Worker result codes.
using WorkerErrorCodeType = int32_t;
inline constexpr WorkerErrorCodeType LUM_OK = 1;
inline constexpr WorkerErrorCodeType LUM_PUT_OBJECT_ERROR = 2;
inline constexpr WorkerErrorCodeType LUM_NEW_BODY_STREAM_ERROR = 3;
inline constexpr WorkerErrorCodeType LUM_INIT_MULTIPART_UPLOAD_ERROR = 4;
inline constexpr WorkerErrorCodeType LUM_MULTIPART_UPLOAD_ERROR = 5;
inline constexpr WorkerErrorCodeType LUM_COMPLETE_MULTIPART_UPLOAD_ERROR = 6;
inline constexpr WorkerErrorCodeType MAXIMUM_PART_LIMIT_EXCEEDED = 7;
inline constexpr WorkerErrorCodeType GET_OBJECT_META_ERROR = 8;
inline constexpr WorkerErrorCodeType GET_OBJECT_LASTMODIFIED_ERROR = 9;
inline constexpr WorkerErrorCodeType GET_OBJECT_ERROR = 10;
inline constexpr WorkerErrorCodeType INIT_TASK_INSTANCE_ERROR = 11;
inline constexpr WorkerErrorCodeType DESTINATION_STORAGE_CLASS_ERROR = 12;
inline constexpr WorkerErrorCodeType CONTENT_LENGTH_NOT_EQUAL = 13;
inline constexpr WorkerErrorCodeType GET_DST_OBJECT_LASTMODIFIED_ERROR = 14;
inline constexpr WorkerErrorCodeType NOT_SUPPORT_UPLOAD_TYPE_ERROR = 15;
inline constexpr WorkerErrorCodeType OBJECT_SIZE_OUT_OF_RANGE = 16;
inline constexpr WorkerErrorCodeType LUM_CHECK_OBJECT_ERROR = 17;
inline constexpr WorkerErrorCodeType LUM_PUT_ACL_ERROR = 18;
extern const std::map<WorkerErrorCodeType, std::string> WorkerErrorsMap;

// A master result code with its message; code 0 means success.
struct CodeResult {
  MigrationErrorCodeType code = CODE_OK;
  std::string message;
  bool ok() const { return code == CODE_OK; }
};

}  // namespace tarn::common

#endif  // TARN_COMMON_ERRORS_H_
