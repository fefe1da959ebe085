// Grafana content files as lint and verify --against read them: one JSON
// document, or every YAML document as JSON.
#ifndef DASHLIFT_RUN_GRAFANA_FILES_H_
#define DASHLIFT_RUN_GRAFANA_FILES_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace dashlift::run {

// A .json file parses as JSON, anything else as YAML. Errors name the file
// ("<path>: not valid JSON", "<path>:<line>: parsing YAML: ...").
StatusOr<std::vector<nlohmann::json>> ReadGrafanaDocuments(const std::string& path);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_GRAFANA_FILES_H_
