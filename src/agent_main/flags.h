// Command line of tarn-agent: single-dash options in the usual Unix-tool
// style of "-name", "-name=value" or "-name value" ("--name" is accepted
// too). Parsing stops at the first argument that is not an option, or after
// "--".
//
// Not thread-safe; used by the main thread before anything else starts.
#ifndef TARN_AGENT_MAIN_FLAGS_H_
#define TARN_AGENT_MAIN_FLAGS_H_

#include <string>
#include <vector>

namespace tarn::agent_main {

struct Flags {
  bool help = false;                 // -h
  std::string conf_dir = "../conf";  // -c
  bool version = false;              // -v
  bool test = false;                 // -t: check the configuration, start nothing
  bool generate = false;             // -g: print a fresh random SecurityToken
};

struct FlagParse {
  Flags flags;
  bool ok = true;
  std::string error;  // the parser's message when !ok, e.g. "flag provided but not defined: -x"
};

FlagParse ParseFlags(const std::vector<std::string>& args);  // args without the program name

// The option list, one entry per option with its type, description and default.
std::string FlagUsage(const std::string& program);

}  // namespace tarn::agent_main

#endif  // TARN_AGENT_MAIN_FLAGS_H_
