// Parses LogQL expressions with Grafana's own grammar (@grafana/lezer-logql).
//
//   node check-logql.mjs < exprs
//
// Input: one expression per line, or JSON lines {"expr": "...", ...} (other
// keys are echoed back with a refusal). Grafana's range variables are filled
// first, as Grafana does before it sends a query. Every refused expression is
// printed as one JSON line {"line": N, "error": "...", ...}; the exit status
// is 1 when any was refused.
import { createInterface } from 'node:readline';
import { parser } from '@grafana/lezer-logql';

const kRangeVars = /\$__(auto|interval_ms|interval|rate_interval|range_ms|range_s|range)\b/g;

function check(expr) {
  const text = expr.replace(kRangeVars, '1m');
  const tree = parser.parse(text);
  let bad = null;
  tree.iterate({
    enter: (n) => {
      if (bad === null && n.type.isError) bad = n.from;
    },
  });
  if (bad === null) return null;
  return `syntax error at ${bad}: ${JSON.stringify(text.slice(bad, bad + 30))}`;
}

let n = 0;
let refused = 0;
const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of rl) {
  n++;
  if (line.trim() === '') continue;
  let rec = { expr: line };
  if (line.startsWith('{"')) {
    try {
      rec = JSON.parse(line);
    } catch (e) {
      rec = { expr: line };
    }
  }
  const err = check(String(rec.expr ?? ''));
  if (err !== null) {
    refused++;
    console.log(JSON.stringify({ line: n, error: err, ...rec }));
  }
}
console.error(`check-logql: ${n} lines read, ${refused} refused`);
// exitCode, not exit(): exit() drops what is still buffered for a pipe.
process.exitCode = refused === 0 ? 0 : 1;
