// The tree of a Datadog metric query, formula or metric monitor query.
// Built by Parse*, turned back into text by Print*. The tree keeps what the
// text says and nothing of its spacing: literals (numbers, quoted strings,
// filter terms, keywords) are kept as written, so printing gives the input
// back up to white space, and parsing the printed text gives the same tree.
#ifndef DASHLIFT_DDQUERY_TREE_H_
#define DASHLIFT_DDQUERY_TREE_H_

#include <string>
#include <string_view>
#include <vector>

namespace dashlift::ddquery {

// The part of a metric query between braces.
struct Filter {
  enum class Kind {
    kList,   // children joined by "," (each must hold); empty for "{}"
    kTerm,   // text: "*", "env:prod", "!env:prod", "$scope", "host:web-*", "key:$var.value"
    kAnd,    // children[0] op children[1]; op is "AND" as written (any case)
    kOr,     // likewise with "OR"
    kNot,    // op children[0]; op is "NOT" as written
    kIn,     // key op (values); op is "IN" or "NOT IN" as written
    kGroup,  // ( children[0] )
  };
  Kind kind = Kind::kList;
  std::string text;  // kTerm
  std::string op;    // kAnd, kOr, kNot, kIn
  std::string key;   // kIn
  std::vector<std::string> values;  // kIn
  std::vector<Filter> children;

  bool operator==(const Filter&) const = default;
};

// A filter term read apart: !key:value, key:value, key, $var, *.
struct Term {
  bool negated = false;   // written with a leading "!" (or "-")
  bool variable = false;  // the whole term or its value is $name[.value]
  std::string key;        // empty for "*" and a bare $var
  std::string value;      // empty for a bare key; the variable's name for $var
  bool all = false;       // "*"
};
Term ReadTerm(std::string_view text);

struct Node {
  enum class Kind {
    kQuery,     // [aggregator[(aggregatorArg)]:]metric{filter} [by {...}] .method()...
    kNumber,    // text as written
    kString,    // text with its quotes
    kName,      // a bare word: a formula's query name, or an argument such as sum, null
    kNamedArg,  // text=children[0] (direction='above')
    kCall,      // text(children...)
    kBinary,    // children[0] text children[1], text one of + - * /
    kNegate,    // -children[0]
    kParen,     // (children[0])
    kBraces,    // {filter} as an argument (percentile(query1, 'p90', { * }))
    kList,      // children joined by ", ": a classic request's several queries
  };
  Kind kind = Kind::kNumber;
  std::string text;  // metric name for kQuery
  std::vector<Node> children;  // for kQuery: the methods, each a kCall

  // kQuery only.
  std::string aggregator;     // "avg", "sum", "p95", ... empty when written without one
  bool hasAggregatorArg = false;
  std::string aggregatorArg;  // count(v: v>=0): the text between the parentheses
  Filter filter;              // also kBraces
  bool hasBy = false;
  std::vector<std::string> by;
  size_t byAt = 0;  // how many methods come before "by {...}"

  bool operator==(const Node&) const = default;
};

// A metric monitor's query: [change|pct_change](timeAgg(window)[, shift]):
// query comparator threshold.
struct Monitor {
  std::string change;    // "", "change" or "pct_change"
  std::string timeAgg;   // avg, sum, min, max, last, ...
  std::string window;    // last_5m, next_3d
  std::string shift;     // change's second window, e.g. last_5m
  Node query;
  std::string comparator;  // > >= < <= == !=; empty when none is written
  std::string threshold;   // as written
  // Some monitors name their groups after the threshold: "> 0.9 by {host}".
  bool hasTrailingBy = false;
  std::vector<std::string> trailingBy;

  bool operator==(const Monitor&) const = default;
};

std::string PrintFilter(const Filter& f);
std::string Print(const Node& n);
std::string PrintMonitor(const Monitor& m);

// Each metric query of the tree, left to right (methods' arguments included).
std::vector<const Node*> Queries(const Node& n);
// Each call's name, outermost first (the methods of queries left out).
std::vector<std::string> CallNames(const Node& n);

}  // namespace dashlift::ddquery

#endif  // DASHLIFT_DDQUERY_TREE_H_
