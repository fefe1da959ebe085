// The work of the convert-alerts command, kept apart from the command-line
// parser so that it can be tested on plain values: read every monitor file,
// convert them all, then write one JSON array of Grafana alert rules per
// file and print one summary line each.
#ifndef DASHLIFT_RUN_ALERTS_JOB_H_
#define DASHLIFT_RUN_ALERTS_JOB_H_

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "alerts/monitor_convert.h"
#include "base/status.h"
#include "ai/provider.h"
#include "run/dashboard_job.h"
#include "run/fleet.h"
#include "datadog/monitor.h"
#include "translate/catalog.h"
#include "pull/manifest.h"

namespace dashlift::run {

// The command's flag values and positional arguments.
struct convertAlertsFlags {
  std::vector<std::string> inputs;
  std::string output;  // "" = <input>_grafana.json, "-" = standard output
  std::vector<std::string> mappings;  // --mapping files, in order
  std::string group;   // "" = from the integration tag or the file name
  std::string folderUID;
  std::string mimirUID = "mimir";
  std::string lokiUID = "loki";
  bool ai = false;
  std::string aiProvider;
  std::string aiKey;
  size_t maxInputMiB = kDefaultMaxInputBytes >> 20;
  std::string format = "api";  // api, provisioning or prometheus
  bool withTests = false;      // promtool tests beside prometheus rules
  std::string folderTitle = "dashlift";  // folder of provisioned rule groups
  // A pull's manifest: each monitor's rules go to the folder named by its
  // "team:" tag (folderUID / folderTitle when it has none).
  std::string foldersFrom;
  const pull::Folders* folders = nullptr;  // loaded from foldersFrom by runConvertAlerts
  bool keepGoing = false;
  int jobs = 1;
  bool forceJobs = false;
  std::string report;
};

// The converted rules of one input file.
struct alertFileResult {
  std::string input;
  std::string groupName;
  std::vector<alerts::AlertRule> rules;
  std::string monitorKey;  // "id:<id>", else "name:<name>": the root of stable rule UIDs
  std::string team;        // the value of the monitor's first "team:" tag
  std::string query;       // the monitor's query, for checking AI answers
  datadog::Monitor monitor;  // unwrapped, for the raw series of --with-tests
};

// The folder of a result's rules: with flags.folders, the team of the
// monitor in the manifest (else its own team tag); otherwise, and for a
// monitor without team, the folder flags.
std::string alertFolderUID(const alertFileResult& res, const convertAlertsFlags& flags);
std::string alertFolderTitle(const alertFileResult& res, const convertAlertsFlags& flags);

// Decodes, unwraps and converts one input. A failure does not name the
// file: "parsing Datadog JSON: ...", "monitor has no name", "looks like a
// Datadog dashboard, not a monitor (use convert)" and the like.
StatusOr<alertFileResult> convertAlertInput(const Input& in, const std::string& group,
                                            const translate::Catalog& catalog);

// convertAlertInput of every input, in order. The first failure ends the
// run, named "<path>: <why>", before anything is written.
StatusOr<std::vector<alertFileResult>> convertAlertInputs(const std::vector<Input>& inputs,
                                                          const std::string& group,
                                                          const translate::Catalog& catalog);

// Writes each result in flags.format to its destination and prints its
// summary line to out (to err when the document went to out): api, a JSON array of Grafana rules; provisioning,
// Grafana's alerting provisioning YAML (<input>_grafana.yaml); prometheus,
// rule groups (<input>_prometheus.yaml for PromQL, <input>_loki.yaml for
// LogQL, each only when it has rules; with tests <input>_prometheus_test.yaml,
// whose tests drive the raw series of each query where catalog is given)
// with placeholder rules left out and listed on err. A failure
// ("<path>: serialising Grafana JSON: ...", "<path>: writing output: ...")
// ends the run; files written before it stay, and the failing file is not
// touched.
Status writeAlertResults(const std::vector<alertFileResult>& results,
                         const convertAlertsFlags& flags, std::ostream& out,
                         std::ostream& err = std::cerr,
                         const translate::Catalog* catalog = nullptr);

// The stable UID of a rule in the provisioning and prometheus formats: from
// the monitor key and the rule's threshold level (its severity, else its
// place).
std::string monitorRuleUID(const alertFileResult& res, size_t index);

// "%-50s  group=%-20s  rules=%d  todos=%d" (padding in code points).
std::string alertSummaryLine(const std::string& name, const std::string& group, int64_t rules,
                             int64_t todos);

// One monitor file converted into memory, for RunFleet (AI repair, when
// provider is set, covers this file's TODO rules).
Prepared prepareAlerts(const std::string& path, const std::string& content,
                       const convertAlertsFlags& flags, const ai::Provider* provider,
                       const translate::Catalog& catalog);

// The whole run: load the mapping files, read, check the output flag,
// convert, write.
Status runConvertAlerts(const convertAlertsFlags& flags, std::ostream& out = std::cout,
                        std::ostream& err = std::cerr);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_ALERTS_JOB_H_
