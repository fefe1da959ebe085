// The audit command: run every query of deployed dashboards and report.
#include <chrono>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "audit/auditor.h"
#include "audit/dashboard_audit.h"
#include "cli/commands.h"

namespace dashlift::cli {

namespace {

struct auditFlags {
  audit::ConnectionFlags conn;
  std::string pass;
  std::string dashboard;
  std::string tag;
};

}  // namespace

// Declares the five connection flags shared by both audit commands (also
// used by audit_alerts.cc). The returned option tells whether --pass was
// given.
CLI::Option* addConnectionFlags(CLI::App* app, audit::ConnectionFlags* conn, std::string* pass) {
  app->add_option("--grafana", conn->grafana, "Grafana base URL")->capture_default_str();
  app->add_option("--mimir", conn->mimir, "Mimir Prometheus-compatible URL")
      ->capture_default_str();
  app->add_option("--org-id", conn->orgID, "Mimir tenant X-Scope-OrgID header")
      ->capture_default_str();
  app->add_option("--user", conn->user, "Grafana basic-auth user")->capture_default_str();
  app->add_option("--deadline", conn->deadlineSeconds,
                  "Seconds the whole run may take; queries not run by then are reported")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
  return app->add_option("--pass", *pass, "Grafana basic-auth password");
}

Command newAuditCmd(CLI::App* root) {
  auto args = std::make_shared<std::vector<std::string>>();
  auto flags = std::make_shared<auditFlags>();
  CLI::App* app = AddCommand(
      root,
      {"audit", "Audit Grafana dashboard panels \u2014 run every query and report errors/no-data",
       ""},
      args.get());
  CLI::Option* pass = addConnectionFlags(app, &flags->conn, &flags->pass);
  app->add_option("--dashboard", flags->dashboard,
                  "UID of a specific dashboard to audit (default: all)");
  app->add_option("--tag", flags->tag, "Only audit dashboards with this tag (e.g. dashlifted)");
  // The lambda keeps args alive: the parser writes ignored positionals there.
  return Command{app, [args, flags, pass]() {
                   if (pass->count() > 0) flags->conn.pass = flags->pass;
                   const audit::auditor a = audit::newAuditor(flags->conn, flags->tag);
                   return audit::run(a, flags->dashboard, std::cout,
                                     [] { return std::chrono::system_clock::now(); });
                 }};
}

}  // namespace dashlift::cli
