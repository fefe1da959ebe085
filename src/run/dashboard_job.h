// The work of the convert command, kept apart from the command-line parser
// so that it can be tested on plain values.
#ifndef DASHLIFT_RUN_DASHBOARD_JOB_H_
#define DASHLIFT_RUN_DASHBOARD_JOB_H_

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "base/files.h"
#include "base/status.h"
#include "run/fleet.h"
#include "dashboards/convert.h"
#include "pull/manifest.h"
#include "translate/catalog.h"

namespace dashlift::run {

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

// The failures readInputs would report, found without reading the regular
// files: those are read one at a time as they are converted, which keeps
// the memory of a run to the files in hand. Anything else (a pipe, a
// device) is read now, and its content is the entry of its index.
StatusOr<std::vector<std::optional<std::string>>> probeInputs(
    const std::vector<std::string>& paths, size_t maxBytes = kDefaultMaxInputBytes);

// "reading input: <cause>", with a hint when the cause is the size limit.
Status readingInput(const Status& cause);

// Settles the UID of a dashboard with the rest of the run, in two steps:
// ask names the UID its title gives (and the export's Datadog id, "" when it
// has none), as soon as it is read; settle, once it is converted, returns
// the UID to write and sets *warning when that is not the one asked for.
// Both empty: the UID stays.
struct ClaimUID {
  std::function<void(const std::string& uid, const std::string& dashboardID)> ask;
  std::function<std::string(std::string* warning)> settle;
};

// Converts one Datadog dashboard export and writes the Grafana dashboard to
// resolveOutput(inputPath, outputPath) ("-": the document and a newline to
// out). provider may be null (no AI repair), claim too (the UID stays).
// Returns the summary line (without newline); warnings (may be null) gets
// the lines for standard error. Errors are "parsing Datadog JSON: ...",
// "looks like a Datadog monitor, not a dashboard (use convert-alerts)" and
// the like for another kind of document, "serialising Grafana JSON: ..." or
// "writing output: ...", and nothing is written on failure.
StatusOr<std::string> convertFile(const std::string& inputPath, std::string_view raw,
                                  const std::string& outputPath, const ai::ProviderPtr& provider,
                                  const translate::Catalog& catalog, std::ostream& out = std::cout,
                                  const ClaimUID& claim = {},
                                  std::vector<std::string>* warnings = nullptr);

// The same conversion into memory, for RunFleet: nothing is written.
Prepared prepareDashboard(const std::string& inputPath, std::string_view raw,
                          const std::string& outputPath, const ai::ProviderPtr& provider,
                          const translate::Catalog& catalog, const ClaimUID& claim = {});

// The same for a fleet run, owning the input so it goes once parsed: the
// document is written piece by piece straight into a staged file beside its
// destination (Prepared::staged), never whole in memory. Standard output,
// or a run that holds secrets to redact, take prepareDashboard's way.
Prepared stageDashboard(const std::string& inputPath, std::string raw,
                        const std::string& outputPath, const ai::ProviderPtr& provider,
                        const translate::Catalog& catalog, const ClaimUID& claim = {});

// The report figures of one converted dashboard: TODO targets by the kind
// of their reason ("no mapping" with the metric it names, also for a
// formula over it), and widgets of unsupported types by type.
FileStats dashboardStats(const dashboards::Result& r);

// "%-50s  panels=%d  targets=%d  converted=%d (%d%%)  todos=%d" with the
// percentage truncated toward zero (0 when there are no targets).
std::string summaryLine(const std::string& name, int64_t panels, int64_t total,
                        int64_t converted, int64_t todos);

// Converts the inputs one after another, printing each summary line to out
// (to err when the document went to out) and UID warnings to err. The first
// failure ends the run as "<path>: <cause>"; outputs written before it stay.
Status convertAll(const std::vector<Input>& inputs, const std::string& outputPath,
                  const ai::ProviderPtr& provider, const translate::Catalog& catalog,
                  std::ostream& out = std::cout, std::ostream& err = std::cerr);

// Converts every input into dir/dashboards/<name>_grafana.json and writes
// the provider file dir/dashboards.yaml that loads that folder into the
// Grafana folder titled folderTitle. Two inputs that would land on the same
// file are refused before anything is written.
//
// With folders (a pull's manifest, --folders-from), each dashboard goes to
// the folder of its first dashboard list (folderTitle when it has none):
// dir/dashboards/<folder>/ per folder, one provider each.
Status convertToProvisioning(const std::vector<Input>& inputs, const std::string& dir,
                             const std::string& folderTitle, const ai::ProviderPtr& provider,
                             const translate::Catalog& catalog, std::ostream& out = std::cout,
                             std::ostream& err = std::cerr,
                             const pull::Folders* folders = nullptr);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_DASHBOARD_JOB_H_
