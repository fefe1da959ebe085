// Datadog tag filters (the text between the braces of a metric query) to
// PromQL label matchers and template-variable references. Tag keys are
// renamed to Prometheus label names and a few well-known values are written
// the way the Prometheus series carry them, both through the catalog. Pure.
#ifndef DASHLIFT_TRANSLATE_TAGS_H_
#define DASHLIFT_TRANSLATE_TAGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "translate/catalog.h"
#include "translate/variables.h"

namespace dashlift::translate {

// One label matcher: either a ready matcher text (raw) or label op "val".
struct labelPart {
  std::string raw;    // set only for a mapping's fixed extra matcher
  std::string label;  // Prometheus label name
  std::string op;     // "=", "!=", "=~" or "!~"
  std::string val;    // unquoted, unescaped for double quotes
  std::string text;   // the filter piece as written (!pod_name:web), for messages

  // The same matcher, wherever it was written.
  bool operator==(const labelPart& o) const {
    return raw == o.raw && label == o.label && op == o.op && val == o.val;
  }
};

// A reference to a dashboard template variable ($name, or !$name).
struct templateVarRef {
  std::string name;  // without "$" and without anything from the first "."
  bool neg = false;

  bool operator==(const templateVarRef&) const = default;
};

struct parsedFilter {
  std::vector<labelPart> parts;
  std::vector<templateVarRef> tvars;
  std::string badKey;  // the first key that is not a tag key; empty when none
};

// Parses a filter text such as kube_namespace:web,!pod_name:x,$cluster.
// Keys become labels and values are normalised through the catalog; a value
// that names one of vars ($name or $name.value) becomes a regex matcher on
// "$name", as Grafana fills in multi-value variables. Pieces without a key
// are left out silently; a key that is not a tag key (see IsTagKey) is named
// in badKey, and the caller must not use the result.
parsedFilter parseFilter(std::string_view f, const Catalog& catalog,
                         const std::vector<TemplateVariable>& vars = {});

// Whether s can be a Datadog tag key: letters, digits and "_-./:", and any
// non-ASCII byte. Such a key becomes a valid label name through
// Catalog::Label; anything else (spaces, quotes, brackets, operators) is
// query text that must never reach a label position.
bool IsTagKey(std::string_view s);

// Whether the label matcher p (not a raw one) holds for the label value
// value: "=" and "!=" compare, "=~" and "!~" match the whole value as
// Prometheus does. A regex that does not compile holds for nothing.
bool MatcherAccepts(const labelPart& p, std::string_view value);

// For a fixed matcher label="value" (PromQL text) that the series must
// satisfy: removes from *parts the matchers on its label that hold for the
// value, which add nothing, and returns the text of the first that does not
// (no series could match both); nullopt when none. Template-variable
// matchers ("$name") stay, as does everything when fixed is no such
// equality.
std::optional<std::string> DropAgreeingMatchers(std::string_view fixed,
                                                std::vector<labelPart>* parts);

// s with a backslash before each regex metacharacter of "\.+*?()|[]{}^$";
// invalid UTF-8 bytes become U+FFFD.
std::string promqlEscapeVal(std::string_view s);

// A Datadog tag value as an anchored RE2/Prometheus regex: each "*" matches
// any text, everything else is escaped with promqlEscapeVal.
std::string wildcardRegex(std::string_view s);

// s escaped for the inside of a PromQL double-quoted string: backslash,
// double quote and line feed become \\, \" and \n; all else is unchanged.
std::string promqlQuoteEscape(std::string_view s);

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_TAGS_H_
