// Stable identifiers for what dashlift deploys: the same inputs always give
// the same UID, so a second deployment updates instead of duplicating.
#ifndef DASHLIFT_DEPLOY_UID_H_
#define DASHLIFT_DEPLOY_UID_H_

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace dashlift::deploy {

// "dl-" and 32 hex digits (35 characters, within Grafana's 40), from the
// parts in order; parts are length-prefixed, so ("ab","c") and ("a","bc")
// differ.
std::string StableUID(std::initializer_list<std::string_view> parts);

// The UID of an alert rule pushed without one: from its group, title and
// labels.
std::string RuleUID(std::string_view group, std::string_view title,
                    const std::map<std::string, std::string>& labels);

}  // namespace dashlift::deploy

#endif  // DASHLIFT_DEPLOY_UID_H_
