// A parser for LogQL as Loki reads it: stream selectors, line filters (with
// "or" chains), parser stages, label filters, line_format, label_format,
// drop/keep, unwrap, range and vector aggregations and binary operators,
// with the rules Loki applies when it parses a query (which range
// aggregations need an unwrap, which allow a grouping, log queries are not
// operands, a selector needs a matcher that does not match the empty value).
// It builds a small syntax tree. Pure; never throws, whatever the input.
#ifndef DASHLIFT_LOGQL_PARSER_H_
#define DASHLIFT_LOGQL_PARSER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dashlift::logql {

struct Node {
  enum class Kind {
    kLogQuery,          // a stream selector and its pipeline
    kRangeAggregation,  // rate(...[5m]), sum_over_time(... | unwrap x [5m])
    kVectorAggregation, // sum by (x) (...)
    kBinary,
    kLiteral,
    kVector,            // vector(1)
    kLabelReplace,
    kParen,
  };
  Kind kind = Kind::kLiteral;
  size_t pos = 0;
  std::string name;  // aggregation or operator
  std::vector<std::unique_ptr<Node>> args;
  bool metric() const { return kind != Kind::kLogQuery && !(kind == Kind::kParen && !args.front()->metric()); }
};

struct Error {
  size_t pos = 0;
  std::string message;
};

struct ParseResult {
  std::unique_ptr<Node> root;
  std::optional<Error> error;
};

// Parses text as it stands (no Grafana variables).
ParseResult Parse(std::string_view text);

// Fills Grafana's variables as Grafana would, then parses; the position of an
// error is a byte of the original query.
std::optional<Error> Check(std::string_view query);

}  // namespace dashlift::logql

#endif  // DASHLIFT_LOGQL_PARSER_H_
