// Dashboard variables: the two data-source variables every converted
// dashboard starts with, then one label-values query variable per Datadog
// template variable.
#ifndef DASHLIFT_DASHBOARDS_VARIABLES_H_
#define DASHLIFT_DASHBOARDS_VARIABLES_H_

#include <string>
#include <string_view>
#include <vector>

#include "datadog/dashboard.h"
#include "grafana/dashboard.h"
#include "translate/catalog.h"

namespace dashlift::dashboards {

// Never fails and never returns fewer than the two data-source variables.
// A repeated variable name keeps only its first occurrence. A variable
// without a fixed query lists the values of the label its prefix tag (its
// name when it has none) becomes through catalog, the label its queries
// filter on.
std::vector<grafana::Variable> buildVariables(const std::vector<datadog::TemplateVariable>& ddVars,
                                              const translate::Catalog& catalog);

// Upper-cases each letter that starts a word; words start at the beginning
// and after ASCII characters other than letters, digits and "_", and after
// non-ASCII white space. Everything else stays as it is.
std::string titleCase(std::string_view s);

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_VARIABLES_H_
