// LUM object operations.
#include "ziv_sdk/services/lum/api/object.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "utils/fmt.h"
#include "utils/strings.h"
#include "ziv_sdk/services/lum/api/api.h"

namespace tarn::ziv::lum {

const std::vector<std::string>& VALID_STORAGE_CLASS_TYPE() {
  static const std::vector<std::string> kList = {"STANDARD", "STANDARD_IA",  "COLD",
                                                 "ARCHIVE",  "MAZ_STANDARD", "MAZ_STANDARD_IA"};
  return kList;
}

namespace {

using json = nlohmann::json;

// The bucket is the first path segment, which getCnameUri relies on when it strips it. Bucket and
// key go in unescaped: the signer and the transport each escape the path themselves, so escaping
// here would do it twice.
ZivRequest NewObjectRequest(const char* method, const std::string& bucket,
                            const std::string& object) {
  ZivRequest req;
  req.SetMethod(method);
  req.SetUri("/" + bucket + "/" + object);
  return req;
}

// An empty value means "not given", so no header is sent for it.
void SetIfNotEmpty(ZivRequest& req, const char* name, const std::string& value) {
  if (!value.empty()) req.SetHeader(name, value);
}

// Checks both values before anything is sent. The comparison is case-sensitive, so "standard" is
// refused, and an empty value sends no header.
ZivError SetStorageClassAndAcl(ZivRequest& req, const std::string& storageClass,
                               const std::string& cannedAcl) {
  if (!storageClass.empty()) {
    const auto& valid = VALID_STORAGE_CLASS_TYPE();
    if (std::find(valid.begin(), valid.end(), storageClass) == valid.end()) {
      return ZivClientError{"invalid storage class value: " + storageClass};
    }
    req.SetHeader("x-ziv-storage-class", storageClass);
  }
  if (!cannedAcl.empty()) {
    if (cannedAcl != "private" && cannedAcl != "public-read" && cannedAcl != "public-read-write") {
      return ZivClientError{"invalid canned acl value: " + cannedAcl};
    }
    req.SetHeader("x-ziv-acl", cannedAcl);
  }
  return ZivError();
}

// The limit holds for each entry, not for their sum: a 3-byte name with a 5-byte value counts as
// 8, without the "x-ziv-meta-" prefix. Entries with an empty name are skipped.
ZivError setUserMetadata(ZivRequest& req, const std::map<std::string, std::string>& meta) {
  for (const auto& [k, v] : meta) {
    if (k.empty()) continue;
    if (k.size() + v.size() > kMaxUserMetaEntry) return ZivClientError{"MetadataTooLarge"};
    req.SetHeader("x-ziv-meta-" + k, v);
  }
  return ZivError();
}

// Strips the quotes around an ETag: in "abc" with its quotes, b is 1 and e is 3, so three
// characters remain. Text that is empty or nothing but quotes gives "", which the npos check must
// catch before substr. Quotes in the middle stay.
std::string TrimQuotes(std::string s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

void CloseBody(ZivResponse& resp) {
  if (resp.Body()) resp.Body()->Close();
}

// Success is the status the operation documents, nothing else: a redirect
// (never followed: the request is signed for this place) or another 2xx
// says nothing about the object.
ZivError ExpectStatus(ZivResponse& resp, std::initializer_list<int> documented) {
  for (int status : documented) {
    if (resp.StatusCode() == status) return ZivError();
  }
  // Callers return at once on this error, so the body is closed here.
  CloseBody(resp);
  return ZivError::Other(Sprintf("unexpected http status: %d", resp.StatusCode()));
}

// Sends and checks the status: the wrapper's error, or the documented status.
ZivError Send(const Client& cli, ZivRequest& req, ZivResponse& resp,
              std::initializer_list<int> documented) {
  // An error from the wrapper passes through unchanged, so callers still see its client or service
  // details; the status check applies to sends that reported success.
  if (ZivError e = SendRequest(cli, req, resp); !e.ok()) return e;
  return ExpectStatus(resp, documented);
}

// JSON decoding with the records' member names; a member of the wrong type
// is a decoding error.
std::string Str(const json& j, const char* key) {
  // A missing or null member reads as "". A member of another type makes get throw, which
  // DecodeJson turns into an error.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}
std::vector<std::string> StrList(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

// Parses the body and lets fill copy members into a fresh T. Exceptions from fill, including those
// of Str and StrList, end up as an error result, so a caller never receives a half-filled record.
template <typename T, typename Fill>
ZivResult<T> DecodeJson(ZivResponse& resp, Fill fill) {
  json j;
  ZivError err = resp.ParseJsonBody(&j);
  if (!err.ok()) return err;
  try {
    if (!j.is_object()) {
      // Thrown into the catch below, so a wrong top-level type is reported in the same way as a
      // wrong member.
      throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) +
                               " into an object");
    }
    T out;
    fill(j, out);
    return out;
  } catch (const std::exception& e) {
    return ZivError::Other(e.what());
  }
}

// Lookups in this map are case-sensitive, so the names are spelled as CanonicalHeaderKey writes
// them, for example "Etag" and "Content-Md5". An absent header gives "".
void FillMeta(const ZivResponse& resp, ObjectMeta& m, bool withRestore) {
  std::map<std::string, std::string> h = resp.Headers();
  auto get = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  m.CacheControl = get("Cache-Control");
  m.ContentDisposition = get("Content-Disposition");
  m.ContentEncoding = get("Content-Encoding");
  // A missing or unparsable length leaves ContentLength as it was.
  if (std::optional<int64_t> n = ParseInt64(get("Content-Length"))) m.ContentLength = *n;
  m.ContentRange = get("Content-Range");
  m.ContentType = get("Content-Type");
  m.ContentMD5 = get("Content-Md5");
  m.ContentSha256 = get("X-Ziv-Content-Sha256");
  m.ContentCrc32 = get("X-Ziv-Content-Crc32");
  m.Expires = get("Expires");
  m.LastModified = get("Last-Modified");
  m.ETag = TrimQuotes(get("Etag"));
  static const std::string kMetaPrefix = "X-Ziv-Meta-";
  for (const auto& [k, v] : h) {
    if (StartsWith(k, kMetaPrefix)) {
      // The map is created at the first metadata header, so an object without metadata leaves
      // UserMeta unset. Keys lose the prefix but keep the case of the header map:
      // "X-Ziv-Meta-My-Key" becomes "My-Key".
      if (!m.UserMeta) m.UserMeta.emplace();
      (*m.UserMeta)[k.substr(kMetaPrefix.size())] = v;
    }
  }
  m.StorageClass = get("X-Ziv-Storage-Class");
  m.NextAppendOffset = get("X-Ziv-Next-Append-Offset");
  m.ObjectType = get("X-Ziv-Object-Type");
  if (withRestore) m.ZivRestore = get("X-Ziv-Restore");
}

// From the threshold size on, the header asks the server to accept or refuse the request before
// the body is sent.
void AddExpect(ZivRequest& req, const Body& body) {
  if (body.Size() >= kExpect100Threshold) req.SetHeader("Expect", "100-continue");
}

}  // namespace

// One part numbered 1 with tag abc gives {"parts":[{"partNumber":1,"eTag":"abc"}]}, and no parts
// give an empty array. Parts keep the caller's order; nothing is sorted here.
std::string MarshalCompleteBody(const CompleteMultipartUploadArgs& args) {
  // Written by hand so the member order is fixed: partNumber, then eTag.
  std::string out = "{\"parts\":[";
  for (size_t i = 0; i < args.Parts.size(); ++i) {
    if (i) out += ',';
    // The JSON library quotes and escapes the tag; with the replace handler, invalid UTF-8 is
    // substituted instead of throwing out of this function.
    out += "{\"partNumber\":" + std::to_string(args.Parts[i].PartNumber) + ",\"eTag\":" +
           json(args.Parts[i].ETag).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
  }
  out += "]}";
  return out;
}

// Sends the body in one request and returns the new object's ETag without quotes. Argument errors
// come back as client errors before anything is sent.
ZivResult<std::string> PutObject(const Client& cli, const std::string& bucket,
                                 const std::string& object, const Body* body,
                                 const PutObjectArgs* args) {
  ZivRequest req = NewObjectRequest("PUT", bucket, object);
  if (body == nullptr) return ZivClientError{"PutObject body should not be emtpy"};
  AddExpect(req, *body);
  req.SetBody(*body);
  if (args != nullptr) {
    SetIfNotEmpty(req, "Cache-Control", args->CacheControl);
    SetIfNotEmpty(req, "Content-Disposition", args->ContentDisposition);
    SetIfNotEmpty(req, "Content-Type", args->ContentType);
    SetIfNotEmpty(req, "Expires", args->Expires);
    SetIfNotEmpty(req, "x-ziv-content-sha256", args->ContentSha256);
    SetIfNotEmpty(req, "x-ziv-content-crc32", args->ContentCrc32);
    // Zero sends the whole body. With a 10-byte body, a ContentLength of 4 replaces the body set
    // above by one of 4 bytes, while 11 is refused.
    if (args->ContentLength > 0) {
      if (body->Size() < args->ContentLength) {
        return ZivClientError{Sprintf("ContentLength %d is bigger than body size %d",
                                      args->ContentLength, body->Size())};
      }
      ZivResult<Body> cut = NewBodyFromSizedReader(body->Stream(), args->ContentLength);
      if (!cut.ok()) return ZivClientError{cut.error().ToString()};
      req.SetBody(*cut);
      req.SetHeader("Content-Length", std::to_string(args->ContentLength));
    }
    SetIfNotEmpty(req, "Content-Md5", args->ContentMD5);
    if (ZivError e = SetStorageClassAndAcl(req, args->StorageClass, args->CannedAcl); !e.ok()) {
      return e;
    }
    if (ZivError e = setUserMetadata(req, args->UserMeta); !e.ok()) return e;
    SetIfNotEmpty(req, "x-ziv-process", args->Process);
  }
  // Bounds the store's answer held in memory, not the upload.
  req.SetBodyLimit(kAnswerBodyLimit);
  ZivResponse resp;
  if (ZivError e = Send(cli, req, resp, {200}); !e.ok()) return e;
  std::string etag = TrimQuotes(resp.Header("Etag"));
  CloseBody(resp);
  return etag;
}

// Starts a multipart upload. The UploadId it returns is what UploadPart, CompleteMultipartUpload
// and AbortMultipartUpload take to name the same upload.
ZivResult<InitiateMultipartUploadResult> InitiateMultipartUpload(
    const Client& cli, const std::string& bucket, const std::string& object,
    const std::string& contentType, const InitiateMultipartUploadArgs* args) {
  ZivRequest req = NewObjectRequest("POST", bucket, object);
  // A parameter with an empty value still counts: it enters the signature as "uploads=".
  req.SetParam("uploads", "");
  req.SetHeader("Content-Type", contentType.empty() ? "application/octet-stream" : contentType);
  if (args != nullptr) {
    SetIfNotEmpty(req, "Cache-Control", args->CacheControl);
    SetIfNotEmpty(req, "Content-Disposition", args->ContentDisposition);
    SetIfNotEmpty(req, "Expires", args->Expires);
    if (ZivError e = SetStorageClassAndAcl(req, args->StorageClass, args->CannedAcl); !e.ok()) {
      return e;
    }
  }
  req.SetBodyLimit(kAnswerBodyLimit);
  ZivResponse resp;
  if (ZivError e = Send(cli, req, resp, {200}); !e.ok()) return e;
  return DecodeJson<InitiateMultipartUploadResult>(
      resp, [](const json& j, InitiateMultipartUploadResult& r) {
        r.Bucket = Str(j, "bucket");
        r.Key = Str(j, "key");
        r.UploadId = Str(j, "uploadId");
      });
}

// Sends one part. The returned ETag, already without quotes, belongs with the same part number in
// the Parts list that MarshalCompleteBody writes.
ZivResult<std::string> UploadPart(const Client& cli, const std::string& bucket,
                                  const std::string& object, const std::string& uploadId,
                                  int partNumber, const Body* body, const UploadPartArgs* args) {
  ZivRequest req = NewObjectRequest("PUT", bucket, object);
  req.SetParam("uploadId", uploadId);
  req.SetParam("partNumber", std::to_string(partNumber));
  if (body == nullptr) return ZivClientError{"upload part content should not be empty"};
  AddExpect(req, *body);
  req.SetBody(*body);
  if (args != nullptr) {
    SetIfNotEmpty(req, "Content-Md5", args->ContentMD5);
    SetIfNotEmpty(req, "x-ziv-content-sha256", args->ContentSha256);
    SetIfNotEmpty(req, "x-ziv-content-crc32", args->ContentCrc32);
  }
  req.SetBodyLimit(kAnswerBodyLimit);
  ZivResponse resp;
  if (ZivError e = Send(cli, req, resp, {200}); !e.ok()) return e;
  std::string etag = TrimQuotes(resp.Header("Etag"));
  CloseBody(resp);
  return etag;
}

// The part list must already be in body, in the form MarshalCompleteBody produces. From args this
// function takes the metadata, the process value and the checksum; it does not read args->Parts.
ZivResult<CompleteMultipartUploadResult> CompleteMultipartUpload(
    const Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, const Body* body, const CompleteMultipartUploadArgs* args) {
  ZivRequest req = NewObjectRequest("POST", bucket, object);
  req.SetParam("uploadId", uploadId);
  if (body == nullptr) return ZivClientError{"upload body info should not be emtpy"};
  AddExpect(req, *body);
  req.SetBody(*body);
  if (args != nullptr) {
    if (ZivError e = setUserMetadata(req, args->UserMeta); !e.ok()) return e;
    SetIfNotEmpty(req, "x-ziv-process", args->Process);
    SetIfNotEmpty(req, "x-ziv-content-crc32", args->ContentCrc32);
  }
  req.SetBodyLimit(kAnswerBodyLimit);
  ZivResponse resp;
  if (ZivError e = Send(cli, req, resp, {200}); !e.ok()) return e;
  // A 200 alone is not enough: the answer must also decode as a JSON object, or the call returns
  // an error.
  ZivResult<CompleteMultipartUploadResult> r = DecodeJson<CompleteMultipartUploadResult>(
      resp, [](const json& j, CompleteMultipartUploadResult& out) {
        out.Location = Str(j, "location");
        out.Bucket = Str(j, "bucket");
        out.Key = Str(j, "key");
        out.ETag = Str(j, "eTag");
      });
  // The checksum comes from a response header, not from the JSON, so it is added after decoding,
  // and only when there is a result to hold it.
  if (r.ok()) r->ContentCrc32 = resp.Header("x-ziv-content-crc32");
  return r;
}

// Both 204 and 200 count as success; another status is an error, so aborting an upload the store
// answers with 404 does not pass as done.
ZivError AbortMultipartUpload(const Client& cli, const std::string& bucket,
                              const std::string& object, const std::string& uploadId) {
  ZivRequest req = NewObjectRequest("DELETE", bucket, object);
  req.SetParam("uploadId", uploadId);
  req.SetBodyLimit(kAnswerBodyLimit);
  ZivResponse resp;
  ZivError e = Send(cli, req, resp, {204, 200});
  // On an unexpected status ExpectStatus has already closed the body.
  if (e.ok()) CloseBody(resp);
  return e;
}

// Uses HEAD, so the answer is headers alone and ContentLength tells the object's size although no
// body arrives. Unlike GetObject it also fills ZivRestore.
ZivResult<GetObjectMetaResult> GetObjectMeta(const Client& cli, const std::string& bucket,
                                             const std::string& object) {
  ZivRequest req = NewObjectRequest("HEAD", bucket, object);
  ZivResponse resp;
  if (ZivError e = Send(cli, req, resp, {200}); !e.ok()) return e;
  GetObjectMetaResult meta;
  FillMeta(resp, meta, true);
  CloseBody(resp);
  return meta;
}

// An empty range asks for the whole object, one value for everything from that offset, and two
// values for both ends inclusive: {0, 99} sends "bytes=0-99", which is 100 bytes. Other sizes send
// no Range header.
ZivResult<GetObjectResult> GetObject(const Client& cli, const std::string& bucket,
                                     const std::string& object,
                                     const std::map<std::string, std::string>& responseHeaders,
                                     const std::vector<int64_t>& range, int64_t bodyLimit) {
  ZivRequest req = NewObjectRequest("GET", bucket, object);
  // With a limit of zero or less, the transport falls back to the length of a closed range, 100
  // for {0, 99}, and otherwise to the client's default.
  req.SetBodyLimit(bodyLimit);
  // These entries travel as query parameters, not as request headers, and so are part of the
  // signed query string.
  for (const auto& [k, v] : responseHeaders) req.SetParam(k, v);
  if (range.size() == 1) {
    req.SetHeader("Range", "bytes=" + std::to_string(range[0]) + "-");
  } else if (range.size() == 2) {
    req.SetHeader("Range", "bytes=" + std::to_string(range[0]) + "-" + std::to_string(range[1]));
  }
  ZivResponse resp;
  // A server may ignore Range and answer 200 with the full object, so a caller that asked for a
  // range should look at StatusCode to tell the two apart.
  if (ZivError e = Send(cli, req, resp, {200, 206}); !e.ok()) return e;
  GetObjectResult out;
  FillMeta(resp, out, false);
  out.StatusCode = resp.StatusCode();
  out.ContentLanguage = resp.Header("Content-Language");
  // The body is handed over open; closing it is left to the caller.
  out.Body = resp.Body();
  return out;
}

ZivResult<GetObjectAclResult> GetObjectAcl(const Client& cli, const std::string& bucket,
                                           const std::string& object) {
  ZivRequest req = NewObjectRequest("GET", bucket, object);
  req.SetParam("acl", "");
  req.SetBodyLimit(kAclBodyLimit);
  ZivResponse resp;
  if (ZivError e = Send(cli, req, resp, {200}); !e.ok()) return e;
  return DecodeJson<GetObjectAclResult>(resp, [](const json& j, GetObjectAclResult& r) {
    auto it = j.find("accessControlList");
    // A missing or null list is a success with no grants, not an error.
    if (it == j.end() || it->is_null()) return;
    // A value that is not an array throws here, and DecodeJson reports it as an error.
    for (const json& g : it->get<std::vector<json>>()) {
      GrantType grant;
      auto gi = g.find("grantee");
      // Grantee and condition are optional in a grant: when absent or null, their fields keep
      // their defaults and the grant is still added.
      if (gi != g.end() && !gi->is_null()) {
        for (const json& id : gi->get<std::vector<json>>())
          grant.Grantee.push_back({Str(id, "id")});
      }
      grant.Permission = StrList(g, "permission");
      grant.Resource = StrList(g, "resource");
      grant.NotResource = StrList(g, "notResource");
      auto ci = g.find("condition");
      if (ci != g.end() && !ci->is_null()) {
        grant.Condition.IpAddress = StrList(*ci, "ipAddress");
        auto ri = ci->find("referer");
        if (ri != ci->end() && !ri->is_null()) {
          grant.Condition.Referer.StringLike = StrList(*ri, "stringLike");
          grant.Condition.Referer.StringEquals = StrList(*ri, "stringEquals");
        }
      }
      r.AccessControlList.push_back(std::move(grant));
    }
  });
}

}  // namespace tarn::ziv::lum
