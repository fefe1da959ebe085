// The convert command: Datadog dashboards to Grafana dashboards.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "run/ai_provider.h"
#include "cli/commands.h"
#include "base/strings.h"
#include "base/walk.h"
#include "run/dashboard_job.h"
#include "run/dashboard_uids.h"
#include "run/mapping_files.h"
#include "run/output.h"
#include "run/report.h"

namespace dashlift::cli {
namespace {

namespace fs = std::filesystem;

struct convertFlags {
  std::string output;
  std::string provisioning;
  std::string folderTitle = "dashlift";
  std::string foldersFrom;
  std::vector<std::string> mappings;
  bool ai = false;
  std::string aiProvider;
  std::string aiKey;
  size_t maxInputMiB = kDefaultMaxInputBytes >> 20;
  bool keepGoing = false;
  int jobs = 1;
  bool forceJobs = false;
  std::string report;
};

}  // namespace

Command newConvertCmd(CLI::App* root) {
  auto args = std::make_shared<std::vector<std::string>>();
  auto flags = std::make_shared<convertFlags>();
  CLI::App* app = AddCommand(root,
                             {"convert <input.json> [<input2.json> ...]",
                              "Convert Datadog dashboard JSON to Grafana dashboard JSON", ""},
                             args.get());
  app->add_option("-o,--output", flags->output,
                  "Output file path (default: <input>_grafana.json). Use '-' for stdout.");
  CLI::Option* provisioning = app->add_option(
      "--provisioning", flags->provisioning,
      "Write the dashboards into DIR/dashboards/ with a Grafana provider file DIR/dashboards.yaml");
  CLI::Option* folderTitle =
      app->add_option("--folder-title", flags->folderTitle,
                      "Grafana folder of the provisioned dashboards (with --provisioning)")
          ->capture_default_str();
  app->add_option("--folders-from", flags->foldersFrom,
                  "A pull's manifest.json: with --provisioning each dashboard goes to the folder "
                  "of its first Datadog dashboard list (--folder-title when it has none)");
  app->add_option("--mapping", flags->mappings,
                  "Mapping file (YAML or JSON) of metrics, tags, values and logs (its logs: "
                  "section turns log queries into LogQL); repeatable, a later file overrides an "
                  "earlier one")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_flag("--ai", flags->ai,
                "Use AI to fix TODO expressions (auto-detects provider from env vars)");
  app->add_option("--ai-provider", flags->aiProvider,
                  "AI provider: anthropic, openai, gemini (reads key from env if --ai-key not set)");
  app->add_option("--ai-key", flags->aiKey, "API key for the AI provider (overrides env var)");
  addMaxInputFlag(app, &flags->maxInputMiB);
  run::addFleetFlags(app, &flags->keepGoing, &flags->jobs, &flags->forceJobs, &flags->report);
  return Command{app, [args, flags, provisioning, folderTitle]() -> Status {
                   Status s = RequireArgs(*args, 1);
                   if (!s.ok()) return s;
                   s = run::checkFleetFlags(flags->jobs, flags->forceJobs, flags->report);
                   if (!s.ok()) return s;
                   // The inputs are found while the built-in catalog is still
                   // being read (see main); failures keep their order.
                   StatusOr<std::vector<std::string>> paths = ExpandInputs(*args);
                   const Status distinct =
                       paths.ok() ? run::checkDistinctOutputs(*paths, flags->output) : Status();
                   StatusOr<translate::Catalog> catalog = run::loadCatalog(flags->mappings);
                   if (!catalog.ok()) return catalog.status();
                   if (provisioning->count() > 0 && !flags->output.empty()) {
                     return Status::Error("--provisioning and --output cannot be used together");
                   }
                   if (provisioning->count() > 0 && flags->provisioning.empty()) {
                     return Status::Error("--provisioning needs a folder");
                   }
                   if (folderTitle->count() > 0 && provisioning->count() == 0) {
                     return Status::Error("--folder-title needs --provisioning");
                   }
                   if (!flags->foldersFrom.empty() && provisioning->count() == 0) {
                     return Status::Error("--folders-from needs --provisioning");
                   }
                   if (!paths.ok()) return paths.status();
                   if (paths->empty()) return Status::Error("no .json inputs found");
                   if (!distinct.ok()) return distinct;
                   const size_t maxBytes = flags->maxInputMiB << 20;
                   if (provisioning->count() > 0) {
                     const fs::path dir(flags->provisioning);
                     run::RunFiles files{*paths, flags->mappings,
                                    [&](size_t i) -> std::vector<std::string> {
                                      return {(dir / "dashboards" /
                                               BaseName(run::resolveOutput((*paths)[i], "")))
                                                  .string()};
                                    },
                                    {{"--provisioning", (dir / "dashboards.yaml").string()}}};
                     s = run::firstOverwrite(run::checkOverwrites(files), *paths);
                     if (!s.ok()) return s;
                     std::optional<pull::Folders> folders;
                     if (!flags->foldersFrom.empty()) {
                       StatusOr<pull::Folders> f = pull::Folders::Load(flags->foldersFrom);
                       if (!f.ok()) return f.status().Wrap("--folders-from");
                       folders = std::move(f).value();
                     }
                     StatusOr<std::vector<run::Input>> inputs = run::readInputs(*paths, maxBytes);
                     if (!inputs.ok()) return inputs.status();
                     StatusOr<ai::ProviderPtr> provider =
                         run::resolveAIProvider(flags->ai, flags->aiProvider, flags->aiKey);
                     if (!provider.ok()) return provider.status();
                     return run::convertToProvisioning(*inputs, flags->provisioning,
                                                  flags->folderTitle, *provider, *catalog, std::cout,
                                                  std::cerr, folders ? &*folders : nullptr);
                   }
                   // Nothing may be written over what the run reads: an
                   // input overwritten would convert next time as an empty
                   // dashboard. One -o for all inputs, or the report, is
                   // the run's own fault; an input's default output only
                   // that input's.
                   run::RunFiles files{*paths, flags->mappings, nullptr, {}};
                   if (flags->output.empty()) {
                     files.outputs = [&](size_t i) -> std::vector<std::string> {
                       return {run::resolveOutput((*paths)[i], "")};
                     };
                   } else {
                     files.runOutputs.emplace_back("-o", flags->output);
                   }
                   if (!flags->report.empty()) files.runOutputs.emplace_back("--report", flags->report);
                   const run::OverwriteCheck overwrites = run::checkOverwrites(files);
                   if (!overwrites.run.ok()) return overwrites.run;
                   if (!flags->keepGoing) {
                     s = run::firstOverwrite(overwrites, *paths);
                     if (!s.ok()) return s;
                   }
                   ai::ProviderPtr provider;
                   run::FleetOptions opts;
                   opts.keepGoing = flags->keepGoing;
                   opts.jobs = flags->jobs;
                   opts.forceJobs = flags->forceJobs;
                   opts.toFiles = flags->output != "-";
                   opts.progress = true;
                   opts.maxInputBytes = maxBytes;
                   opts.ready = [&]() -> Status {
                     StatusOr<ai::ProviderPtr> p =
                         run::resolveAIProvider(flags->ai, flags->aiProvider, flags->aiKey);
                     if (!p.ok()) return p.status();
                     provider = *p;
                     return Status();
                   };
                   const std::string output = flags->output;
                   const translate::Catalog& cat = *catalog;
                   run::DashboardUIDs uids(*paths);
                   opts.converted = [&uids](size_t i) { uids.Pass(i); };
                   run::PrepareFunc prepare = [&](size_t i, const std::string& path,
                                             std::string content) {
                     if (!overwrites.inputs[i].ok()) {
                       run::Prepared refused;
                       refused.status = overwrites.inputs[i];
                       return refused;
                     }
                     return run::stageDashboard(
                         path, std::move(content), output, provider, cat,
                         run::ClaimUID{[&uids, i](const std::string& uid,
                                             const std::string& id) { uids.Ask(i, uid, id); },
                                  [&uids, i](std::string* w) { return uids.Settle(i, w); }});
                   };
                   std::vector<run::FileOutcome> outcomes;
                   s = run::RunFleet(*paths, opts, prepare, std::cout, std::cerr, &outcomes);
                   if (!flags->report.empty()) {
                     Status r =
                         run::writeReport(flags->report, run::ReportKind::kDashboards, outcomes);
                     if (!r.ok() && s.ok()) return r;
                   }
                   return s;
                 }};
}

}  // namespace dashlift::cli
