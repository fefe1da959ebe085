// The alert audit: the query block "A" of every provisioned Grafana alert
// rule, run once over the last hour, reported one line per rule under its
// group's header. Placeholder rules are skipped and counted.
#ifndef DASHLIFT_AUDIT_ALERT_AUDIT_H_
#define DASHLIFT_AUDIT_ALERT_AUDIT_H_

#include <ostream>
#include <string>
#include <vector>

#include "audit/auditor.h"
#include "audit/grafana_api.h"
#include "base/status.h"

namespace dashlift::audit {

struct queryBlock {
  std::string expr;    // the model's "expr" when a string
  std::string dsType;  // the model's datasource "type" when a string
  std::string dsUID;   // the block's datasourceUid
};

// What the first block with refId "A" queries; all empty without one.
queryBlock extractQueryBlock(const std::vector<ruleDataBlock>& blocks);

// The audit of all rules, or those of groupFilter (case-insensitive). Fails
// when the rules cannot be had, when the group selects none, or, after the
// summary, when any query failed. With errorsOnly only failing rules print,
// each after its group's header.
Status runAlerts(const auditor& a, const std::string& groupFilter, bool errorsOnly,
                 std::ostream& out, const Clock& now);

}  // namespace dashlift::audit

#endif  // DASHLIFT_AUDIT_ALERT_AUDIT_H_
