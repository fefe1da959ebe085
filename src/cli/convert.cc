// The convert command: Datadog dashboards to Grafana dashboards.
#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace dashlift::cli {

Command newConvertCmd(CLI::App* root) {
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* app = AddCommand(root,
                             {"convert <input.json> [<input2.json> ...]",
                              "Convert Datadog dashboard JSON to Grafana dashboard JSON", ""},
                             args.get());
  return Command{app, [args]() { return RequireArgs(*args, 1); }};
}

}  // namespace dashlift::cli
