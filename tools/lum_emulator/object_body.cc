// The bytes of a stored object as the answer to a GET (see object_body.h).
#include "object_body.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

namespace lum_emulator {

void SetObjectBody(const httplib::Request& req, httplib::Response& res, const ObjectInfo& obj,
                   const std::string& contentType) {
  // A range reaching past the end is cut at the last byte, as HTTP has it; one
  // starting past the end cannot be served. cpp-httplib cuts the body by
  // req.ranges after the handler and would otherwise announce the requested
  // length and break off; the request is ours to adjust at this point.
  auto& ranges = const_cast<httplib::Ranges&>(req.ranges);
  const auto size = static_cast<ssize_t>(obj.size);
  for (auto& r : ranges) {
    if (r.first < 0) continue;  // a suffix range ("-N") is within the object already
    if (r.first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    if (r.second < 0 || r.second >= size) r.second = size - 1;
  }
  if (obj.size == 0) {
    // A content provider of length 0 would leave the length unannounced.
    res.set_content("", contentType);
    return;
  }
  const uint64_t base = obj.dataOffset;
  auto file = std::make_shared<std::ifstream>(obj.path, std::ios::binary);
  res.set_content_provider(obj.size, contentType,
                           [file, base](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min<size_t>(length, 1 << 20));
                             file->seekg(static_cast<std::streamoff>(base + offset));
                             size_t left = length;
                             while (left > 0) {
                               size_t n = std::min(left, buf.size());
                               if (!file->read(buf.data(), static_cast<std::streamsize>(n)))
                                 return false;
                               if (!sink.write(buf.data(), n)) return false;
                               left -= n;
                             }
                             return true;
                           });
}

void SetStoredHeaders(httplib::Response& res, const nlohmann::json& m,
                      const std::string& userMetaPrefix) {
  static const std::vector<std::pair<const char*, const char*>> kOut = {
      {"cacheControl", "Cache-Control"},
      {"contentDisposition", "Content-Disposition"},
      {"contentEncoding", "Content-Encoding"},
      {"contentLanguage", "Content-Language"},
      {"expires", "Expires"}};
  for (const auto& [k, h] : kOut) {
    if (m.contains(k) && m[k].is_string() && !m[k].get<std::string>().empty()) {
      res.set_header(h, m[k].get<std::string>());
    }
  }
  std::string etag = "\"";
  etag.append(m.value("etag", std::string())).append("\"");
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", HttpDate(m.value("lastModified", int64_t{0})));
  if (m.contains("userMeta")) {
    for (auto it = m["userMeta"].begin(); it != m["userMeta"].end(); ++it) {
      res.set_header(userMetaPrefix + it.key(), it.value().get<std::string>());
    }
  }
}

}  // namespace lum_emulator
