// The logs: section of a mapping file (YAML; a JSON document loads too):
//
//   logs:
//     stream_labels: {service: service_name, source: source, host: host, env: env}
//     attributes: structured_metadata   # | json | logfmt
//     default_selector: '{service_name=~".+"}'
//
// Keys left out keep the defaults of DefaultLogsConfig(). Pure: the caller
// reads the file.
#ifndef DASHLIFT_TRANSLATE_LOG_MAPPING_H_
#define DASHLIFT_TRANSLATE_LOG_MAPPING_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "translate/log_search.h"

namespace dashlift::translate {

// Applies the logs section of one mapping file to *cfg (set to the defaults
// first when it is empty and the file has the section). A file without the
// section leaves *cfg as it is. Errors are "<path>:<line>: <key>: <problem>"
// for YAML syntax, unknown keys, values of the wrong kind, label names that
// are not valid and selectors that are not {...}.
Status ApplyLogsMapping(const std::string& path, std::string_view text,
                        std::optional<LogsConfig>* cfg);

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_LOG_MAPPING_H_
