// Files Grafana and the Prometheus-style rulers load from disk: the
// dashboard provider of file provisioning, alerting file provisioning, and
// Prometheus rule groups with their promtool unit tests. All YAML, written
// with yaml-cpp's emitter so that any text survives quoting.
#ifndef DASHLIFT_DEPLOY_PROVISIONING_H_
#define DASHLIFT_DEPLOY_PROVISIONING_H_

#include <string>
#include <vector>

#include "base/status.h"
#include "grafana/alert_rule.h"

namespace dashlift::deploy {

// provisioning/dashboards/*.yaml: one file provider reading the dashboards
// in path into the folder titled folderTitle.
std::string DashboardProviderYAML(const std::string& folderTitle, const std::string& path);

// The same with one provider per folder: each reads its own path into the
// folder of its title (the paths must not hold one another: a provider
// reads its path recursively).
struct FolderPath {
  std::string title;
  std::string path;
};
std::string DashboardProvidersYAML(const std::vector<FolderPath>& folders);

// One group of provisioned alert rules.
struct RuleGroupFile {
  std::string name;
  std::string folder;    // the folder title
  std::string interval;  // e.g. "1m"
  std::vector<grafana::AlertRule> rules;
};

// provisioning/alerting/*.yaml: apiVersion 1 and the groups with orgId 1.
// Fails only on a number YAML cannot carry as JSON would (not finite).
StatusOr<std::string> AlertingProvisioningYAML(const std::vector<RuleGroupFile>& groups);

}  // namespace dashlift::deploy

#endif  // DASHLIFT_DEPLOY_PROVISIONING_H_
