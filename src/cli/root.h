// The command tree. main() calls Execute; each sub-command lives in its own
// file and is added to the tree by NewRootCmd.
#ifndef DASHLIFT_CLI_ROOT_H_
#define DASHLIFT_CLI_ROOT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace CLI {
class App;
}

namespace dashlift::cli {

// Set at build time; the current release.
inline constexpr const char* version = "v0.2.2";

// One sub-command: its parser node and its action. The action runs only
// after the whole command line parsed; an error it returns is printed as
// "Error: <message>" followed by the command's usage.
struct Command {
  CLI::App* app = nullptr;
  std::function<Status()> run;
};

// For a command whose success still exits 1 (lint with findings): called by
// its action, it sets the exit status of a run that returns no error.
void SetExitStatus(int code);

// Texts shown by help and usage for one command.
struct CommandDoc {
  std::string use;    // usage line, e.g. "convert <input.json> [<input2.json> ...]"
  std::string short_desc;
  std::string long_desc;
};

// Creates a sub-command of root with its help texts. The positional
// arguments land in *args (any number; check the minimum with RequireArgs).
CLI::App* AddCommand(CLI::App* root, const CommandDoc& doc, std::vector<std::string>* args);

// "requires at least N arg(s), only received M" when args has fewer than n.
Status RequireArgs(const std::vector<std::string>& args, size_t n);

// Parses argv, runs the chosen command and returns the exit status:
// 0 on success (help and version included), 1 on any error.
int Execute(int argc, char** argv);

}  // namespace dashlift::cli

#endif  // DASHLIFT_CLI_ROOT_H_
