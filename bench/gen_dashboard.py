#!/usr/bin/env python3
"""Writes a Datadog dashboard export of N widgets, cycled from the corpus
dashboards' top-level widgets (sorted file order, so the output is stable).
Usage: gen_dashboard.py CORPUS_DASHBOARD_DIR N OUT.json"""
import json, os, sys

src, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
pool = []
for name in sorted(os.listdir(src)):
    if not name.endswith('.json'):
        continue
    try:
        with open(os.path.join(src, name), encoding='utf-8') as f:
            doc = json.load(f)
    except (ValueError, UnicodeDecodeError):
        continue
    if isinstance(doc, dict) and isinstance(doc.get('widgets'), list):
        pool.extend(w for w in doc['widgets'] if isinstance(w, dict)
                    and isinstance(w.get('definition'), dict)
                    and w['definition'].get('type') != 'group'
                    and isinstance(w['definition'].get('title', ''), str))
widgets = []
for i in range(n):
    w = dict(pool[i % len(pool)])
    w['id'] = i + 1
    widgets.append(w)
doc = {'title': 'Generated fleet board', 'layout_type': 'ordered', 'widgets': widgets}
with open(out, 'w', encoding='utf-8') as f:
    json.dump(doc, f, indent=2)
