// Reader of our INI dialect (agent.conf): a schema binds each section and key
// to a field of a record, and Parse fills those fields from the text.
//
// The dialect:
//   - "[Name]" starts a section; "Key = Value" sets a key of the current one.
//     Section and key names match the schema without regard to letter case;
//     whitespace around names, "=" and values is ignored.
//   - Blank lines are skipped; a line whose first non-blank character is ";"
//     or "#" is a comment. There are no comments after a value: the value is
//     the rest of the line.
//   - A value may be written in double quotes; inside them \" \\ \n \t are
//     escapes and any other backslash is an error. Nothing but whitespace may
//     follow the closing quote.
//   - Text keys take the value as written; "Key =" sets the empty text, a bare
//     "Key" is an error.
//   - Integer keys are decimal with an optional sign and must fit the field
//     (32 or 64 bits); a bare key is an error.
//   - Boolean keys take true/yes/on/1 and false/no/off/0 in any letter case;
//     a bare key means true.
//   - A list key appends each value in file order; a bare key empties the list
//     collected so far.
//   - A section or key missing from the schema, a key before the first
//     section, or a line that is none of the above is an error. A key given
//     twice keeps its last value; a section given twice continues.
// Keys the text does not mention keep whatever the fields held before.
//
// Errors name the file (or "line N" without one), the line, and the section
// and key concerned. Values of text keys never appear in an error text, so
// secrets in a file do not leak through it.
//
// Thread-safety: a Schema is built and used by one thread; Parse writes the
// bound fields and must not race with other access to them. On an error the
// fields may be partly written, so parse into a fresh record.
#ifndef TARN_UTILS_INI_H_
#define TARN_UTILS_INI_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/status.h"

namespace tarn::ini {

class Schema {
 public:
  // Starts a section: the keys bound next belong to it.
  Schema& Section(std::string_view name);

  // Bind a key of the current section to a field that outlives the parse.
  Schema& Text(std::string_view key, std::string* field);
  Schema& Int32(std::string_view key, int32_t* field);
  Schema& Int64(std::string_view key, int64_t* field);
  Schema& Bool(std::string_view key, bool* field);
  Schema& List(std::string_view key, std::vector<std::string>* field);

  using Field = std::variant<std::string*, int32_t*, int64_t*, bool*, std::vector<std::string>*>;
  struct KeyBinding {
    std::string name;
    Field field;
  };
  struct SectionBinding {
    std::string name;
    std::vector<KeyBinding> keys;
  };
  const std::vector<SectionBinding>& sections() const { return sections_; }

 private:
  Schema& Bind(std::string_view key, Field field);
  std::vector<SectionBinding> sections_;
};

// Parses text; origin (normally the file path) prefixes error texts.
Status Parse(std::string_view text, const Schema& schema, std::string_view origin = {});

// Reads the whole file at path and parses it.
Status ParseFile(const std::string& path, const Schema& schema);

}  // namespace tarn::ini

#endif  // TARN_UTILS_INI_H_
