// Naming of conversion outputs, shared by convert and convert-alerts.
#ifndef DASHLIFT_CLI_OUTPUT_H_
#define DASHLIFT_CLI_OUTPUT_H_

#include <string>

namespace dashlift::cli {

// output when not empty (then every input of the run shares it); otherwise
// input with its extension (from the last dot of its last path element)
// replaced by "_grafana.json": exports/board.prod.json gives
// exports/board.prod_grafana.json, dir.d/board gives dir.d/board_grafana.json.
std::string resolveOutput(const std::string& input, const std::string& output);

}  // namespace dashlift::cli

#endif  // DASHLIFT_CLI_OUTPUT_H_
