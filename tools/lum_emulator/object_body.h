// The bytes of a stored object as the answer to a GET, shared by the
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

}  // namespace lum_emulator

#endif  // TARN_TOOLS_LUM_EMULATOR_OBJECT_BODY_H_
