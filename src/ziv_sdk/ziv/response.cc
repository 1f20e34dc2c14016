// Answer parsing: status, ids and service errors.
#include "ziv_sdk/ziv/response.h"

#include <nlohmann/json.hpp>

#include "utils/strings.h"

namespace tarn::ziv {

void ZivResponse::SetHttpResponse(http::HttpResponse r) {
  http_ = std::move(r);
  // A missing body becomes an empty one, so ParseResponse and ParseJsonBody can use http_.body
  // without a null check.
  if (!http_.body) http_.body = std::make_shared<MemoryBody>(std::string());
  // ParseResponse sets a service error but does not clear one, so the error of an earlier attempt
  // has to go here.
  serviceError_.reset();
}

ZivError ZivResponse::ParseJsonBody(nlohmann::json* target) {
  // Taking the text and closing come before the parse, so a body that does not decode is closed as
  // well. An empty body also ends as a parse error.
  std::string data = http_.body->TakeAll();
  http_.body->Close();
  try {
    *target = nlohmann::json::parse(data);
  } catch (const std::exception& e) {
    return ZivError::Other(e.what());
  }
  return ZivError();
}

namespace {

std::string CodeByStatus(int status, const std::string& statusText) {
  switch (status) {
    case 400:
      return "InvalidHTTPRequest";
    case 403:
      return "AccessDenied";
    case 412:
      return "PreconditionFailed";
    case 500:
      return "InternalError";
    default:
      break;
  }
  // For other statuses the code is the reason phrase without its spaces: "404 Not Found" gives
  // "NotFound". A status text with no space gives an empty code.
  size_t sp = statusText.find(' ');
  if (sp == std::string::npos) return "";
  std::string out;
  for (char c : statusText.substr(sp + 1)) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

void ParseResponse(ZivResponse& r) {
  r.statusCode_ = r.http_.statusCode;
  r.statusText_ = r.http_.status;
  r.requestId_ = r.http_.Header("x-ziv-request-id");
  r.debugId_ = r.http_.Header("x-ziv-debug-id");
  // A success leaves the body unread and open for ParseJsonBody or the caller.
  if (r.statusCode_ < 400) return;

  // The defaults come from the status line and headers; the JSON members below replace just the
  // fields they carry, and a null member keeps the default.
  ZivServiceError e{"", r.statusText_, r.requestId_, r.statusCode_};
  std::string body = r.http_.body->TakeAll();
  r.http_.body->Close();
  if (body.empty()) {
    e.Code = CodeByStatus(r.statusCode_, r.statusText_);
  } else {
    bool ok = false;
    try {
      nlohmann::json j = nlohmann::json::parse(body);
      if (j.is_object()) {
        ok = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
          const std::string key = ToLower(it.key());
          const nlohmann::json& v = it.value();
          if (v.is_null()) continue;
          if (key == "statuscode") {
            if (!v.is_number_integer()) {
              ok = false;
              break;
            }
            e.StatusCode = v.get<int>();
          } else if (key == "code" || key == "message" || key == "requestid") {
            if (!v.is_string()) {
              ok = false;
              break;
            }
            (key == "code"      ? e.Code
             : key == "message" ? e.Message
                                : e.RequestId) = v.get<std::string>();
          }
        }
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      // The whole error is rebuilt, so members read before the bad one do not survive. JSON that
      // is not an object, such as "[]", ends here too, because ok was never set.
      e = ZivServiceError{"MalformedJSON", "Service json error message decode failed", r.requestId_,
                          r.statusCode_};
    }
  }
  r.serviceError_ = std::move(e);
}

}  // namespace tarn::ziv
