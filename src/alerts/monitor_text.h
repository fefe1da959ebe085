// Small text routines shared by the monitor converters, with the semantics
// of the Datadog exports' own tooling: white space is Unicode white space,
// and a number that does not read whole reads as 0.
#ifndef DASHLIFT_ALERTS_MONITOR_TEXT_H_
#define DASHLIFT_ALERTS_MONITOR_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace dashlift::alerts {

// s split at runs of white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);

// A threshold number written with digits and points: its value when the
// whole text reads as a decimal number, infinity when it is too large for a
// double, and 0 when it does not read as a number (1.2.3, a lone point).
double ParseThreshold(std::string_view s);

}  // namespace dashlift::alerts

#endif  // DASHLIFT_ALERTS_MONITOR_TEXT_H_
