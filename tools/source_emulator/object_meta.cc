// The --meta file of the bucket dialects (see object_meta.h).
#include "object_meta.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "switches.h"

namespace source_emulator {
namespace {

// Loads the per-object metadata file into a map that is looked up by bucket and key. Load parses
// the whole file, ReadEntry turns one JSON object into an ObjectMeta, and ReadString checks that a
// field holds a string. A false return carries a reason in *error, to which Load adds the entry's
// name. The first bad entry ends the load, and entries stored before it stay in the table.
bool ReadString(const nlohmann::json& v, const std::string& field, std::string* out,
                std::string* error) {
  if (!v.is_string()) {
    *error = field + " must be a string";
    return false;
  }
  *out = v.get<std::string>();
  return true;
}

bool ReadEntry(const nlohmann::json& j, ObjectMeta* m, std::string* error) {
  if (!j.is_object()) {
    *error = "an entry must be an object";
    return false;
  }
  for (const auto& [field, v] : j.items()) {
    bool ok = true;
    if (field == "storageClass") {
      ok = ReadString(v, field, &m->storageClass, error);
      // Tells an entry that names STANDARD from one that leaves the class out, since both hold the
      // same text.
      m->storageClassGiven = true;
    } else if (field == "restore") {
      ok = ReadString(v, field, &m->restore, error);
    } else if (field == "acl") {
      ok = ReadString(v, field, &m->acl, error);
      if (ok && m->acl != "private" && m->acl != "public-read" && m->acl != "public-read-write" &&
          m->acl != "authenticated-read" && m->acl != "default") {
        *error = "unknown acl " + m->acl;
        ok = false;
      }
    } else if (field == "contentType") {
      ok = ReadString(v, field, &m->contentType, error);
    } else if (field == "cacheControl") {
      ok = ReadString(v, field, &m->cacheControl, error);
    } else if (field == "contentDisposition") {
      ok = ReadString(v, field, &m->contentDisposition, error);
    } else if (field == "userMeta") {
      if (!v.is_object()) {
        *error = "userMeta must be an object";
        return false;
      }
      for (const auto& [k, value] : v.items()) {
        std::string text;
        if (!ReadString(value, "userMeta." + k, &text, error)) return false;
        m->userMeta.emplace_back(k, text);
      }
    } else if (field == "switches") {
      // The list is applied to a throwaway Switches only to check it. The entry keeps the text,
      // and a bad switch is reported at load time.
      Switches check;
      ok = ReadString(v, field, &m->switches, error) && ApplySwitchList(m->switches, &check, error);
    } else {
      *error = "unknown field " + field;
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool MetaTable::Load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the meta file " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With false as the third argument the parser reports bad JSON as a discarded value and does not
  // throw.
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "the meta file " + path + " is not a JSON object";
    return false;
  }
  for (const auto& [name, entry] : doc.items()) {
    ObjectMeta m;
    if (!ReadEntry(entry, &m, error)) {
      *error = "meta entry " + name + ": " + *error;
      return false;
    }
    entries_[name] = std::move(m);
  }
  return true;
}

const ObjectMeta& MetaTable::Find(const std::string& bucket, const std::string& key) const {
  auto it = entries_.find(bucket + "/" + key);
  // The reference points into the table, so it must not be used after the table is gone.
  return it == entries_.end() ? defaults_ : it->second;
}

}  // namespace source_emulator
