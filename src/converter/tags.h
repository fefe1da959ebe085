// Datadog tag filters (the text between the braces of a metric query) to
// PromQL label matchers and template-variable references. Tag keys are
// renamed to Prometheus label names and a few well-known values are written
// the way the Prometheus series carry them. Pure; the tables are fixed.
#ifndef DASHLIFT_CONVERTER_TAGS_H_
#define DASHLIFT_CONVERTER_TAGS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dashlift::converter {

// One label matcher: either a ready matcher text (raw) or label op "val".
struct labelPart {
  std::string raw;    // set only for a mapping's fixed extra matcher
  std::string label;  // Prometheus label name
  std::string op;     // "=", "!=", "=~" or "!~"
  std::string val;    // unquoted, unescaped for double quotes

  bool operator==(const labelPart&) const = default;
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
};

// Datadog tag key -> Prometheus label name (24 rows).
const std::map<std::string, std::string, std::less<>>& tagToLabel();
// Lower-case tag value -> the value as the series carry it (7 rows).
const std::map<std::string, std::string, std::less<>>& valueNormalize();

// Parses a filter text such as kube_namespace:web,!pod_name:x,$cluster.
// Pieces that do not fit are left out silently.
parsedFilter parseFilter(std::string_view f);

// tagToLabel[k], or k itself when the table has no such key.
std::string t2l(std::string_view k);

// s with a backslash before each regex metacharacter of "\.+*?()|[]{}^$";
// invalid UTF-8 bytes become U+FFFD.
std::string promqlEscapeVal(std::string_view s);

// s escaped for the inside of a PromQL double-quoted string: backslash,
// double quote and line feed become \\, \" and \n; all else is unchanged.
std::string promqlQuoteEscape(std::string_view s);

}  // namespace dashlift::converter

#endif  // DASHLIFT_CONVERTER_TAGS_H_
