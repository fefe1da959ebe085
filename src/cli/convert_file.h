// The work of the convert command, kept apart from the command-line parser
// so that it can be tested on plain values.
#ifndef DASHLIFT_CLI_CONVERT_FILE_H_
#define DASHLIFT_CLI_CONVERT_FILE_H_

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "base/files.h"
#include "base/status.h"
#include "cli/fleet.h"
#include "dashboards/convert.h"
#include "translate/catalog.h"

namespace dashlift::cli {

// One input file as given on the command line and its whole content.
struct Input {
  std::string path;
  std::string content;
};

// Reads every input before anything is converted. The first failure is
// "<path>: reading input: <cause>"; an input over maxBytes is refused with
// a hint to raise --max-input-mib.
StatusOr<std::vector<Input>> readInputs(const std::vector<std::string>& paths,
                                        size_t maxBytes = kDefaultMaxInputBytes);

// Converts one Datadog dashboard export and writes the Grafana dashboard to
// resolveOutput(inputPath, outputPath) ("-": the document and a newline to
// out). provider may be null (no AI repair). Returns the summary line
// (without newline); errors are "parsing Datadog JSON: ...",
// "serialising Grafana JSON: ..." or "writing output: ...", and nothing is
// written on failure.
StatusOr<std::string> convertFile(const std::string& inputPath, std::string_view raw,
                                  const std::string& outputPath, const ai::ProviderPtr& provider,
                                  const translate::Catalog& catalog, std::ostream& out = std::cout);

// The same conversion into memory, for RunFleet: nothing is written.
Prepared prepareDashboard(const std::string& inputPath, std::string_view raw,
                          const std::string& outputPath, const ai::ProviderPtr& provider,
                          const translate::Catalog& catalog);

// The same for a fleet run, owning the input so it goes once parsed: the
// document is written piece by piece straight into a staged file beside its
// destination (Prepared::staged), never whole in memory. Standard output,
// or a run that holds secrets to redact, take prepareDashboard's way.
Prepared stageDashboard(const std::string& inputPath, std::string raw,
                        const std::string& outputPath, const ai::ProviderPtr& provider,
                        const translate::Catalog& catalog);

// The report figures of one converted dashboard: TODO targets by reason
// (the word after "# TODO:", or "no mapping" with the metric it names),
// and widgets of unsupported types (the panels titled "TODO: <type> — …").
FileStats dashboardStats(const dashboards::Result& r);

// "%-50s  panels=%d  targets=%d  converted=%d (%d%%)  todos=%d" with the
// percentage truncated toward zero (0 when there are no targets).
std::string summaryLine(const std::string& name, int64_t panels, int64_t total,
                        int64_t converted, int64_t todos);

// Converts the inputs one after another, printing each summary line to out.
// The first failure ends the run as "<path>: <cause>"; outputs written
// before it stay.
Status convertAll(const std::vector<Input>& inputs, const std::string& outputPath,
                  const ai::ProviderPtr& provider, const translate::Catalog& catalog,
                  std::ostream& out = std::cout);

// Converts every input into dir/dashboards/<name>_grafana.json and writes
// the provider file dir/dashboards.yaml that loads that folder into the
// Grafana folder titled folderTitle. Two inputs that would land on the same
// file are refused before anything is written.
Status convertToProvisioning(const std::vector<Input>& inputs, const std::string& dir,
                             const std::string& folderTitle, const ai::ProviderPtr& provider,
                             const translate::Catalog& catalog, std::ostream& out = std::cout);

}  // namespace dashlift::cli

#endif  // DASHLIFT_CLI_CONVERT_FILE_H_
