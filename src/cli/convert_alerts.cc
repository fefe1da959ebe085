// The convert-alerts command: Datadog monitors to Grafana alert rules.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "run/alerts_job.h"

namespace dashlift::cli {

Command newConvertAlertsCmd(CLI::App* root) {
  auto flags = std::make_shared<run::convertAlertsFlags>();
  CLI::App* app = AddCommand(
      root,
      {"convert-alerts <monitor.json> [<monitor2.json> ...]",
       "Convert Datadog monitor JSON to Grafana alert rule JSON",
       "Converts Datadog monitor exports to Grafana managed alert rules (the provisioning\n"
       "API's JSON shape). Metric queries become PromQL, log queries become LogQL; anything\n"
       "that can't be mapped ships as a clearly-labeled TODO placeholder rule (a condition\n"
       "that can never fire) rather than being silently dropped.\n"
       "\n"
       "--mimir-uid/--loki-uid must match the datasource UIDs configured in your Grafana\n"
       "instance — unlike dashboards, alert rules reference a fixed datasource UID rather\n"
       "than a template variable."},
      &flags->inputs);
  app->add_option("-o,--output", flags->output,
                  "Output file path (default: <input>_grafana.json). Use '-' for stdout; only "
                  "valid with a single input file.");
  app->add_option("--mapping", flags->mappings,
                  "Mapping file (YAML or JSON) of metrics, tags and values; repeatable, a later "
                  "file overrides an earlier one")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_option("--group", flags->group,
                  "Override the Grafana rule group name (default: derived from the monitor's "
                  "integration tag or filename)");
  app->add_option("--folder-uid", flags->folderUID, "Target Grafana folder UID (empty = General)");
  app->add_option("--mimir-uid", flags->mimirUID,
                  "Mimir datasource UID configured in your Grafana instance")
      ->capture_default_str();
  app->add_option("--loki-uid", flags->lokiUID,
                  "Loki datasource UID configured in your Grafana instance")
      ->capture_default_str();
  app->add_option("--format", flags->format,
                  "Output format: api (provisioning API JSON), provisioning (Grafana alerting "
                  "file provisioning YAML) or prometheus (Prometheus/Mimir/Loki rule groups)")
      ->capture_default_str();
  app->add_flag("--with-tests", flags->withTests,
                "With --format prometheus: also write a promtool unit-test file per input");
  CLI::Option* folderTitle =
      app->add_option("--folder-title", flags->folderTitle,
                      "Folder title of the rule groups (with --format provisioning)")
          ->capture_default_str();
  app->add_option("--folders-from", flags->foldersFrom,
                  "A pull's manifest.json: each monitor's rules go to the folder named by its "
                  "team: tag (folder UID from the team name; --folder-uid/--folder-title when "
                  "it has none)");
  app->add_flag("--ai", flags->ai,
                "Use AI to fix TODO alert queries (auto-detects provider from env vars)");
  app->add_option(
      "--ai-provider", flags->aiProvider,
      "AI provider: anthropic, openai, gemini (reads key from env if --ai-key not set)");
  app->add_option("--ai-key", flags->aiKey, "API key for the AI provider (overrides env var)");
  addMaxInputFlag(app, &flags->maxInputMiB);
  addFleetFlags(app, &flags->keepGoing, &flags->jobs, &flags->forceJobs, &flags->report);
  return Command{app, [flags, folderTitle]() -> Status {
                   Status s = RequireArgs(flags->inputs, 1);
                   if (!s.ok()) return s;
                   if (folderTitle->count() > 0 && flags->format != "provisioning") {
                     return Status::Error("--folder-title needs --format provisioning");
                   }
                   return run::runConvertAlerts(*flags, std::cout);
                 }};
}

}  // namespace dashlift::cli
