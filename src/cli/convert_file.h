// The work of the convert command, kept apart from the command-line parser
// so that it can be tested on plain values.
#ifndef DASHLIFT_CLI_CONVERT_FILE_H_
#define DASHLIFT_CLI_CONVERT_FILE_H_

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "base/status.h"
#include "cli/fleet.h"
#include "converter/convert.h"

namespace dashlift::cli {

// One input file as given on the command line and its whole content.
struct Input {
  std::string path;
  std::string content;
};

// Reads every input before anything is converted. The first failure is
// "<path>: reading input: <cause>".
StatusOr<std::vector<Input>> readInputs(const std::vector<std::string>& paths);

// Converts one Datadog dashboard export and writes the Grafana dashboard to
// resolveOutput(inputPath, outputPath) ("-": the document and a newline to
// out). provider may be null (no AI repair). Returns the summary line
// (without newline); errors are "parsing Datadog JSON: ...",
// "serialising Grafana JSON: ..." or "writing output: ...", and nothing is
// written on failure.
StatusOr<std::string> convertFile(const std::string& inputPath, std::string_view raw,
                                  const std::string& outputPath, const ai::ProviderPtr& provider,
                                  std::ostream& out = std::cout);

// The same conversion into memory, for RunFleet: nothing is written.
Prepared prepareDashboard(const std::string& inputPath, std::string_view raw,
                          const std::string& outputPath, const ai::ProviderPtr& provider);

// The report figures of one converted dashboard: TODO targets by reason
// (the word after "# TODO:", or "no mapping" with the metric it names),
// and widgets of unsupported types (the panels titled "TODO: <type> — …").
FileStats dashboardStats(const converter::Result& r);

// "%-50s  panels=%d  targets=%d  converted=%d (%d%%)  todos=%d" with the
// percentage truncated toward zero (0 when there are no targets).
std::string summaryLine(const std::string& name, int64_t panels, int64_t total,
                        int64_t converted, int64_t todos);

// Converts the inputs one after another, printing each summary line to out.
// The first failure ends the run as "<path>: <cause>"; outputs written
// before it stay.
Status convertAll(const std::vector<Input>& inputs, const std::string& outputPath,
                  const ai::ProviderPtr& provider, std::ostream& out = std::cout);

}  // namespace dashlift::cli

#endif  // DASHLIFT_CLI_CONVERT_FILE_H_
