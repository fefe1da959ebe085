// Expanding the inputs of a run: a folder stands for every *.json under it.
#ifndef DASHLIFT_BASE_WALK_H_
#define DASHLIFT_BASE_WALK_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace dashlift {

// True for the names conversions write (<name>_grafana.json), which a folder
// walk must not read back as inputs.
bool IsOutputName(std::string_view fileName);

// Each argument that is a folder is replaced by the *.json files under it,
// at any depth, leaving out our own outputs, in byte order of their paths
// (so a run is the same on every machine); folder links are not followed.
// Any other argument, and a folder holding no such file, is kept as it
// is, in place. An unreadable folder is
// "<folder>: <reason>".
StatusOr<std::vector<std::string>> ExpandInputs(const std::vector<std::string>& args);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_WALK_H_
