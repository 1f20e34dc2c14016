// The XML reader, the ACL record and the store error bodies.
#include "mig_worker/sources/xml.h"

#include <nlohmann/json.hpp>

#include "utils/strings.h"

namespace tarn::mig_worker::sources {

namespace {

// No DTD (parse_doctype off: a <!DOCTYPE ...> is skipped whole, internal
// subset included), so no entity is ever declared; parse_escapes resolves
// only the predefined entities and character references and leaves any other
// "&name;" as text. pugixml reads nothing but the buffer it is given.
constexpr unsigned kParseFlags =
    (pugi::parse_default | pugi::parse_escapes) & ~pugi::parse_doctype & ~pugi::parse_pi &
    ~pugi::parse_comments;

// Store documents may or may not carry a namespace prefix; cutting at the first colon makes
// "ns2:Grant" and "Grant" the same, and "xsi:type" is found as "type".
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Only direct children are searched and the first match wins. With no match the result is a null
// node, which tests false and can still be passed to further pugixml calls.
pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == name) return c;
  }
  return {};
}

// All character data directly inside the element.
std::string ElementText(pugi::xml_node n) {
  // Text can be split over several nodes: "a<![CDATA[b]]>c" comes out as "abc". The text of nested
  // elements is left out.
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// At most max bytes, cut at a UTF-8 character boundary.
std::string Capped(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[n] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut would split
  // a character, so it moves back: "abcéf" with max 4 has the second byte of "é" at index 4, steps
  // to 3 and gives "abc...".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // The three dots come on top of max, so a shortened result can be up to max + 3 bytes long.
  return std::string(s.substr(0, n)) + "...";
}

// These bound the text taken from a store's answer, which ends up in error messages and could
// otherwise be of any length.
constexpr size_t kMaxMessage = 320;
constexpr size_t kMaxField = 128;

}  // namespace

// Each turn takes one segment and descends: "Owner/ID" goes to the first Owner, then to its first
// ID. There is no backtracking, so a second Owner is not tried when the first has no ID. An empty
// path gives the reader's own node.
pugi::xml_node XmlFieldReader::Find(std::string_view path) const {
  pugi::xml_node n = node_;
  while (n && !path.empty()) {
    const size_t slash = path.find('/');
    n = ChildByLocalName(n, path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return n;
}

// Only the last segment may repeat. "AccessControlList/Grant" takes the first AccessControlList
// through Find and then collects its Grant children in document order; a missing parent gives an
// empty list.
std::vector<pugi::xml_node> XmlFieldReader::FindAll(std::string_view path) const {
  std::vector<pugi::xml_node> out;
  const size_t slash = path.rfind('/');
  pugi::xml_node parent = slash == std::string_view::npos ? node_ : Find(path.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!parent) return out;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == name) out.push_back(c);
  }
  return out;
}

void XmlFieldReader::Text(std::string_view path, std::string& out) const {
  // An absent element leaves out as it was, while an element that is present but empty sets it to
  // "".
  if (pugi::xml_node n = Find(path)) out = ElementText(n);
}

void XmlFieldReader::Int(std::string_view path, int64_t& out) const {
  pugi::xml_node n = Find(path);
  if (!n) return;
  const std::string text = ElementText(n);
  // A value that does not parse leaves out untouched and is recorded in the shared status. Only
  // the first such error is kept, and reading goes on, so callers must check the status once the
  // fields are read.
  if (auto v = ParseInt64(TrimSpace(text))) {
    out = *v;
  } else if (status_->ok()) {
    *status_ = Status::Errorf("XML element %s holds %q, not an integer", std::string(path),
                              Capped(text, 40));
  }
}

// The name is matched without its prefix, and a missing attribute leaves out untouched.
void XmlFieldReader::Attribute(std::string_view name, std::string& out) const {
  for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
    if (LocalName(a.name()) == name) {
      out = a.value();
      return;
    }
  }
}

Status ParseXmlDocument(std::string_view xml, size_t maxBytes, pugi::xml_document& doc) {
  // The size is tested before parsing, so an oversized document costs no memory for its tree.
  if (xml.size() > maxBytes) {
    return Status::Errorf("XML document of %d bytes is over the limit of %d bytes", xml.size(),
                          maxBytes);
  }
  // load_buffer works on its own copy, so doc stays valid after xml is gone.
  const pugi::xml_parse_result r =
      doc.load_buffer(xml.data(), xml.size(), kParseFlags, pugi::encoding_utf8);
  // This has to come before the general failure test: pugixml reports a missing root as a failed
  // parse too, and it would otherwise get the wording below.
  if (r.status == pugi::status_no_document_element || (r && !doc.document_element())) {
    return Status::Error("malformed XML: no root element");
  }
  if (!r) {
    return Status::Errorf("malformed XML: %s at offset %d", r.description(),
                          static_cast<int64_t>(r.offset));
  }
  return Status::OK();
}

// ---- ACL ----

void XmlFields(XmlFieldReader& r, AclGrantee& g) {
  r.Attribute("type", g.type);
  r.Text("ID", g.id);
  r.Text("DisplayName", g.displayName);
  r.Text("URI", g.uri);
}

void XmlFields(XmlFieldReader& r, AclGrant& g) {
  r.Record("Grantee", g.grantee);
  r.Text("Permission", g.permission);
}

void XmlFields(XmlFieldReader& r, AccessControlPolicy& p) {
  r.Text("Owner/ID", p.ownerID);
  r.Text("Owner/DisplayName", p.ownerDisplayName);
  r.List("AccessControlList/Grant", p.grants);
}

Result<AccessControlPolicy> ParseAccessControlPolicy(std::string_view xml) {
  pugi::xml_document doc;
  if (Status s = ParseXmlDocument(xml, kDefaultXmlLimit, doc); !s.ok()) {
    return Status::Errorf("reading the access control policy: %v", s);
  }
  // An error document is well-formed XML, and since missing fields are not errors it would
  // otherwise pass as a policy without grants.
  if (LocalName(doc.document_element().name()) == "Error") {
    // No HTTP status is known here, hence the 0; only the code is used.
    StoreError e = ReadStoreError(0, xml);
    return Status::Errorf("reading the access control policy: an error document (code %s)",
                          e.code);
  }
  AccessControlPolicy p;
  Status status;
  XmlFieldReader reader(doc.document_element(), &status);
  XmlFields(reader, p);
  // The reader writes to status while the fields are read, so it means something only after
  // XmlFields has run.
  if (!status.ok()) return status;
  return p;
}

// ---- error bodies ----

std::string StoreError::Text() const {
  // The status is always given and empty fields are left out, for example "status 404, code
  // NoSuchKey".
  std::string out = Sprintf("status %d", status);
  if (!code.empty()) out += Sprintf(", code %s", code);
  if (!message.empty()) out += Sprintf(", message %q", message);
  if (!requestId.empty()) out += Sprintf(", request id %s", requestId);
  return out;
}

namespace {

struct XmlErrorBody {
  std::string code, message, requestId;
};

void XmlFields(XmlFieldReader& r, XmlErrorBody& e) {
  r.Text("Code", e.code);
  r.Text("Message", e.message);
  r.Text("RequestId", e.requestId);
}

// A member's value as text: strings as they are, numbers and the like in
// their JSON form.
std::string JsonText(const nlohmann::json& v) {
  // A string is returned without its quotes, the number 612 becomes "612", and null, objects and
  // lists count as absent.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || v.is_object() || v.is_array()) return "";
  return v.dump();
}

}  // namespace

// Reading never fails: a body that is empty, broken or neither XML nor a JSON object gives a
// record with the status alone. The first character after trimming selects the format.
StoreError ReadStoreError(int status, std::string_view body) {
  StoreError e;
  e.status = status;
  std::string_view trimmed = TrimSpace(body);
  if (trimmed.empty()) return e;
  std::string code, message, requestId;
  if (trimmed.front() == '<') {
    XmlErrorBody x;
    // The fields are taken over only when the whole record was read, so a broken document leaves
    // no partial values.
    if (ReadXmlRecord(trimmed, x).ok()) {
      code = std::move(x.code);
      message = std::move(x.message);
      requestId = std::move(x.requestId);
    }
  } else if (trimmed.front() == '{') {
    const nlohmann::json j = nlohmann::json::parse(trimmed, nullptr, false);
    if (j.is_object()) {
      std::string error;
      for (const auto& [k, v] : j.items()) {
        // Lower-casing lets "Code", "code" and "requestId" all match whatever spelling a store
        // uses.
        const std::string name = ToLower(k);
        if (name == "code") code = JsonText(v);
        if (name == "message") message = JsonText(v);
        if (name == "error") error = JsonText(v);
        if (name == "requestid") requestId = JsonText(v);
      }
      // The "error" member stands in only when there is no message, so {"error":"no such file"}
      // gives that text as the message. This waits until after the loop because members can come
      // in either order.
      if (message.empty()) message = std::move(error);
    }
  }
  // Trimming comes before capping, so surrounding blanks do not use up the limit.
  e.code = Capped(TrimSpace(code), kMaxField);
  e.message = Capped(TrimSpace(message), kMaxMessage);
  e.requestId = Capped(TrimSpace(requestId), kMaxField);
  return e;
}

}  // namespace tarn::mig_worker::sources
