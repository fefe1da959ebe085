// Naming of conversion outputs, shared by convert and convert-alerts.
#ifndef DASHLIFT_RUN_OUTPUT_H_
#define DASHLIFT_RUN_OUTPUT_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace dashlift::run {

// output when not empty (then every input of the run shares it); otherwise
// input with its extension (from the last dot of its last path element)
// replaced by "_grafana.json": exports/board.prod.json gives
// exports/board.prod_grafana.json, dir.d/board gives dir.d/board_grafana.json.
std::string resolveOutput(const std::string& input, const std::string& output);

// Refuses a run in which two inputs would write the same file (no -o:
// each writes beside itself, so a.json and a.txt both give a_grafana.json):
// "a.json and a.txt would both write a_grafana.json". Paths are compared
// after resolving their folder (and the file, when it exists), so ./a.json
// and a.json collide too. With an output given, every input writing to it
// in turn is the documented behaviour and nothing is refused.
Status checkDistinctOutputs(const std::vector<std::string>& inputs, const std::string& output);

// What one run reads and writes, for checkOverwrites.
struct RunFiles {
  std::vector<std::string> inputs;
  std::vector<std::string> mappings;  // --mapping files
  // The files input i writes ("-" and empty ones are skipped).
  std::function<std::vector<std::string>(size_t i)> outputs;
  // Files written once for the whole run, with the flag that names them:
  // {"--report", "r.md"}, {"-o", "all.json"}.
  std::vector<std::pair<std::string, std::string>> runOutputs;
};

// Writes that would destroy a file the run reads, or land on another write
// of the run. Files are compared by what they are (FileIdentity: device and
// inode, links followed), never by spelling.
struct OverwriteCheck {
  // A file of the whole run on one the run reads or another write:
  // "--report board.json would overwrite the input board.json",
  // "--report out.json is the same file as the output out.json of a.json",
  // "--report r.json and -o r.json are the same file".
  Status run;
  // Per input, an output on a file the run reads: "output a_grafana.json
  // would overwrite the input a.json" (without the input's own name).
  std::vector<Status> inputs;
};
OverwriteCheck checkOverwrites(const RunFiles& files);

// The first failure of a check, for runs that stop at one: the run's, else
// "<input>: <reason>" of the first input.
Status firstOverwrite(const OverwriteCheck& check, const std::vector<std::string>& inputs);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_OUTPUT_H_
