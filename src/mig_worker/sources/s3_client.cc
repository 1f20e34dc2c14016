// The S3-protocol client of the S3, KS3, OSS and COS sources.
#include "mig_worker/sources/s3_client.h"

#include <algorithm>
#include <cctype>

#include "mig_worker/sources/data_source.h"
#include "utils/strings.h"
#include "utils/url.h"

namespace tarn::mig_worker::sources {
namespace {

// Speaks the S3 protocol for several stores: it builds, signs and sends HEAD and GET requests and
// turns the answers into parsed values or error texts. An S3Dialect supplies what varies by store,
// and NewRequest combines it with the parsed endpoint to decide host and path. Requests then go
// through SendSigned, either from Send or from the probe's reader. ProbeObjectHeaders tries a GET
// first and falls back to a HEAD, while GetObject judges the headers before it accepts a body. The
// client's methods share only constant settings, so no call order between them is needed.
constexpr int64_t kAclBodyLimit = 1 << 20;

std::string EncodeS3Key(std::string_view key) { return UriEncode(key, false); }

}  // namespace

// Built once, on the first call, and kept for the life of the process. S3Client stores a reference
// to its dialect, so a dialect must not be a temporary.
const S3Dialect& S3DialectAmazon() {
  static const S3Dialect d = [] {
    S3Dialect x{"s3", "x-amz-", false, &EncodeS3Key};
    x.thawClasses = {"GLACIER", "DEEP_ARCHIVE"};
    return x;
  }();
  return d;
}

// The third initializer is alwaysVirtualHost: with it set, NewRequest ignores forcePathStyle and
// the IP, port and dotted-name cases.
const S3Dialect& S3DialectKs3() {
  static const S3Dialect d = [] {
    S3Dialect x{"ks3", "x-kss-", true, &Ks3EncodeKey};
    x.thawClasses = {"ARCHIVE"};
    return x;
  }();
  return d;
}

const S3Dialect& S3DialectOss() {
  // Every field up to thawClasses is given by position, so a field inserted in S3Dialect shifts
  // these values. The class is spelled "Archive" here because the lookup in
  // GetAnswerLacksDecisionHeaders is case-sensitive.
  static const S3Dialect d{"oss",
                           "x-oss-",
                           false,
                           &EncodeS3Key,
                           S3Addressing::kVirtualHostUnlessIP,
                           "get source object body error",
                           false,
                           true,
                           {"Archive"}};
  return d;
}

const S3Dialect& S3DialectCos() {
  static const S3Dialect d = [] {
    // With kEndpointIsBucket the endpoint already names the bucket, so NewRequest returns before
    // its path-style rules and forcePathStyle has no effect.
    S3Dialect x{"cos", "x-cos-", false, &EncodeS3Key, S3Addressing::kEndpointIsBucket};
    x.thawClasses = {"ARCHIVE", "DEEP_ARCHIVE"};
    return x;
  }();
  return d;
}

bool GetAnswerLacksDecisionHeaders(const S3Dialect& dialect, const net::HeaderList& answer,
                                   std::string_view listedClass) {
  const std::string cls = answer.Get(dialect.headerPrefix + "storage-class");
  // Without a class header the listing is the only hint. A listed " standard " is trimmed and
  // uppercased to STANDARD and needs no HEAD, a listed "GLACIER" does, and an empty listing is
  // taken as nothing to ask about.
  if (cls.empty()) {
    if (dialect.classAlwaysSent) return true;
    const std::string listed = ToUpper(TrimSpace(listedClass));
    return !listed.empty() && listed != "STANDARD";
  }
  const bool thaw = std::find(dialect.thawClasses.begin(), dialect.thawClasses.end(), cls) !=
                    dialect.thawClasses.end();
  // A thaw class without a restore header may be a frozen object or a header the GET left out.
  // Only a HEAD can tell these apart, so the answer counts as incomplete.
  return thaw && !answer.Has(dialect.headerPrefix + "restore");
}

Result<Endpoint> ParseEndpoint(std::string_view endpoint) {
  std::string_view rest = TrimSpace(endpoint);
  Endpoint out;
  out.scheme = "https";
  // The scheme is cut off first, because its own "://" would otherwise be taken for a path and a
  // port separator by the searches below.
  if (const size_t p = rest.find("://"); p != std::string_view::npos) {
    out.scheme = ToLower(rest.substr(0, p));
    rest = rest.substr(p + 3);
    if (out.scheme != "http" && out.scheme != "https") {
      return Status::Errorf("endpoint %q: unsupported scheme %q", endpoint, out.scheme);
    }
  }
  // Anything after the authority (a path, a query) is not part of an endpoint.
  if (const size_t p = rest.find_first_of("/?#"); p != std::string_view::npos) {
    rest = rest.substr(0, p);
  }
  // Checked after the path and query are cut off, so an "@" there does no harm, while one in the
  // authority is refused rather than taken into the host name.
  if (rest.find('@') != std::string_view::npos) {
    return Status::Errorf("endpoint %q: user information is not allowed", endpoint);
  }
  std::string_view host = rest;
  std::string_view port;
  // A bracketed address has colons of its own, so the port is looked for only after the closing
  // bracket. The brackets stay part of the host.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Status::Errorf("endpoint %q: bad IPv6 address", endpoint);
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Status::Errorf("endpoint %q: bad port", endpoint);
      port = after.substr(1);
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return Status::Errorf("endpoint %q: no host", endpoint);
  // Spaces, control characters and bytes outside ASCII are refused, since the host goes into both
  // the signature and the request. An internationalized name must come in its ASCII form.
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f) return Status::Errorf("endpoint %q: bad host", endpoint);
  }
  if (!port.empty() || rest.find(':') != std::string_view::npos) {
    // ParseInt64 must accept the text before front() is read, so the order of these tests matters.
    // The sign tests refuse a port such as "+80", whose number alone would be in range.
    std::optional<int64_t> n = ParseInt64(port);
    if (!n || *n < 1 || *n > 65535 || port.front() == '+' || port.front() == '-') {
      return Status::Errorf("endpoint %q: bad port", endpoint);
    }
  }
  // Lowercase is relied on later: NewRequest compares the host with "localhost" exactly, and the
  // S3 source looks it up in its list of path-style hosts.
  out.host = ToLower(host);
  out.port = std::string(port);
  // libcurl leaves a scheme's default port out of the Host header; the
  // signature must name the host exactly as it goes on the wire.
  if ((out.scheme == "https" && out.port == "443") || (out.scheme == "http" && out.port == "80")) {
    out.port.clear();
  }
  return out;
}

bool IsDNSCompatibleBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  // Uppercase letters are left out on purpose: a bucket named "Data" is not compatible, so under
  // kS3 it goes in the path unless the dialect always uses virtual hosts.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  for (char c : b) {
    if (!alnum(c) && c != '-' && c != '.') return false;
  }
  // Each dot separates host labels, so these pairs would give an empty label or one that starts or
  // ends with a hyphen. "a.b-c" passes and "a.-b" does not.
  if (b.find("..") != std::string_view::npos || b.find(".-") != std::string_view::npos ||
      b.find("-.") != std::string_view::npos) {
    return false;
  }
  return !IsIPAddress(b);
}

S3Client::S3Client(const S3Dialect& dialect, Endpoint endpoint, std::unique_ptr<Signer> signer,
                   net::Client& http, Clock& clock, bool forcePathStyle)
    : dialect_(dialect),
      endpoint_(std::move(endpoint)),
      signer_(std::move(signer)),
      http_(http),
      clock_(clock),
      forcePathStyle_(forcePathStyle) {}

// Chooses between three layouts by the dialect's addressing. The result is unsigned; callers add
// query items and headers before sending, so that signing sees the finished request.
SignRequest S3Client::NewRequest(const std::string& method, const std::string& bucket,
                                 const std::string& key) const {
  SignRequest req;
  req.method = method;
  req.scheme = endpoint_.scheme;
  const std::string encodedKey = dialect_.encodeKey(key);
  if (dialect_.addressing == S3Addressing::kEndpointIsBucket) {
    req.host = endpoint_.HostPort();
    req.path = "/" + encodedKey;
    return req;
  }
  bool pathStyle = false;
  if (dialect_.addressing == S3Addressing::kVirtualHostUnlessIP) {
    pathStyle = IsIPAddress(endpoint_.host);
  } else {
    // An IP or localhost cannot be given a bucket label that resolves, so the bucket has to go in
    // the path for these hosts.
    const bool localHost = endpoint_.host == "localhost" || IsIPAddress(endpoint_.host);
    // Over TLS a dotted bucket label breaks the store's one-label wildcard
    // certificate, so it goes in the path.
    const bool dottedOverTLS =
        endpoint_.scheme == "https" && bucket.find('.') != std::string::npos;
    // For example, bucket "a.b" over https without a port gives the path "/a.b/key", while over
    // http it becomes a host label with the path "/key". alwaysVirtualHost overrules every
    // condition in the brackets.
    pathStyle = !dialect_.alwaysVirtualHost &&
                (forcePathStyle_ || localHost || !endpoint_.port.empty() || dottedOverTLS ||
                 !IsDNSCompatibleBucket(bucket));
  }
  if (pathStyle) {
    req.host = endpoint_.HostPort();
    req.path = "/";
    req.path.append(UriEncode(bucket, true)).append("/").append(encodedKey);
  } else {
    // The bucket is no longer in the path here, so it is also recorded in req.bucket. The other
    // layouts leave that field unset.
    req.host = bucket + "." + endpoint_.HostPort();
    req.bucket = bucket;
    req.path = "/" + encodedKey;
  }
  return req;
}

Result<net::Response> S3Client::Send(SignRequest req, int64_t bodyLimit,
                                     std::function<Status(const net::Response&)> onHeaders,
                                     std::function<Status(std::string_view)> sink) const {
  return SendSigned(*signer_, clock_, http_, std::move(req), bodyLimit, std::move(onHeaders),
                    std::move(sink));
}

Status S3Client::AnswerError(const std::string& what, const net::Response& resp) const {
  // The namespace must be written out: inside the class the plain name finds this two-argument
  // member, which hides the free function.
  return sources::AnswerError(dialect_.name, what, resp);
}

ObjectHead ReadObjectHead(const S3Dialect& dialect, const net::HeaderList& h) {
  ObjectHead head;
  head.contentType = h.Get("Content-Type");
  head.contentMD5 = h.Get("Content-MD5");
  head.cacheControl = h.Get("Cache-Control");
  head.contentDisposition = h.Get("Content-Disposition");
  head.lastModified = h.Get("Last-Modified");
  head.storageClass = h.Get(dialect.headerPrefix + "storage-class");
  head.restore = h.Get(dialect.headerPrefix + "restore");
  head.version = VersionOf(h);
  const std::string metaPrefix = dialect.headerPrefix + "meta-";
  for (const auto& [name, value] : h.items()) {
    // The size test skips a header that is the bare prefix with no name after it. emplace keeps
    // the first value when the same header name comes twice.
    if (name.size() > metaPrefix.size() && EqualFold(name.substr(0, metaPrefix.size()), metaPrefix)) {
      head.userMeta.emplace(name, value);
    }
  }
  return head;
}

Result<int64_t> ParseContentLength(std::string_view text) {
  std::optional<int64_t> n = ParseInt64(text);
  // front() is read only once ParseInt64 has accepted the text. The sign test refuses "+5", which
  // is not a plain decimal length even though its value would do.
  if (!n || *n < 0 || text.front() == '+') {
    return Status::Errorf("Content-Length %q is not a decimal number", text);
  }
  return *n;
}

Result<net::HeaderList> S3Client::HeadObjectHeaders(const std::string& bucket,
                                                    const std::string& key) const {
  // The body limit is 0 because a HEAD answer carries no body. resp.ok() below tells whether an
  // answer came at all, and resp->ok() whether its status is a 2xx.
  Result<net::Response> resp = Send(NewRequest("HEAD", bucket, key), 0);
  if (!resp.ok()) return resp.status();
  if (!resp->ok()) return AnswerError("head object", *resp);
  return std::move(resp->headers);
}

Result<ObjectHead> S3Client::ParseHead(const net::HeaderList& h) const {
  ObjectHead head = ReadObjectHead(dialect_, h);
  // A missing header is not an error: contentLength then stays -1 and callers must be ready for
  // it.
  if (h.Has("Content-Length")) {
    std::optional<int64_t> n = ParseInt64(h.Get("Content-Length"));
    if (!n || *n < 0) {
      return Status::Errorf("%s head object: bad Content-Length %q", dialect_.name,
                            h.Get("Content-Length"));
    }
    head.contentLength = *n;
  }
  return head;
}

Result<ObjectHead> S3Client::HeadObject(const std::string& bucket, const std::string& key) const {
  Result<net::HeaderList> h = HeadObjectHeaders(bucket, key);
  if (!h.ok()) return h.status();
  return ParseHead(*h);
}

Result<S3Client::ProbeAnswer> S3Client::ProbeObjectHeaders(const std::string& bucket,
                                                           const std::string& key,
                                                           const ProbePlan& plan,
                                                           std::string_view listedClass) const {
  SignRequest req = NewRequest("GET", bucket, key);
  ProbeReader reader(plan);
  Result<net::Response> resp = reader.SendSigned(*signer_, clock_, http_, std::move(req));
  ProbeAnswer out;
  // The reader's answer is tested, not resp: a transfer that broke off after good headers makes
  // resp fail, yet its headers are still usable.
  if (!reader.answer()) {
    // Refused, unreadable or not answered: the HEAD decides, with its texts.
    Result<net::HeaderList> h = HeadObjectHeaders(bucket, key);
    if (!h.ok()) return h.status();
    out.headers = std::move(*h);
    return out;
  }
  out.headers = HeadHeadersOfProbe(reader.answer()->headers, *reader.shape());
  // resp.ok() tells the reader whether the transfer ended well, so that a cut-off body is not kept
  // as the whole object.
  out.body = reader.TakeBody(resp.ok());
  if (GetAnswerLacksDecisionHeaders(dialect_, out.headers, listedClass)) {
    // The class or restore state is on the HEAD only: the HEAD decides.
    Result<net::HeaderList> h = HeadObjectHeaders(bucket, key);
    if (!h.ok()) return h.status();
    const ObjectVersion got = VersionOf(out.headers), head = VersionOf(*h);
    // The object may have been replaced between the GET and the HEAD. Bytes of the older version
    // must not be paired with the newer headers, so both the ETag and the date have to agree.
    if (got.etag != head.etag || got.lastModified != head.lastModified) out.body.reset();
    out.headers = std::move(*h);
  }
  return out;
}

Result<ObjectHead> S3Client::ProbeObject(const std::string& bucket, const std::string& key,
                                         const ProbePlan& plan, std::optional<ziv::Body>* body,
                                         std::string_view listedClass) const {
  Result<ProbeAnswer> answer = ProbeObjectHeaders(bucket, key, plan, listedClass);
  if (!answer.ok()) return answer.status();
  Result<ObjectHead> head = ParseHead(answer->headers);
  if (!head.ok()) return head.status();
  // Assigned only after the head has parsed, so a failed probe leaves the caller's value alone. A
  // successful probe that kept nothing clears it.
  if (body != nullptr) *body = std::move(answer->body);
  return head;
}

Result<net::Response> S3Client::GetObjectAclRaw(const std::string& bucket,
                                                const std::string& key) const {
  SignRequest req = NewRequest("GET", bucket, key);
  req.query.emplace_back("acl", "");
  Result<net::Response> resp = Send(std::move(req), kAclBodyLimit);
  if (!resp.ok()) return resp.status();
  // A redirect is refused here because its body is not an ACL answer. A 403 or 404 goes back to
  // the caller as a normal response.
  if (resp->status >= 300 && resp->status <= 399) return AnswerError("get object acl", *resp);
  return resp;
}

// Stands between GetObjectAclRaw, which lets 4xx and 5xx through, and GetObjectAcl, which parses:
// here every status outside 2xx becomes an error, so the parser never sees an error document.
Result<std::string> S3Client::GetObjectAclDocument(const std::string& bucket,
                                                   const std::string& key) const {
  Result<net::Response> resp = GetObjectAclRaw(bucket, key);
  if (!resp.ok()) return resp.status();
  if (!resp->ok()) return AnswerError("get object acl", *resp);
  return std::move(resp->body);
}

Result<AccessControlPolicy> S3Client::GetObjectAcl(const std::string& bucket,
                                                   const std::string& key) const {
  Result<std::string> doc = GetObjectAclDocument(bucket, key);
  if (!doc.ok()) return doc.status();
  return ParseAccessControlPolicy(*doc);
}

Result<net::Response> S3Client::GetObject(const std::string& bucket, const std::string& key,
                                          std::optional<std::pair<int64_t, int64_t>> range,
                                          const ObjectVersion& pinned, int64_t expected,
                                          std::function<Status(std::string_view)> sink) const {
  SignRequest req = NewRequest("GET", bucket, key);
  if (range) req.headers.emplace_back("Range", RangeHeader(range->first, range->second));
  // An empty name means the pinned version offers no condition to send. CheckVersion still
  // compares the answer's headers with it afterwards.
  if (auto [name, value] = pinned.Precondition(); !name.empty()) {
    req.headers.emplace_back(name, value);
  }
  // The span is inclusive at both ends: a whole read of 10 expected bytes is 0..9, and a range
  // 5..9 goes with an expected size of 5.
  const int64_t first = range ? range->first : 0;
  const int64_t last = range ? range->second : expected - 1;
  bool bodyStarted = false;
  // Two separate results, because a wrong size is returned with its own text while a refusal gets
  // the dialect's readError in front.
  Status refused, wrongSize;
  // A whole read's bytes are checked against the CRC-64 its answer declares
  // (its Content-MD5 is the caller's, which holds the bytes' MD5).
  std::optional<uint64_t> declaredCrc;
  std::string crcHeader;
  uint64_t crc = 0;
  // A 2xx answer is judged by its headers; an error answer's body is read
  // (up to the error limit) for the store's text.
  auto judge = [&](const net::Response& head) {
    if (!head.ok()) return Status::OK();
    // A negative declaredLength means the answer gave no length, so this test is skipped. With 100
    // expected and 90 declared, the read ends here.
    if (head.declaredLength >= 0 && head.declaredLength != expected) {
      // No byte taken.
      wrongSize = dialect_.sizeTextNamesDeclared ? checkBodySize(0, expected, head.declaredLength)
                                                 : checkBodySize(0, expected);
      return wrongSize;
    }
    refused = CheckReadAnswer(head, range.has_value(), first, last, expected);
    if (refused.ok()) refused = CheckVersion(pinned, head.headers);
    bodyStarted = refused.ok();
    // A declared CRC-64 covers the whole object, so the bytes of a single range could not match
    // it. Range reads therefore leave declaredCrc unset and skip the check at the end.
    if (bodyStarted && !range) {
      const DeclaredDigest d = DeclaredDigestOf(head.headers);
      declaredCrc = d.crc64;
      crcHeader = d.crc64Header;
    }
    return refused;
  };
  std::function<Status(std::string_view)> counted;
  // Without a sink, counted stays empty and the body is kept in the response. With one, each chunk
  // is hashed before it is passed on, and declaredCrc is already known because judge ran first.
  if (sink) {
    counted = [&crc, &declaredCrc, &sink](std::string_view chunk) {
      if (declaredCrc) crc = Crc64Ecma(crc, chunk);
      return sink(chunk);
    };
  }
  Result<net::Response> resp =
      Send(std::move(req), expected < 0 ? 0 : expected, judge, std::move(counted));
  const std::string& failed = dialect_.readError;
  // These two come before the test of resp, because a refusal by judge also ends the request and
  // would otherwise be reported as a plain transport failure.
  if (!wrongSize.ok()) return wrongSize;
  if (!refused.ok()) return Status::Errorf("%s: %s", failed, refused.message());
  if (!resp.ok()) {
    if (bodyStarted) return Status::Errorf("init bodyStream error: %s", resp.status().message());
    return Status::Errorf("%s: %s", failed, resp.status().message());
  }
  if (!resp->ok()) {
    // 412 is the store's answer when the precondition sent above no longer holds, meaning the
    // object is not the pinned version any more.
    if (resp->status == 412) {
      return Status::Errorf("%s: source object changed during migration", failed);
    }
    return Status::Errorf("%s: %s", failed, AnswerError("get object", *resp).message());
  }
  if (declaredCrc) {
    // With a sink the CRC was built up chunk by chunk and resp->body holds none of the bytes.
    // Otherwise it is computed here in one pass over the kept body.
    if (!sink) crc = Crc64Ecma(0, resp->body);
    DeclaredDigest d;
    d.crc64Header = crcHeader;
    d.crc64 = declaredCrc;
    if (Status st = CheckWholeDigest(d, "", crc); !st.ok()) {
      return Status::Errorf("%s: %s", failed, st.message());
    }
  }
  return resp;
}

}  // namespace tarn::mig_worker::sources
