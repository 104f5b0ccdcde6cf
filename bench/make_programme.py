#!/usr/bin/env python3
"""Writes a hall-screen programme of N slides whose JSON text is as close to SIZE bytes as the
slides allow (never above it): bracket-like SVG documents with Cyrillic and Latin names, so the
chunking meets multi-byte characters and the JSON carries escaped quotes, as real posts do.

usage: make_programme.py OUT [SIZE] [SLIDES]
"""
import json
import sys

out = sys.argv[1]
size = int(sys.argv[2]) if len(sys.argv) > 2 else 24 * 1024 * 1024
slides = int(sys.argv[3]) if len(sys.argv) > 3 else 300

names = ["Иванов А.", "Петрова М.", "Smith J.", "Сидоренко В.", "García L.", "Ковальчук Д.", "Müller K.", "Ли Ч."]


def svg(i, target):
    head = f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1920 1080"><title>Сетка {i}</title>'
    parts = [head]
    n = 0
    total = len(head.encode())
    while True:
        y = 20 + (n % 40) * 26
        x = 40 + (n // 40 % 6) * 300
        el = (f'<g><rect x="{x}" y="{y}" width="280" height="24" rx="4" fill="#1f2a44"/>'
              f'<text x="{x + 8}" y="{y + 17}" font-size="14">{names[(i + n) % len(names)]} — {n}</text></g>')
        cost = len(json.dumps(el, ensure_ascii=False).encode()) - 2
        if total + cost + 6 > target:
            break
        parts.append(el)
        total += cost
        n += 1
    parts.append("</svg>")
    return "".join(parts)


def build(per):
    items = [{"k": f"mat{i % 30 + 1}-r{i:03d}", "label": f"Ковёр {i % 30 + 1}, круг {i}", "mat": i % 30 + 1,
              "at": "2026-03-14T10:%02d:00Z" % (i % 60), "svg": svg(i, per)} for i in range(slides)]
    doc = {"on": True, "title": "Турнир", "sub": "Зал 1", "interval": 12, "items": items}
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode()


per = (size - 2000) // slides
body = build(per)
while len(body) > size:  # the estimate of the escaped length can be a little short
    per -= max(64, (len(body) - size) // slides + 1)
    body = build(per)
with open(out, "wb") as f:
    f.write(body)
print(len(body))
