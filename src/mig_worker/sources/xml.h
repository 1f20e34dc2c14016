// XML records of the source stores, on pugixml: a size-capped parse that
// never processes a DTD or expands an entity (only the five predefined ones
// and character references), a field-list reader filling records from
// elements, the ACL record of the S3-style stores, and the one reader of
// every store's error body (XML or JSON).
//
// A record type R takes part by having a function found by argument-dependent
// lookup, `void XmlFields(XmlFieldReader& r, R& rec)`, which lists its
// members once:
//   void XmlFields(XmlFieldReader& r, AclGrant& g) {
//     r.Record("Grantee", g.grantee);
//     r.Text("Permission", g.permission);
//   }
// Element and attribute names match by local name (a namespace prefix is
// ignored); a path "A/B" steps through the first "A".
//
// Thread-safe: no shared state.
#ifndef TARN_MIG_WORKER_SOURCES_XML_H_
#define TARN_MIG_WORKER_SOURCES_XML_H_

#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace tarn::mig_worker::sources {

inline constexpr size_t kDefaultXmlLimit = size_t{1} << 20;

// Reads the members of one record from its element.
class XmlFieldReader {
 public:
  XmlFieldReader(pugi::xml_node node, Status* status) : node_(node), status_(status) {}

  // The text of the first element at path; out is left as is when absent.
  void Text(std::string_view path, std::string& out) const;
  // The decimal integer text of the first element at path; an error when it
  // is present but not an integer.
  void Int(std::string_view path, int64_t& out) const;
  // An attribute of this element ("type" matches "xsi:type").
  void Attribute(std::string_view name, std::string& out) const;
  // A nested record from the first element at path.
  template <typename R>
  void Record(std::string_view path, R& out) const {
    if (pugi::xml_node n = Find(path)) {
      XmlFieldReader sub(n, status_);
      XmlFields(sub, out);
    }
  }
  // One record per element named by the last step of path, under the first
  // element at the path's other steps ("AccessControlList/Grant").
  template <typename R>
  void List(std::string_view path, std::vector<R>& out) const {
    for (pugi::xml_node n : FindAll(path)) {
      XmlFieldReader sub(n, status_);
      XmlFields(sub, out.emplace_back());
    }
  }

 private:
  pugi::xml_node Find(std::string_view path) const;
  std::vector<pugi::xml_node> FindAll(std::string_view path) const;

  pugi::xml_node node_;
  Status* status_;  // the first error of the whole read
};

// Parses xml into doc. Errors: a text longer than maxBytes, malformed XML, no
// root element.
Status ParseXmlDocument(std::string_view xml, size_t maxBytes, pugi::xml_document& doc);

// Fills out from the root element of xml, whatever the root's name.
template <typename R>
Status ReadXmlRecord(std::string_view xml, R& out, size_t maxBytes = kDefaultXmlLimit) {
  pugi::xml_document doc;
  if (Status s = ParseXmlDocument(xml, maxBytes, doc); !s.ok()) return s;
  Status status;
  XmlFieldReader reader(doc.document_element(), &status);
  XmlFields(reader, out);
  return status;
}

// ---- ACL ----

struct AclGrantee {
  std::string type;  // the xsi:type attribute: "CanonicalUser", "Group"
  std::string id;
  std::string displayName;
  std::string uri;  // a group's URI
};

struct AclGrant {
  AclGrantee grantee;
  std::string permission;  // READ, WRITE, READ_ACP, WRITE_ACP, FULL_CONTROL
};

struct AccessControlPolicy {
  std::string ownerID;
  std::string ownerDisplayName;
  std::vector<AclGrant> grants;  // AccessControlList/Grant
};

void XmlFields(XmlFieldReader& r, AclGrantee& g);
void XmlFields(XmlFieldReader& r, AclGrant& g);
void XmlFields(XmlFieldReader& r, AccessControlPolicy& p);

// A document without grants gives an empty list. Errors: not XML, or an
// error document ("<Error>") in place of the policy.
Result<AccessControlPolicy> ParseAccessControlPolicy(std::string_view xml);

// ---- error bodies ----

// What a store said about a failed request. Only these fields are kept (the
// message cut to a few hundred bytes), so Text() may go into a log line.
struct StoreError {
  int status = 0;
  std::string code;
  std::string message;
  std::string requestId;

  // `status 403, code SignatureDoesNotMatch, message "...", request id X`,
  // the absent parts left out.
  std::string Text() const;
};

// Reads <Error><Code/><Message/><RequestId/></Error>, or a JSON object with
// the members Code, Message (or error) and RequestId in any letter case. Any
// other body gives only the status.
StoreError ReadStoreError(int status, std::string_view body);

}  // namespace tarn::mig_worker::sources

#endif  // TARN_MIG_WORKER_SOURCES_XML_H_
