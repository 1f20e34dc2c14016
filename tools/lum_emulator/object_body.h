// The bytes and common headers of a stored object as the answer to a GET or
// HEAD, shared by the
// emulator's two request dialects: the request's byte range cut to the
// object (416 for one that starts past its end) and a body read from the
// object file as it is sent.
//
// Thread-safe: plain functions over one request and its answer.
#ifndef TARN_TOOLS_LUM_EMULATOR_OBJECT_BODY_H_
#define TARN_TOOLS_LUM_EMULATOR_OBJECT_BODY_H_

#include <httplib.h>

#include <string>

#include "store.h"

namespace lum_emulator {

// Sets res's body from obj (the server library answers 200 or 206), or
// 416 with Content-Range for a range that starts past the end.
void SetObjectBody(const httplib::Request& req, httplib::Response& res, const ObjectInfo& obj,
                   const std::string& contentType);

// The headers both dialects send about a stored object: Cache-Control,
// Content-Disposition, Content-Encoding, Content-Language and Expires when
// the record holds them, ETag, Last-Modified, and each user metadata entry
// under userMetaPrefix.
void SetStoredHeaders(httplib::Response& res, const nlohmann::json& meta,
                      const std::string& userMetaPrefix);

}  // namespace lum_emulator

#endif  // TARN_TOOLS_LUM_EMULATOR_OBJECT_BODY_H_
