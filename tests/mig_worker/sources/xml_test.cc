// ACL documents, the field-list reader and the store error bodies.
#include "mig_worker/sources/xml.h"

#include <gtest/gtest.h>

namespace tarn::mig_worker::sources {
namespace {

TEST(AccessControlPolicyTest, StoreDocuments) {
  // S3 style: a default namespace, a user and the all-users group.
  auto s3 = ParseAccessControlPolicy(R"(<?xml version="1.0" encoding="UTF-8"?>
<AccessControlPolicy xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Owner><ID>owner-id</ID><DisplayName>owner &amp; co</DisplayName></Owner>
  <AccessControlList>
    <Grant>
      <Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser">
        <ID>owner-id</ID><DisplayName>owner</DisplayName>
      </Grantee>
      <Permission>FULL_CONTROL</Permission>
    </Grant>
    <Grant>
      <Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="Group">
        <URI><![CDATA[http://acs.amazonaws.com/groups/global/AllUsers]]></URI>
      </Grantee>
      <Permission>READ</Permission>
    </Grant>
  </AccessControlList>
</AccessControlPolicy>)");
  ASSERT_TRUE(s3.ok()) << s3.status().message();
  EXPECT_EQ(s3->ownerID, "owner-id");
  EXPECT_EQ(s3->ownerDisplayName, "owner & co");
  ASSERT_EQ(s3->grants.size(), 2u);
  EXPECT_EQ(s3->grants[0].grantee.type, "CanonicalUser");
  EXPECT_EQ(s3->grants[0].grantee.id, "owner-id");
  EXPECT_EQ(s3->grants[0].grantee.displayName, "owner");
  EXPECT_EQ(s3->grants[0].grantee.uri, "");
  EXPECT_EQ(s3->grants[0].permission, "FULL_CONTROL");
  EXPECT_EQ(s3->grants[1].grantee.type, "Group");
  EXPECT_EQ(s3->grants[1].grantee.id, "");
  EXPECT_EQ(s3->grants[1].grantee.uri, "http://acs.amazonaws.com/groups/global/AllUsers");
  EXPECT_EQ(s3->grants[1].permission, "READ");

  // Elements with a namespace prefix, a root of another name.
  auto prefixed = ParseAccessControlPolicy(
      "<s:Policy xmlns:s='urn:x'><s:AccessControlList><s:Grant><s:Grantee type='Group'>"
      "<s:URI>u</s:URI></s:Grantee><s:Permission>WRITE</s:Permission></s:Grant>"
      "</s:AccessControlList></s:Policy>");
  ASSERT_TRUE(prefixed.ok());
  ASSERT_EQ(prefixed->grants.size(), 1u);
  EXPECT_EQ(prefixed->grants[0].grantee.type, "Group");
  EXPECT_EQ(prefixed->grants[0].grantee.uri, "u");
  EXPECT_EQ(prefixed->grants[0].permission, "WRITE");

  for (const char* empty : {"<AccessControlPolicy><Owner><ID>o</ID></Owner>"
                            "<AccessControlList/></AccessControlPolicy>",
                            "<AccessControlPolicy/>"}) {
    auto p = ParseAccessControlPolicy(empty);
    ASSERT_TRUE(p.ok()) << empty;
    EXPECT_TRUE(p->grants.empty()) << empty;
  }
}

TEST(AccessControlPolicyTest, Errors) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"<Error><Code>AccessDenied</Code><Message>no</Message></Error>",
       "reading the access control policy: an error document (code AccessDenied)"},
      {"not xml at all", "reading the access control policy: malformed XML: no root element"},
      {"", "reading the access control policy: malformed XML: no root element"},
      {"<AccessControlPolicy><Owner>", "reading the access control policy: malformed XML: "
                                       "Start-end tags mismatch at offset 27"},
      {"{\"Owner\":{}}", "reading the access control policy: malformed XML: no root element"},
  };
  for (const auto& c : cases) {
    auto p = ParseAccessControlPolicy(c.body);
    ASSERT_FALSE(p.ok()) << c.body;
    EXPECT_EQ(p.status().message(), c.error) << c.body;
  }
}

struct Item {
  std::string name;
  int64_t size = -1;
};
void XmlFields(XmlFieldReader& r, Item& i) {
  r.Text("Name", i.name);
  r.Int("Size", i.size);
}
struct Listing {
  std::string title;
  std::vector<Item> items;
};
void XmlFields(XmlFieldReader& r, Listing& l) {
  r.Text("Title", l.title);
  r.List("Item", l.items);
}

TEST(XmlRecordTest, NoDtdNoEntityExpansion) {
  // A declared entity is neither declared nor expanded: the reference stays
  // as text, and nothing outside the buffer is read.
  const std::string doc = R"(<?xml version="1.0"?>
<!DOCTYPE Listing [
  <!ENTITY boom "EXPANDED">
  <!ENTITY ext SYSTEM "file:///etc/passwd">
]>
<Listing><Title>&boom;&ext;&lt;&#65;</Title></Listing>)";
  Listing l;
  ASSERT_TRUE(ReadXmlRecord(doc, l).ok());
  EXPECT_EQ(l.title, "&boom;&ext;<A");
}

TEST(XmlRecordTest, SizeCapIntegersAndLists) {
  const std::string doc =
      "<ListBucketResult><Title>t</Title><Item><Name>a</Name><Size> 12 </Size></Item>"
      "<Item><Name>b</Name></Item></ListBucketResult>";
  Listing l;
  ASSERT_TRUE(ReadXmlRecord(doc, l, doc.size()).ok());
  ASSERT_EQ(l.items.size(), 2u);
  EXPECT_EQ(l.items[0].name, "a");
  EXPECT_EQ(l.items[0].size, 12);
  EXPECT_EQ(l.items[1].size, -1);  // absent: left as is

  Listing over;
  EXPECT_EQ(ReadXmlRecord(doc, over, doc.size() - 1).message(),
            "XML document of 124 bytes is over the limit of 123 bytes");
  EXPECT_TRUE(over.items.empty());

  Listing bad;
  EXPECT_EQ(ReadXmlRecord("<L><Item><Size>1e3</Size></Item></L>", bad).message(),
            "XML element Size holds \"1e3\", not an integer");
}

TEST(StoreErrorTest, Bodies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* text;
  } cases[] = {
      {"XML", 403,
       "<?xml version=\"1.0\"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>The request "
       "signature we calculated does not match</Message><StringToSign>GET\n...</StringToSign>"
       "<RequestId>4442587FB7D0A2F9</RequestId></Error>",
       "status 403, code SignatureDoesNotMatch, message \"The request signature we calculated "
       "does not match\", request id 4442587FB7D0A2F9"},
      {"JSON, any letter case", 404,
       R"({"code":"NoSuchKey","MESSAGE":"The specified key does not exist.","RequestID":"r-1","EC":"0026-00000001"})",
       "status 404, code NoSuchKey, message \"The specified key does not exist.\", request id r-1"},
      {"JSON with a numeric code and an error member", 612, R"({"code":612,"error":"no such file"})",
       "status 612, code 612, message \"no such file\""},
      {"garbage", 500, "<html><body>Bad Gateway", "status 500"},
      {"empty", 503, "", "status 503"},
      {"JSON of another shape", 400, "[1,2]", "status 400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadStoreError(c.status, c.body).Text(), c.text) << c.name;
  }

  // A long message is cut, at a character boundary.
  const std::string longMessage = "\xe4\xb8\xad" + std::string(2000, 'x');
  StoreError e = ReadStoreError(400, "<Error><Message>" + longMessage + "</Message></Error>");
  EXPECT_LT(e.message.size(), 400u);
  EXPECT_EQ(e.message.rfind("\xe4\xb8\xadxxx", 0), 0u);
  EXPECT_EQ(e.message.substr(e.message.size() - 3), "...");
  e = ReadStoreError(400, "<Error><Message>" + std::string(319, 'y') + "\xe4\xb8\xad</Message></Error>");
  EXPECT_EQ(e.message, std::string(319, 'y') + "...");
}

}  // namespace
}  // namespace tarn::mig_worker::sources
