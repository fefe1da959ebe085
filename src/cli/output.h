// Naming of conversion outputs, shared by convert and convert-alerts.
#ifndef DASHLIFT_CLI_OUTPUT_H_
#define DASHLIFT_CLI_OUTPUT_H_

#include <string>
#include <vector>

#include "base/status.h"

namespace dashlift::cli {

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

}  // namespace dashlift::cli

#endif  // DASHLIFT_CLI_OUTPUT_H_
