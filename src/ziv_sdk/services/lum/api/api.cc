// SendRequest wrapper with the CNAME rewrite and the backup endpoint.
#include "ziv_sdk/services/lum/api/api.h"

#include "utils/strings.h"

namespace tarn::ziv::lum {

const std::vector<std::string>& DEFAULT_CNAME_LIKE_LIST() {
  static const std::vector<std::string> kList = {".cdn.tarncloud.example"};
  return kList;
}

// Cuts at the second slash: in "/bucket/dir/key" the slashes found are at 0 and 7, and the text
// from 7 on is kept. Without a second slash the result is "/".
std::string getCnameUri(const std::string& uri) {
  if (uri.empty()) return uri;
  size_t first = uri.find('/');
  size_t second = first == std::string::npos ? std::string::npos : uri.find('/', first + 1);
  if (second == std::string::npos) return "/";
  return uri.substr(second);
}

namespace {

bool IsCnameLike(const std::string& endpoint) {
  std::string lower = ToLower(endpoint);
  for (const auto& suffix : DEFAULT_CNAME_LIKE_LIST()) {
    if (EndsWith(lower, suffix)) return true;
  }
  return false;
}

// Takes the caller's original uri rather than request.Uri(), because an earlier call may already
// have removed the bucket, and a second cut would drop part of the key.
void PointAt(const ZivClientConfiguration& cfg, const std::string& endpoint, const std::string& uri,
             ZivRequest& request) {
  request.SetEndpoint(endpoint);
  request.SetUri(cfg.CnameEnabled || IsCnameLike(endpoint) ? getCnameUri(uri) : uri);
}

// Client errors go to the backup, as do statuses 500, 502 and 503, and a 400 whose code is
// "Http400". Other service errors, such as a 404, are returned as they are.
bool UseBackup(const ZivError& err) {
  if (err.AsClientError() != nullptr) return true;
  if (const ZivServiceError* se = err.AsServiceError()) {
    int s = se->StatusCode;
    return s == 500 || s == 502 || s == 503 || (s == 400 && se->Code == "Http400");
  }
  return false;
}

}  // namespace

ZivError SendRequest(const Client& client, ZivRequest& request, ZivResponse& response) {
  const ZivClientConfiguration& cfg = client.GetZivClientConfig();
  // Copied before PointAt rewrites the request, so both attempts start from the same path.
  const std::string uri = request.Uri();
  // The backup attempt sends the body again from its start: keep it replayable.
  BytesReader* replay = nullptr;
  size_t replayFrom = 0;
  if (!cfg.BackupEndpoint.empty() && request.BodyStream() && !request.ClientError()) {
    replay = dynamic_cast<BytesReader*>(request.BodyStream().get());
    // A body of another stream type is read whole into memory, which costs its full size even when
    // the first attempt succeeds.
    if (replay == nullptr) {
      std::string all;
      char buf[64 * 1024];
      for (;;) {
        Result<size_t> r = request.BodyStream()->Read(buf, sizeof(buf));
        if (!r.ok()) return ZivClientError{r.status().message()};
        if (*r == 0) break;
        all.append(buf, *r);
      }
      request.BodyStream()->Close();
      auto mem = std::make_shared<BytesReader>(std::move(all));
      // A plain pointer into a reader the request owns; it stays valid while the request keeps
      // this body stream.
      replay = mem.get();
      request.SetBodyStream(std::move(mem));
    }
    // The reader may already stand past its beginning, so the backup attempt rewinds to this
    // position and not to zero.
    replayFrom = replay->position();
  }
  PointAt(cfg, cfg.Endpoint, uri, request);
  ZivError err = client.SendRequest(request, response);
  if (err.ok() || cfg.BackupEndpoint.empty() || !UseBackup(err)) return err;
  if (replay != nullptr) replay->Seek(replayFrom);
  PointAt(cfg, cfg.BackupEndpoint, uri, request);
  return client.SendRequest(request, response);
}

}  // namespace tarn::ziv::lum
