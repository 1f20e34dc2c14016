/*
 * Reads the argument list in one left-to-right pass into a FlagParse, and builds the usage text.
 * Options read before an error stay set in flags, so a caller must look at ok first, as Main does.
 * A repeated option keeps its last value, and whatever follows the stopping point is dropped
 * without an error.
 */
#include "agent_main/flags.h"

#include "utils/fmt.h"

namespace tarn::agent_main {
namespace {

// Only these exact spellings count, so "yes" fails; *out is written only on success.
bool ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (s == t) return *out = true, true;
  for (const char* f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

}  // namespace

FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends parsing
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.ok = false;
      r.error = Sprintf("bad flag syntax: %s", arg);
      return r;
    }
    bool has_value = false;
    std::string value;
    // Splits at the first '=' only: "-c=a=b" gives name "c" and value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "v" || name == "t" || name == "g") {
      // A bare option means true and never takes the next argument: "-t false" sets test, then
      // parsing ends at "false".
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        r.ok = false;
        r.error = Sprintf("invalid boolean value %q for -%s: parse error", value, name);
        return r;
      }
      (name == "h"   ? r.flags.help
       : name == "v" ? r.flags.version
       : name == "t" ? r.flags.test
                     : r.flags.generate) = b;
    } else if (name == "c") {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          r.ok = false;
          r.error = Sprintf("flag needs an argument: -%s", name);
          return r;
        }
        // Taken whatever it looks like: "-c -t" sets conf_dir to "-t", and advancing i keeps it
        // from being parsed again.
        value = args[++i];
      }
      r.flags.conf_dir = value;
    } else {
      r.ok = false;
      r.error = Sprintf("flag provided but not defined: -%s", name);
      return r;
    }
  }
  return r;
}

// The default shown comes from a fresh Flags, so it follows the initializer there.
std::string FlagUsage(const std::string& program) {
  return Sprintf(
      "Usage of %s:\n"
      "  -c string\n"
      "    \troot path of config file (default %q)\n"
      "  -g\tto print a fresh random SecurityToken, then exit\n"
      "  -h\tto show help\n"
      "  -t\tto check the configuration and key file, then exit (0: fit to start)\n"
      "  -v\tto show version of agent\n",
      program, Flags{}.conf_dir);
}

}  // namespace tarn::agent_main
