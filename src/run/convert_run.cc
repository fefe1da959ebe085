/*
 * Runs the dashboard conversion from the given flags to the written files. runConvert finds the
 * inputs, loads the catalog and checks the flags, then chooses one of two paths: toProvisioning
 * reads all inputs and converts them together into one folder, and toFiles has RunFleet call
 * stageDashboard on each input. Both check for overwrites before they read a dashboard. In
 * toFiles, one DashboardUIDs object is shared by the otherwise separate inputs.
 */
#include "run/convert_run.h"

#include <filesystem>
#include <optional>

#include "base/strings.h"
#include "base/walk.h"
#include "pull/manifest.h"
#include "run/ai_provider.h"
#include "run/dashboard_job.h"
#include "run/dashboard_uids.h"
#include "run/fleet.h"
#include "run/mapping_files.h"
#include "run/output.h"
#include "run/report.h"

namespace dashlift::run {
namespace {

namespace fs = std::filesystem;

// The flags that only go with --provisioning.
Status checkProvisioningFlags(const convertFlags& flags) {
  if (flags.provisioningGiven && !flags.output.empty()) {
    return Status::Error("--provisioning and --output cannot be used together");
  }
  // The separate given flag tells an empty folder argument from a missing option; the string alone
  // would look the same in both cases.
  if (flags.provisioningGiven && flags.provisioning.empty()) {
    return Status::Error("--provisioning needs a folder");
  }
  if (flags.folderTitleGiven && !flags.provisioningGiven) {
    return Status::Error("--folder-title needs --provisioning");
  }
  if (!flags.foldersFrom.empty() && !flags.provisioningGiven) {
    return Status::Error("--folders-from needs --provisioning");
  }
  return Status();
}

// Every input into the provisioning folder, all read before any is written.
Status toProvisioning(const convertFlags& flags, const std::vector<std::string>& paths,
                      const translate::Catalog& catalog, std::ostream& out, std::ostream& err) {
  const fs::path dir(flags.provisioning);
  RunFiles files{paths, flags.mappings,
                 [&](size_t i) -> std::vector<std::string> {
                   return {(dir / "dashboards" / BaseName(resolveOutput(paths[i], ""))).string()};
                 },
                 {{"--provisioning", (dir / "dashboards.yaml").string()}}};
  // This path has no way to go on past one bad input, so any conflict ends the run, before the
  // manifest or an input is read.
  Status s = firstOverwrite(checkOverwrites(files), paths);
  if (!s.ok()) return s;
  std::optional<pull::Folders> folders;
  if (!flags.foldersFrom.empty()) {
    StatusOr<pull::Folders> f = pull::Folders::Load(flags.foldersFrom);
    if (!f.ok()) return f.status().Wrap("--folders-from");
    folders = std::move(f).value();
  }
  StatusOr<std::vector<Input>> inputs = readInputs(paths, flags.maxInputMiB << 20);
  if (!inputs.ok()) return inputs.status();
  StatusOr<ai::ProviderPtr> provider =
      resolveAIProvider(flags.ai, flags.aiProvider, flags.aiKey);
  if (!provider.ok()) return provider.status();
  // folders lives in this function and is lent to the call as a pointer; null means no manifest
  // was named.
  return convertToProvisioning(*inputs, flags.provisioning, flags.folderTitle, *provider,
                               catalog, out, err, folders ? &*folders : nullptr);
}

// Every input to its own file (or to -o), through the fleet.
Status toFiles(const convertFlags& flags, const std::vector<std::string>& paths,
               const translate::Catalog& catalog, std::ostream& out, std::ostream& err) {
  // Nothing may be written over what the run reads: an input overwritten
  // would convert next time as an empty dashboard. One -o for all inputs,
  // or the report, is the run's own fault; an input's default output only
  // that input's.
  RunFiles files{paths, flags.mappings, nullptr, {}};
  if (flags.output.empty()) {
    files.outputs = [&](size_t i) -> std::vector<std::string> {
      return {resolveOutput(paths[i], "")};
    };
  } else {
    files.runOutputs.emplace_back("-o", flags.output);
  }
  if (!flags.report.empty()) files.runOutputs.emplace_back("--report", flags.report);
  const OverwriteCheck overwrites = checkOverwrites(files);
  if (!overwrites.run.ok()) return overwrites.run;
  if (!flags.keepGoing) {
    Status s = firstOverwrite(overwrites, paths);
    if (!s.ok()) return s;
  }
  ai::ProviderPtr provider;
  FleetOptions opts;
  opts.keepGoing = flags.keepGoing;
  opts.jobs = flags.jobs;
  opts.forceJobs = flags.forceJobs;
  opts.toFiles = flags.output != "-";
  opts.progress = true;
  opts.maxInputBytes = flags.maxInputMiB << 20;
  opts.ready = [&]() -> Status {
    StatusOr<ai::ProviderPtr> p = resolveAIProvider(flags.ai, flags.aiProvider, flags.aiKey);
    if (!p.ok()) return p.status();
    provider = *p;
    return Status();
  };
  // One object serves all inputs and has to outlive RunFleet, whose callbacks refer to it. Each
  // input is known to it by its index i: Ask and Settle go through the closures given to
  // stageDashboard, Pass through converted.
  DashboardUIDs uids(paths);
  opts.converted = [&uids](size_t i) { uids.Pass(i); };
  PrepareFunc prepare = [&](size_t i, const std::string& path, std::string content) {
    // Reached with a conflict only under keepGoing, since otherwise the run has already ended
    // above. Returning the status refuses this input before it is staged.
    if (!overwrites.inputs[i].ok()) {
      Prepared refused;
      refused.status = overwrites.inputs[i];
      return refused;
    }
    // The closures copy i, a parameter of this call, and so stay valid if they are kept after it
    // returns; a reference to i would dangle.
    return stageDashboard(
        path, std::move(content), flags.output, provider, catalog,
        ClaimUID{[&uids, i](const std::string& uid,
                            const std::string& id) { uids.Ask(i, uid, id); },
                 [&uids, i](std::string* w) { return uids.Settle(i, w); }});
  };
  std::vector<FileOutcome> outcomes;
  Status s = RunFleet(paths, opts, prepare, out, err, &outcomes);
  // Written whatever s says; a report failure is returned only when the run itself succeeded.
  if (!flags.report.empty()) {
    Status r = writeReport(flags.report, ReportKind::kDashboards, outcomes);
    if (!r.ok() && s.ok()) return r;
  }
  return s;
}

}  // namespace

Status runConvert(const convertFlags& flags, std::ostream& out, std::ostream& err) {
  Status s = checkFleetFlags(flags.jobs, flags.forceJobs, flags.report);
  if (!s.ok()) return s;
  // The inputs are found while the built-in catalog is still being read
  // (see main); failures keep their order.
  StatusOr<std::vector<std::string>> paths = ExpandInputs(flags.inputs);
  // Worked out here but reported last, so errors about mappings, flags or missing inputs come
  // first. When the search failed there are no paths to compare; OK stands in, and the search's
  // own failure is returned before this is looked at.
  const Status distinct = paths.ok() ? checkDistinctOutputs(*paths, flags.output) : Status();
  StatusOr<translate::Catalog> catalog = loadCatalog(flags.mappings);
  if (!catalog.ok()) return catalog.status();
  s = checkProvisioningFlags(flags);
  if (!s.ok()) return s;
  if (!paths.ok()) return paths.status();
  if (paths->empty()) return Status::Error("no .json inputs found");
  if (!distinct.ok()) return distinct;
  if (flags.provisioningGiven) return toProvisioning(flags, *paths, *catalog, out, err);
  return toFiles(flags, *paths, *catalog, out, err);
}

}  // namespace dashlift::run
