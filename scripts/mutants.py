#!/usr/bin/env python3
"""Mutation test of `dashlift verify --against` over the corpus.

    scripts/mutants.py [--bin B] [--mapping FILE] [--every N] [--min PCT] [--list]

Converts the corpus dashboards (convert) and monitors (convert-alerts, api
format) into a scratch folder, verifies the outputs as they are (the
baseline), then writes one copy of the outputs per kind of mutation, every
PromQL target or rule query changed in that way, and verifies each copy with
--against. A mutant counts when its target verified in the baseline; it is
caught when verify reports it as differing. Prints the figures per kind and
the mutants not caught; exits 1 when fewer than --min percent (default 95)
are caught. --every N takes every Nth corpus file only (a quicker run).

Mutants that cannot change the meaning are left out, each with its reason:
dropping `* 1`, `/ 1`, `+ 0` or `- 0`; dropping a matcher that matches every
value (a Grafana variable, whose default is All, or `=~".*"`).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

AGG = re.compile(r'\b(sum|avg|min|max|count)\b(?=\s*(?:(?:by|without)\s*\([^)]*\)\s*)?\()')
SWAP = {"sum": "avg", "avg": "sum", "min": "max", "max": "min", "count": "sum"}
SELECTOR = re.compile(r'\{([^{}]*)\}')
MATCHER = re.compile(r'\s*([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"\s*')
BY = re.compile(r'\bby\s*\(([^()]*)\)')
NUM = r'(?:\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)'
CONST_AFTER = re.compile(r'\s*([*/+-])\s*(' + NUM + r')(?![\w.\[\]:])')
CONST_BEFORE = re.compile(r'(?<![\w.\[:"])(' + NUM + r')\s*([*/+])\s*(?=[A-Za-z(])')
RANGE = re.compile(r'\[(\$__rate_interval|\$__interval|\$__range|(\d+)([smhdw]))(?=[\]:])')


def outside_strings(expr):
    """Spans of expr outside double-quoted strings and [...] ranges."""
    spans, i, start, depth = [], 0, 0, 0
    while i < len(expr):
        c = expr[i]
        if c == '"':
            spans.append((start, i))
            i += 1
            while i < len(expr) and expr[i] != '"':
                i += 2 if expr[i] == "\\" else 1
            start = i + 1
        elif c == '[':
            spans.append((start, i))
            while i < len(expr) and expr[i] != ']':
                i += 1
            start = i + 1
        i += 1
    spans.append((start, len(expr)))
    return spans


def first_outside(pattern, expr):
    for a, b in outside_strings(expr):
        m = pattern.search(expr, a, b)
        if m and m.end() <= b:
            return m
    return None


def m_aggregator(expr):
    m = first_outside(AGG, expr)
    if not m:
        return None, None
    return expr[:m.start()] + SWAP[m.group(1)] + expr[m.end():], None


def m_matcher(expr):
    for sel in SELECTOR.finditer(expr):
        body = sel.group(1)
        matchers = [mm for mm in MATCHER.finditer(body)]
        # Only a selector whose matchers we read all of.
        if not matchers or "".join(mm.group(0) for mm in matchers).replace(" ", "") != \
                body.replace(",", "").replace(" ", ""):
            continue
        for k, mm in enumerate(matchers):
            if mm.group(1) == "__name__":
                continue
            rest = [x.group(0).strip() for j, x in enumerate(matchers) if j != k]
            mutant = expr[:sel.start()] + "{" + ", ".join(rest) + "}" + expr[sel.end():]
            if mm.group(2) == "=~" and (mm.group(3) in (".*", "") or "$" in mm.group(3)):
                return mutant, "the matcher matches every value (a variable's default All)"
            return mutant, None
    return None, None


def m_by(expr):
    m = first_outside(BY, expr)
    if not m:
        return None, None
    labels = [l.strip() for l in m.group(1).split(",") if l.strip()]
    if not labels:
        return None, None
    return expr[:m.start()] + "by (" + ", ".join(labels[1:]) + ")" + expr[m.end():], None


def m_constant(expr):
    m = first_outside(CONST_AFTER, expr)
    if m:
        op, n = m.group(1), float(m.group(2))
        mutant = expr[:m.start()] + expr[m.end():]
        if (op in "*/" and n == 1) or (op in "+-" and n == 0):
            return mutant, "the constant is the operator's identity"
        # "a - 5" read as "a" then "-5" must not be a unary minus of a range.
        return mutant, None
    m = first_outside(CONST_BEFORE, expr)
    if m:
        op, n = m.group(2), float(m.group(1))
        mutant = expr[:m.start()] + expr[m.end():]
        if (op == "*" and n == 1) or (op == "+" and n == 0):
            return mutant, "the constant is the operator's identity"
        return mutant, None
    return None, None


def m_rate(expr):
    m = re.search(r'\bincrease\s*\(', expr)
    if not m:
        return None, None
    return expr[:m.start()] + "rate(" + expr[m.end():], None


def m_window(expr):
    m = RANGE.search(expr)
    if not m:
        return None, None
    w = m.group(1)
    new = {"$__rate_interval": "8m", "$__interval": "2m", "$__range": "2h"}.get(w)
    if new is None:
        new = str(int(m.group(2)) * 2) + m.group(3)
    return expr[:m.start()] + "[" + new + expr[m.end():], None


KINDS = [("aggregator", m_aggregator), ("matcher", m_matcher), ("by-label", m_by),
         ("constant", m_constant), ("rate-for-increase", m_rate), ("window", m_window)]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def queries(doc):
    """(where-key, holder dict, field) of every query expression of a output document."""
    out = []
    if isinstance(doc, dict) and "panels" in doc:
        def walk(panels):
            for p in panels:
                walk(p.get("panels", []))
                for t in p.get("targets", []):
                    if isinstance(t.get("expr"), str):
                        out.append((("panel", p.get("title", ""), t.get("refId", "")), t, "expr"))
        walk(doc["panels"])
    elif isinstance(doc, list):
        for r in doc:
            for b in r.get("data", []):
                model = b.get("model", {})
                if b.get("datasourceUid") != "__expr__" and isinstance(model.get("expr"), str):
                    out.append((("rule", r.get("title", ""), ""), model, "expr"))
    return out


def where_of(key):
    kind, title, ref = key
    return 'panel "%s" refId %s' % (title, ref) if kind == "panel" else 'rule "%s"' % title


def verify(bin_, mapping, inputs, against, report):
    jobs = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    cmd = [bin_, "verify", "-j", str(jobs or 2), "--report", report, "--against", against]
    if mapping:
        cmd += ["--mapping", mapping]
    run(cmd + inputs)
    with open(report) as f:
        rep = json.load(f)
    res = {}
    for f in rep["files"]:
        for c in f.get("checks", []):
            res.setdefault((os.path.basename(f["input"]), c["where"]), []).append(c)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/release/dashlift"))
    ap.add_argument("--mapping", default="")
    ap.add_argument("--every", type=int, default=1)
    ap.add_argument("--min", type=float, default=95.0)
    ap.add_argument("--list", action="store_true", help="list every mutant not caught")
    a = ap.parse_args()
    corpus = os.environ.get("DASHLIFT_CORPUS_DIR", os.path.join(ROOT, "../shared/corpus"))
    if not os.path.isdir(corpus) or shutil.which("promtool") is None:
        print("mutants: skipped (no corpus or no promtool)")
        return 0
    tmp = tempfile.mkdtemp(prefix="dashlift-mutants-")
    try:
        return mutate(a, corpus, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def mutate(a, corpus, tmp):
    src = os.path.join(tmp, "in")
    os.makedirs(src)
    inputs = []
    for sub in ("dashboards", "monitors"):
        names = sorted(n for n in os.listdir(os.path.join(corpus, sub)) if n.endswith(".json"))
        for n in names[::a.every]:
            shutil.copy(os.path.join(corpus, sub, n), os.path.join(src, sub[0] + "_" + n))
            inputs.append((sub, os.path.join(src, sub[0] + "_" + n)))
    margs = ["--mapping", a.mapping] if a.mapping else []
    dash = [p for s, p in inputs if s == "dashboards"]
    mons = [p for s, p in inputs if s == "monitors"]
    run([a.bin, "convert", "-k"] + margs + dash)
    run([a.bin, "convert-alerts", "-k"] + margs + mons)
    out = os.path.join(tmp, "out")
    os.makedirs(out)
    docs = {}
    for _, p in inputs:
        g = p[:-5] + "_grafana.json"
        if os.path.exists(g):
            with open(g) as f:
                docs[os.path.basename(g)] = json.load(f)
            shutil.move(g, os.path.join(out, os.path.basename(g)))
    paths = [p for _, p in inputs]
    base = verify(a.bin, a.mapping, paths, out, os.path.join(tmp, "base.json"))
    total = caught = 0
    excluded = {}
    missed = []
    rows = []
    for kind, fn in KINDS:
        kdir = os.path.join(tmp, kind)
        os.makedirs(kdir)
        made = {}  # (input, where) -> (original, mutant)
        for name, doc in docs.items():
            doc = json.loads(json.dumps(doc))
            inp = name[:-len("_grafana.json")] + ".json"
            mutated_here = False
            for key, holder, field in queries(doc):
                expr = holder[field]
                if expr.lstrip().startswith("#"):
                    continue
                w = where_of(key)
                checks = base.get((inp, w), [])
                if len(checks) != 1 or checks[0]["result"] != "verified":
                    continue
                mutant, why = fn(expr)
                if mutant is None or mutant == expr:
                    continue
                if why:
                    excluded.setdefault((kind, why), 0)
                    excluded[(kind, why)] += 1
                    continue
                holder[field] = mutant
                made[(inp, w)] = (expr, mutant)
                mutated_here = True
            if mutated_here:
                # json.dumps, not json.dump: the latter encodes in Python, many times slower.
                with open(os.path.join(kdir, name), "w") as f:
                    f.write(json.dumps(doc))
        # Only the files that hold a mutant of this kind: the others verify
        # as in the baseline, and no figure reads them.
        mutated = {inp for inp, _ in made}
        kpaths = [p for p in paths if os.path.basename(p) in mutated]
        res = verify(a.bin, a.mapping, kpaths, kdir, os.path.join(tmp, kind + ".json")) if kpaths else {}
        k_caught = 0
        for (inp, w), (orig, mutant) in sorted(made.items()):
            checks = res.get((inp, w), [])
            if checks and checks[0]["result"] == "differs":
                k_caught += 1
            else:
                why = checks[0].get("reason", "verified") if checks else "not reported"
                missed.append((kind, inp, w, orig, mutant, why))
        rows.append((kind, len(made), k_caught))
        total += len(made)
        caught += k_caught
    label = os.path.basename(a.mapping) if a.mapping else "no mapping"
    print("mutants (%s, every %d. corpus file):" % (label, a.every))
    for kind, n, c in rows:
        pct = 100.0 * c / n if n else 100.0
        print("  %-18s %5d made  %5d caught  %5.1f%%" % (kind, n, c, pct))
    pct = 100.0 * caught / total if total else 100.0
    print("  %-18s %5d made  %5d caught  %5.1f%%" % ("all", total, caught, pct))
    for (kind, why), n in sorted(excluded.items()):
        print("  excluded as equivalent: %s: %d (%s)" % (kind, n, why))
    for kind, inp, w, orig, mutant, why in missed[: None if a.list else 10]:
        print("  not caught: %s %s %s\n      %s\n   -> %s  (%s)" % (kind, inp, w, orig, mutant, why))
    if len(missed) > 10 and not a.list:
        print("  ... %d more (--list shows all)" % (len(missed) - 10))
    if total == 0:
        print("mutants: no mutant made", file=sys.stderr)
        return 1
    if pct < a.min:
        print("mutants: %.1f%% caught, below %.1f%%" % (pct, a.min), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
