// A parser for PromQL as Prometheus 2.42 reads it: the grammar, the
// functions with their arity and argument types, and the type rules the
// Prometheus parser applies before a query runs. It builds a small syntax
// tree; Check tells whether Prometheus would refuse the text and why.
// Pure; never throws, whatever the input.
#ifndef DASHLIFT_PROMQL_PARSER_H_
#define DASHLIFT_PROMQL_PARSER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dashlift::promql {

enum class ValueType { kScalar, kVector, kMatrix, kString };
std::string_view TypeName(ValueType t);  // "instant vector", "range vector", ...

struct Node {
  enum class Kind {
    kNumber,
    kString,
    kVectorSelector,
    kMatrixSelector,
    kSubquery,
    kCall,
    kAggregate,
    kBinary,
    kUnary,
    kParen,
  };
  Kind kind = Kind::kNumber;
  ValueType type = ValueType::kScalar;
  size_t pos = 0;     // first byte
  std::string name;   // metric, function, aggregator or operator
  std::vector<std::unique_ptr<Node>> args;  // operands, arguments, the inner expression
  bool hasOffset = false;
  bool hasAt = false;
};

struct Error {
  size_t pos = 0;       // byte offset into the text
  std::string message;  // what was expected or what rule it breaks
};

struct ParseResult {
  std::unique_ptr<Node> root;  // null when error is set
  std::optional<Error> error;
};

// Parses text as it stands (no Grafana variables).
ParseResult Parse(std::string_view text);

// Fills Grafana's variables as Grafana would, then parses; the position of an
// error is a byte of the original query.
std::optional<Error> Check(std::string_view query);

}  // namespace dashlift::promql

#endif  // DASHLIFT_PROMQL_PARSER_H_
