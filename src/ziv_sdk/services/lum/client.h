// The LUM store client: a ZivClient configured for the target store, with
// the two operations that are methods of the client.
//
// Thread-safe: immutable after construction and shared between tasks.
#ifndef TARN_ZIV_SDK_SERVICES_LUM_CLIENT_H_
#define TARN_ZIV_SDK_SERVICES_LUM_CLIENT_H_

#include <memory>
#include <string>

#include "utils/status.h"
#include "ziv_sdk/services/lum/api/api.h"
#include "ziv_sdk/services/lum/api/object.h"
#include "ziv_sdk/ziv/client.h"

namespace tarn::ziv::lum {

struct LumClientConfiguration {
  std::string Ak;
  std::string Sk;
  std::string Endpoint;
  // Kept for the callers that set it: a store client never follows a
  // redirect, whatever this says.
  bool RedirectDisabled = false;
};

class Client : public ZivClient {
 public:
  using ZivClient::ZivClient;

  ZivResult<std::string> PutObjectFromString(const std::string& bucket, const std::string& object,
                                             std::string_view content,
                                             const PutObjectArgs* args) const;
  ZivResult<CompleteMultipartUploadResult> CompleteMultipartUploadFromStruct(
      const std::string& bucket, const std::string& object, const std::string& uploadId,
      const CompleteMultipartUploadArgs& args) const;
};

// Checks the credentials ("accessKeyId should not be empty", then
// "secretKey should not be empty") when either is given; both empty gives an
// anonymous client. transport/clock as for ZivClient.
Result<std::shared_ptr<Client>> NewClientWithConfig(const LumClientConfiguration& config,
                                                    http::HttpTransport* transport = nullptr,
                                                    Clock& clock = SystemClock());

}  // namespace tarn::ziv::lum

#endif  // TARN_ZIV_SDK_SERVICES_LUM_CLIENT_H_
