/*
 * Fills the fields of a record from configuration text, guided by a schema of sections and keys.
 * Building the schema only stores names and field pointers; a parse then runs a short-lived Parser
 * over the text line by line. The Parser remembers the current section, so a header must come
 * before its keys, and a key line is resolved to a binding whose pointer type decides how the
 * value is converted. The first error ends the parse, and fields assigned before it keep their new
 * values.
 */
#include "utils/ini.h"

#include <cctype>
#include <limits>

#include "utils/files.h"
#include "utils/strings.h"

namespace tarn::ini {
namespace {

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsNameChar(c)) return false;
  return true;
}

// Sign and digits only: a value of this shape that does not parse is out of range.
bool IsDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

class Parser {
 public:
  // Schema and origin are held by reference and view, so both must outlive the Parser.
  Parser(const Schema& schema, std::string_view origin) : schema_(schema), origin_(origin) {}

  Status Run(std::string_view text) {
    if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);  // UTF-8 byte order mark
    size_t pos = 0;
    // The <= lets the piece after the last newline, or an empty text, count as one more line; pos
    // then becomes size + 1 and ends the loop.
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      ++line_;
      Status st = Line(TrimSpace(text.substr(pos, end - pos)));
      if (!st.ok()) return st;
      pos = end + 1;
    }
    return Status::OK();
  }

 private:
  template <typename... Args>
  Status Fail(std::string_view format, const Args&... args) const {
    const std::string where =
        origin_.empty() ? Sprintf("line %d", line_) : Sprintf("%s:%d", origin_, line_);
    return Status::Error(where + ": " + Sprintf(format, args...));
  }

  Status Line(std::string_view line) {
    if (line.empty() || line[0] == ';' || line[0] == '#') return Status::OK();
    if (line[0] == '[') return SectionLine(line);

    const size_t eq = line.find('=');
    // Without "=", eq is npos and the whole line becomes the key. With several, the first one
    // splits, so "a = b=c" has the value "b=c".
    const std::string_view key = TrimSpace(line.substr(0, eq));
    if (!IsName(key)) return Fail("malformed line");
    if (section_ == nullptr) return Fail("key %q before any section", key);
    const Schema::KeyBinding* binding = nullptr;
    // The loop runs on after a match, so the last of two bindings with the same name wins.
    for (const auto& k : section_->keys)
      if (EqualFold(k.name, key)) binding = &k;
    if (binding == nullptr) return Fail("unknown key %q in section %q", key, section_->name);

    if (eq == std::string_view::npos) return Bare(*binding);
    std::string value;
    // Quotes are resolved before the field's type matters, so an integer or boolean may be quoted
    // as well: "80" in quotes reads as 80.
    Status st = Value(TrimSpace(line.substr(eq + 1)), binding->name, value);
    if (!st.ok()) return st;
    return Assign(*binding, value);
  }

  Status SectionLine(std::string_view line) {
    const size_t close = line.find(']');
    // The first "]" must end the line, so "[a]]" and "[a] ; note" are both malformed.
    if (close == std::string_view::npos || close != line.size() - 1)
      return Fail("malformed section header");
    const std::string_view name = TrimSpace(line.substr(1, close - 1));
    if (name.empty()) return Fail("malformed section header");
    for (const auto& s : schema_.sections()) {
      if (EqualFold(s.name, name)) {
        // Points into the schema's own vector, so the schema must not gain sections while a parse
        // runs.
        section_ = &s;
        return Status::OK();
      }
    }
    return Fail("unknown section %q", name);
  }

  // The value as written, with quotes and escapes resolved.
  Status Value(std::string_view raw, const std::string& key, std::string& out) const {
    if (raw.empty() || raw[0] != '"') {
      out.assign(raw);
      return Status::OK();
    }
    size_t i = 1;
    // On exit i sits on the closing quote, or has reached raw.size() if there was none. An escaped
    // quote is consumed inside the loop and does not end it.
    for (; i < raw.size() && raw[i] != '"'; ++i) {
      if (raw[i] != '\\') {
        out += raw[i];
        continue;
      }
      // A backslash as the last character leaves i at the end and is reported as an unterminated
      // value.
      if (++i == raw.size()) break;
      switch (raw[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        default: return Fail("unknown escape in the value of key %q", key);
      }
    }
    if (i >= raw.size()) return Fail("unterminated quoted value of key %q", key);
    if (!TrimSpace(raw.substr(i + 1)).empty())
      return Fail("text after the closing quote of key %q", key);
    return Status::OK();
  }

  Status Bare(const Schema::KeyBinding& b) {
    return std::visit(
        [&](auto* field) -> Status {
          using T = std::remove_pointer_t<decltype(field)>;
          if constexpr (std::is_same_v<T, bool>) {
            *field = true;
            return Status::OK();
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // The lines "Tags = a", "Tags" and "Tags = b" leave only "b".
            field->clear();
            return Status::OK();
          } else {
            return Fail("key %q of section %q needs a value", b.name, section_->name);
          }
        },
        b.field);
  }

  Status Assign(const Schema::KeyBinding& b, const std::string& value) {
    return std::visit(
        [&](auto* field) -> Status {
          using T = std::remove_pointer_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *field = value;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            field->push_back(value);
          } else if constexpr (std::is_same_v<T, bool>) {
            // An empty value differs from a bare key: "Flag =" fails here, while "Flag" alone is
            // set to true in Bare.
            const std::string v = ToLower(value);
            if (v == "true" || v == "yes" || v == "on" || v == "1") {
              *field = true;
            } else if (v == "false" || v == "no" || v == "off" || v == "0") {
              *field = false;
            } else {
              return Fail("invalid boolean %q for key %q", value, b.name);
            }
          } else {
            // Two failures are kept apart. "12x" is not decimal and is called invalid. For a
            // 32-bit field, 3000000000 parses but exceeds 2147483647, so it is out of range. A
            // number too big even for 64 bits does not parse, yet IsDecimal recognises its shape,
            // so it is called out of range too.
            const auto n = ParseInt64(value);
            if (!n.has_value() && !IsDecimal(value))
              return Fail("invalid integer %q for key %q", value, b.name);
            if (!n.has_value() || *n < std::numeric_limits<T>::min() ||
                *n > std::numeric_limits<T>::max())
              return Fail("value %q of key %q is out of range for a %d-bit integer", value,
                          b.name, static_cast<int>(sizeof(T) * 8));
            *field = static_cast<T>(*n);
          }
          return Status::OK();
        },
        b.field);
  }

  const Schema& schema_;
  std::string_view origin_;
  const Schema::SectionBinding* section_ = nullptr;
  int line_ = 0;
};

}  // namespace

Schema& Schema::Section(std::string_view name) {
  sections_.push_back(SectionBinding{std::string(name), {}});
  return *this;
}

Schema& Schema::Bind(std::string_view key, Field field) {
  // Keys bound before any section would never match a line; give them one.
  if (sections_.empty()) Section("");
  sections_.back().keys.push_back(KeyBinding{std::string(key), field});
  return *this;
}

// The pointer's type picks the alternative in Field, and through it the branch taken in Assign and
// Bare.
Schema& Schema::Text(std::string_view key, std::string* field) { return Bind(key, field); }
Schema& Schema::Int32(std::string_view key, int32_t* field) { return Bind(key, field); }
Schema& Schema::Int64(std::string_view key, int64_t* field) { return Bind(key, field); }
Schema& Schema::Bool(std::string_view key, bool* field) { return Bind(key, field); }
Schema& Schema::List(std::string_view key, std::vector<std::string>* field) {
  return Bind(key, field);
}

Status Parse(std::string_view text, const Schema& schema, std::string_view origin) {
  return Parser(schema, origin).Run(text);
}

Status ParseFile(const std::string& path, const Schema& schema) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status();
  // The path doubles as origin, so errors name the file. Values are copied into the fields, so the
  // text need not outlive this call.
  return Parse(*text, schema, path);
}

}  // namespace tarn::ini
