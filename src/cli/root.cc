#include "cli/root.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/console.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "cli/commands.h"

namespace dashlift::cli {
namespace {

constexpr const char* kRootShort = "Migrate Datadog dashboards to Grafana/VOXA";
constexpr const char* kRootLong =
    "dashlift converts Datadog dashboard JSON exports to Grafana dashboard JSON.\n"
    "Supports timeseries, stat, table, bargauge, heatmap, piechart, histogram, logs, and text "
    "panels.";

std::map<const CLI::App*, CommandDoc>& Docs() {
  static std::map<const CLI::App*, CommandDoc> docs;
  return docs;
}

// Flag column text: "-o, --output string" / "    --ai".
std::string FlagName(const CLI::Option* opt) {
  std::string shorts, longs;
  for (const auto& s : opt->get_snames()) shorts = "-" + s;
  for (const auto& l : opt->get_lnames()) longs = "--" + l;
  std::string out = shorts.empty() ? "    " + longs : shorts + ", " + longs;
  if (!opt->get_type_name().empty()) out += " string";
  return out;
}

std::string FlagsBlock(const CLI::App* app) {
  std::vector<const CLI::Option*> opts;
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->nonpositional()) continue;
    opts.push_back(opt);
  }
  std::sort(opts.begin(), opts.end(), [](const CLI::Option* a, const CLI::Option* b) {
    return a->get_lnames() < b->get_lnames();
  });
  size_t width = 0;
  for (const CLI::Option* opt : opts) width = std::max(width, FlagName(opt).size());
  std::ostringstream out;
  for (const CLI::Option* opt : opts) {
    std::string desc = opt->get_description();
    const std::string def = opt->get_default_str();
    if (!opt->get_type_name().empty() && !def.empty()) desc += " (default \"" + def + "\")";
    out << "  " << PadRight(FlagName(opt), width) << "   " << desc << "\n";
  }
  return out.str();
}

std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

std::string Usage(const CLI::App* app) {
  std::ostringstream out;
  out << "Usage:\n";
  if (app->get_parent() == nullptr) {
    out << "  " << app->get_name() << " [flags]\n";
    out << "  " << app->get_name() << " [command]\n\nAvailable Commands:\n";
    size_t width = 0;
    for (const CLI::App* sub : app->get_subcommands({})) width = std::max(width, sub->get_name().size());
    for (const CLI::App* sub : app->get_subcommands({})) {
      out << "  " << PadRight(sub->get_name(), width) << "   " << Docs()[sub].short_desc << "\n";
    }
  } else {
    const std::string parent = CommandPath(app->get_parent());
    out << "  " << parent << " " << Docs()[app].use << " [flags]\n";
  }
  out << "\nFlags:\n" << FlagsBlock(app);
  if (app->get_parent() == nullptr) {
    out << "\nUse \"" << app->get_name() << " [command] --help\" for more information about a command.\n";
  }
  return out.str();
}

class Formatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    const CommandDoc& doc = Docs()[app];
    std::string text = doc.long_desc.empty() ? doc.short_desc : doc.long_desc;
    return text + "\n\n" + Usage(app);
  }
};

// The deepest command that the parser reached, for the usage after an error.
const CLI::App* ChosenCommand(const CLI::App* app) {
  for (const CLI::App* sub : app->get_subcommands()) return ChosenCommand(sub);
  return app;
}

void PrintError(const CLI::App* app, const std::string& message) {
  std::cerr << "Error: " << message << "\n" << Usage(app);
}

// Variables that hold secrets, whether or not this run uses them: a key set
// in the environment must not show up in anything printed.
constexpr const char* kSecretVars[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                                       "DASHLIFT_GRAFANA_PASSWORD", "DASHLIFT_GRAFANA_TOKEN",
                                       "DD_API_KEY", "DD_APP_KEY"};
// Flags whose value is a secret, in any command.
constexpr const char* kSecretFlags[] = {"--ai-key", "--pass", "--token", "--api-key",
                                        "--app-key"};

void RegisterEnvSecrets() {
  for (const char* var : kSecretVars) {
    if (const char* v = std::getenv(var)) RegisterSecret(v);
  }
}

void RegisterFlagSecrets(const CLI::App* app) {
  for (const char* name : kSecretFlags) {
    const CLI::Option* opt = app->get_option_no_throw(name);
    if (opt == nullptr) continue;
    for (const std::string& v : opt->results()) RegisterSecret(v);
  }
}

int g_exit_status = 0;

// The parse and the chosen command; Execute adds the checks around it.
int Dispatch(int argc, char** argv);

}  // namespace

CLI::App* AddCommand(CLI::App* root, const CommandDoc& doc, std::vector<std::string>* args) {
  const std::string name = doc.use.substr(0, doc.use.find(' '));
  CLI::App* app = root->add_subcommand(name, doc.short_desc);
  Docs()[app] = doc;
  app->set_help_flag("-h,--help", "help for " + name);
  app->add_option("args", *args)
      ->expected(0, -1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return app;
}

void SetExitStatus(int code) { g_exit_status = code; }

Status RequireArgs(const std::vector<std::string>& args, size_t n) {
  if (args.size() >= n) return Status();
  return Status::Error("requires at least " + std::to_string(n) + " arg(s), only received " +
                       std::to_string(args.size()));
}

int Execute(int argc, char** argv) {
  InstallConsole();
  RegisterEnvSecrets();
  int code = 1;
  try {
    code = Dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "Error: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
  }
  if (Status s = FinishConsole(); !s.ok()) {
    // Only the exit status can tell a caller whose standard output is gone.
    std::cerr << "Error: " << s.message() << "\n";
    FinishConsole();
    code = 1;
  }
  return code;
}

namespace {

int Dispatch(int argc, char** argv) {
  CLI::App root(kRootShort, "dashlift");
  Docs()[&root] = CommandDoc{"dashlift", kRootShort, kRootLong};
  root.formatter(std::make_shared<Formatter>());
  root.set_help_flag("-h,--help", "help for dashlift");
  root.set_version_flag("-v,--version", std::string("dashlift version ") + version,
                        "version for dashlift");
  root.require_subcommand(0, 1);
  // A flag given twice takes its last value, as scripts that append
  // overrides expect; sub-commands inherit this.
  root.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::vector<Command> commands;
  commands.push_back(newPullCmd(&root));
  commands.push_back(newConvertCmd(&root));
  commands.push_back(newConvertAlertsCmd(&root));
  commands.push_back(newVerifyCmd(&root));
  commands.push_back(newAuditCmd(&root));
  commands.push_back(newAuditAlertsCmd(&root));
  commands.push_back(newPushCmd(&root));
  commands.push_back(newMappingCmd(&root));
  commands.push_back(newLintCmd(&root));
  for (Command& c : commands) c.app->formatter(root.get_formatter());

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << root.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << root.version() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* chosen = ChosenCommand(&root);
    // A help flag on a sub-command shows that command's help.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      std::cout << chosen->help();
      return 0;
    }
    PrintError(chosen, e.what());
    return 1;
  }

  for (Command& c : commands) {
    if (!c.app->parsed()) continue;
    RegisterFlagSecrets(c.app);
    Status s = c.run();
    if (!s.ok()) {
      PrintError(c.app, s.message());
      return 1;
    }
    return g_exit_status;
  }
  std::cout << root.help();
  return 0;
}

}  // namespace

}  // namespace dashlift::cli
