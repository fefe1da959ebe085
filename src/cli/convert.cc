// The convert command: Datadog dashboards to Grafana dashboards.
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/ai_provider.h"
#include "cli/commands.h"
#include "cli/convert_file.h"
#include "cli/output.h"
#include "cli/mapping_files.h"

namespace dashlift::cli {
namespace {

struct convertFlags {
  std::string output;
  std::string provisioning;
  std::string folderTitle = "dashlift";
  std::vector<std::string> mappings;
  bool ai = false;
  std::string aiProvider;
  std::string aiKey;
  size_t maxInputMiB = kDefaultMaxInputBytes >> 20;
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
  return Command{app, [args, flags, provisioning, folderTitle]() -> Status {
                   Status s = RequireArgs(*args, 1);
                   if (!s.ok()) return s;
                   StatusOr<translate::Catalog> catalog = loadCatalog(flags->mappings);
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
                   StatusOr<std::vector<Input>> inputs =
                       readInputs(*args, flags->maxInputMiB << 20);
                   if (!inputs.ok()) return inputs.status();
                   s = checkDistinctOutputs(*args, flags->output);
                   if (!s.ok()) return s;
                   StatusOr<ai::ProviderPtr> provider =
                       resolveAIProvider(flags->ai, flags->aiProvider, flags->aiKey);
                   if (!provider.ok()) return provider.status();
                   if (provisioning->count() > 0) {
                     return convertToProvisioning(*inputs, flags->provisioning,
                                                  flags->folderTitle, *provider, *catalog, std::cout);
                   }
                   return convertAll(*inputs, flags->output, *provider, *catalog, std::cout);
                 }};
}

}  // namespace dashlift::cli
