// The audit command: run every query of deployed dashboards and report.
#include <chrono>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "audit/auditor.h"
#include "audit/dashboard_audit.h"
#include "cli/commands.h"
#include "cli/connection.h"

namespace dashlift::cli {

namespace {

struct auditFlags {
  audit::ConnectionFlags conn;
  SecretFlags secrets;
  std::string dashboard;
  std::string tag;
};

}  // namespace

void addConnectionFlags(CLI::App* app, audit::ConnectionFlags* conn, SecretFlags* secrets,
                        bool withMimir) {
  app->add_option("--grafana", conn->grafana, "Grafana base URL")->capture_default_str();
  if (withMimir) {
    app->add_option("--mimir", conn->mimir, "Mimir Prometheus-compatible URL")
        ->capture_default_str();
    app->add_option("--org-id", conn->orgID, "Mimir tenant X-Scope-OrgID header")
        ->capture_default_str();
  }
  app->add_option("--user", conn->user, "Grafana basic-auth user")->capture_default_str();
  if (withMimir) {
    app->add_option("--deadline", conn->deadlineSeconds,
                    "Seconds the whole run may take; queries not run by then are reported")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
  }
  secrets->passOpt = app->add_option("--pass", secrets->pass, "Grafana basic-auth password");
  secrets->tokenOpt = app->add_option(
      "--token", secrets->token,
      "Grafana service-account token, sent as a bearer token (preferred over basic auth)");
}

void applySecretFlags(const SecretFlags& secrets, audit::ConnectionFlags* conn) {
  if (secrets.passOpt != nullptr && secrets.passOpt->count() > 0) conn->pass = secrets.pass;
  if (secrets.tokenOpt != nullptr && secrets.tokenOpt->count() > 0) conn->token = secrets.token;
}

Command newAuditCmd(CLI::App* root) {
  auto args = std::make_shared<std::vector<std::string>>();
  auto flags = std::make_shared<auditFlags>();
  CLI::App* app = AddCommand(
      root,
      {"audit", "Audit Grafana dashboard panels \u2014 run every query and report errors/no-data",
       ""},
      args.get());
  addConnectionFlags(app, &flags->conn, &flags->secrets, true);
  app->add_option("--dashboard", flags->dashboard,
                  "UID of a specific dashboard to audit (default: all)");
  app->add_option("--tag", flags->tag, "Only audit dashboards with this tag (e.g. dashlifted)");
  // The lambda keeps args alive: the parser writes ignored positionals there.
  return Command{app, [args, flags]() {
                   applySecretFlags(flags->secrets, &flags->conn);
                   const audit::auditor a = audit::newAuditor(flags->conn, flags->tag);
                   return audit::run(a, flags->dashboard, std::cout,
                                     [] { return std::chrono::system_clock::now(); });
                 }};
}

}  // namespace dashlift::cli
