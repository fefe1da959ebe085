// The convert command: Datadog dashboards to Grafana dashboards.
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "run/convert_run.h"

namespace dashlift::cli {

Command newConvertCmd(CLI::App* root) {
  auto flags = std::make_shared<run::convertFlags>();
  CLI::App* app = AddCommand(root,
                             {"convert <input.json> [<input2.json> ...]",
                              "Convert Datadog dashboard JSON to Grafana dashboard JSON", ""},
                             &flags->inputs);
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
  addFleetFlags(app, &flags->keepGoing, &flags->jobs, &flags->forceJobs, &flags->report);
  return Command{app, [flags, provisioning, folderTitle]() -> Status {
                   Status s = RequireArgs(flags->inputs, 1);
                   if (!s.ok()) return s;
                   flags->provisioningGiven = provisioning->count() > 0;
                   flags->folderTitleGiven = folderTitle->count() > 0;
                   return run::runConvert(*flags, std::cout, std::cerr);
                 }};
}

}  // namespace dashlift::cli
