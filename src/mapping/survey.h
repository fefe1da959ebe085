// What a set of Datadog dashboards and monitors needs from a mapping file:
// the metrics their queries use that the catalog cannot translate, and the
// tag keys it has no label for. Written out as a starter mapping file whose
// rows are active and pre-filled with the names the metrics get through an
// OpenTelemetry or Alloy Datadog receiver. Pure: callers read the files.
#ifndef DASHLIFT_MAPPING_SURVEY_H_
#define DASHLIFT_MAPPING_SURVEY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "datadog/dashboard.h"
#include "datadog/monitor.h"
#include "ddquery/tree.h"
#include "translate/catalog.h"

namespace dashlift::mapping {

// File names listed beside a metric, at most.
inline constexpr size_t kFilesPerMetric = 3;

class Survey {
 public:
  // catalog must outlive the survey.
  explicit Survey(const translate::Catalog& catalog) : catalog_(catalog) {}

  // Every metric query the conversion would translate (data widgets' requests,
  // groups included; metric monitors' queries). file names the input.
  void AddDashboard(const datadog::Dashboard& dd, const std::string& file);
  void AddMonitor(const datadog::Monitor& m, const std::string& file);
  // One Datadog metric query, formula-free request query or metric
  // monitor query; text that does not parse adds nothing.
  void AddQuery(std::string_view query, const std::string& file);

  struct MetricUse {
    std::string metric;
    int64_t queries = 0;             // queries that use it
    std::vector<std::string> files;  // the first kFilesPerMetric files, in order seen
  };
  // Unmapped metrics, most used first (ties by name).
  std::vector<MetricUse> Metrics() const;
  // Tag keys the catalog's tags table lacks, sorted.
  std::vector<std::string> TagKeys() const;

  // The starter mapping file: version, metrics (each row pre-filled with its
  // underscore name, with its use in a comment), tags (each pre-filled with
  // the label it is written as today) and unmapped_metrics: todo.
  std::string Write() const;

 private:
  void AddTree(const ddquery::Node& tree, const std::string& file);

  const translate::Catalog& catalog_;
  std::map<std::string, MetricUse, std::less<>> metrics_;
  std::map<std::string, bool, std::less<>> tagKeys_;
  int64_t dashboards_ = 0;
  int64_t monitors_ = 0;
};

}  // namespace dashlift::mapping

#endif  // DASHLIFT_MAPPING_SURVEY_H_
