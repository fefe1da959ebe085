// The pull command: dashboards and monitors from the Datadog API into files.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "base/secrets.h"
#include "cli/commands.h"
#include "net/http.h"
#include "pull/client.h"
#include "pull/pull.h"

namespace dashlift::cli {
namespace {

constexpr const char* kPullLong =
    "Reads dashboards and monitors from the Datadog API into DIR/dashboards/ and\n"
    "DIR/monitors/ (<slug>--<id>.json, byte for byte as Datadog serves them), with\n"
    "DIR/manifest.json recording each object's id, title, modified_at, dashboard lists,\n"
    "tags, file and sha256. A second pull into the same DIR rewrites only what changed\n"
    "and removes nothing unless --prune. Keys come from DD_API_KEY and DD_APP_KEY (or\n"
    "--api-key and --app-key). Rate limits (429) wait for X-RateLimit-Reset, server\n"
    "errors and broken connections are retried with back-off; an object that fails is\n"
    "reported and the others go on; the exit status is 1 when anything failed.";

struct pullFlags {
  std::vector<std::string> args;
  std::string dir = "datadog";
  std::string site = "datadoghq.com";
  std::string apiURL;
  std::string apiKey;
  std::string appKey;
  bool dashboards = false;
  bool monitors = false;
  std::vector<std::string> filters;
  bool prune = false;
  int jobs = 4;
  double timeoutSeconds = 30;
  double deadlineSeconds = 0;
};

}  // namespace

Command newPullCmd(CLI::App* root) {
  auto flags = std::make_shared<pullFlags>();
  CLI::App* app = AddCommand(
      root, {"pull", "Export dashboards and monitors from the Datadog API", kPullLong},
      &flags->args);
  app->add_option("-o,--output", flags->dir, "Folder to pull into")->capture_default_str();
  app->add_option("--site", flags->site,
                  "Datadog site: datadoghq.com, datadoghq.eu, us3.datadoghq.com, "
                  "us5.datadoghq.com, ap1.datadoghq.com or ddog-gov.com (API at https://api.<site>)")
      ->capture_default_str();
  app->add_option("--api-url", flags->apiURL,
                  "API address instead of the site's (a proxy, a test server)");
  app->add_option("--api-key", flags->apiKey, "Datadog API key (default: $DD_API_KEY)");
  app->add_option("--app-key", flags->appKey, "Datadog application key (default: $DD_APP_KEY)");
  app->add_flag("--dashboards", flags->dashboards,
                "Pull dashboards (with their dashboard lists); neither flag pulls both kinds");
  app->add_flag("--monitors", flags->monitors, "Pull monitors");
  app->add_option("--filter", flags->filters,
                  "Pull only matching objects: tag:<tag> needs that tag, other text a substring "
                  "of the title or name (case-insensitive); repeatable, all must match")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_flag("--prune", flags->prune,
                "Remove the files of objects Datadog no longer lists");
  app->add_option("-j,--jobs", flags->jobs, "Requests at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app->add_option("--timeout", flags->timeoutSeconds, "Time-out of one request, in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 3600.0));
  app->add_option("--deadline", flags->deadlineSeconds,
                  "Whole run at most this many seconds; requests not done by then fail (0: none)")
      ->check(CLI::Range(0.0, 864000.0));
  return Command{app, [flags]() -> Status {
                   if (!flags->args.empty()) {
                     return Status::Error("unexpected argument \"" + flags->args.front() +
                                          "\" (pull takes flags only)");
                   }
                   std::string base = flags->apiURL;
                   if (base.empty()) {
                     StatusOr<std::string> url = pull::SiteURL(flags->site);
                     if (!url.ok()) return url.status();
                     base = *url;
                   }
                   while (!base.empty() && base.back() == '/') base.pop_back();
                   pull::ClientOptions copts;
                   copts.baseURL = base;
                   copts.apiKey = flags->apiKey;
                   copts.appKey = flags->appKey;
                   if (copts.apiKey.empty()) {
                     if (const char* v = std::getenv("DD_API_KEY")) copts.apiKey = v;
                   }
                   if (copts.appKey.empty()) {
                     if (const char* v = std::getenv("DD_APP_KEY")) copts.appKey = v;
                   }
                   if (copts.apiKey.empty()) {
                     return Status::Error("no Datadog API key: set DD_API_KEY or --api-key");
                   }
                   if (copts.appKey.empty()) {
                     return Status::Error("no Datadog application key: set DD_APP_KEY or --app-key");
                   }
                   RegisterSecret(copts.apiKey);
                   RegisterSecret(copts.appKey);
                   copts.timeout = std::chrono::milliseconds(
                       static_cast<long long>(flags->timeoutSeconds * 1000));
                   const pull::Clock clock = pull::SystemClock();
                   if (flags->deadlineSeconds > 0) {
                     copts.deadline = clock.now() + std::chrono::milliseconds(static_cast<long long>(
                                                        flags->deadlineSeconds * 1000));
                   }
                   pull::Client client(copts, net::Do, clock);
                   pull::Options opts;
                   opts.dir = flags->dir;
                   opts.site = flags->apiURL.empty() ? flags->site : base;
                   opts.dashboards = flags->dashboards || !flags->monitors;
                   opts.monitors = flags->monitors || !flags->dashboards;
                   opts.filters = flags->filters;
                   opts.prune = flags->prune;
                   opts.jobs = flags->jobs;
                   opts.progress = true;
                   StatusOr<pull::Summary> s = pull::Pull(client, opts, std::cout, std::cerr);
                   return s.status();
                 }};
}

}  // namespace dashlift::cli
