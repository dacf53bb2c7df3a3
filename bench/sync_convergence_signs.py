#!/usr/bin/env python3
"""Reads traced runs of the sync convergence test (VELVIO_SYNC_TRACE=1, one seed per file) and lists,
for each PC that diverged, the signs in its sync log that point at a known cause:
  pull      a safety-net or count-based pull moved the feed position (changes it skipped are not applied)
  passed    the poll passed over another PC's change as replaced by a later change of this PC
  stuck     a change of the feed failed to apply (the text of the failure)
  outage    the outbox met an unavailable server and the poll then applied changes in the same cycle
Each log line belongs to the PC of the next action marker ("=== ... PCn ...").
Usage: bench/sync_convergence_signs.py TRACE_FILE...
"""
import re
import sys

for path in sys.argv[1:]:
    lines = open(path, errors="replace").read().split("\n")
    signs = {}
    block = []
    for line in lines:
        marker = re.search(r"=== .*?PC(\d+) ", line)
        if not marker:
            block.append(line)
            continue
        pc = int(marker.group(1))
        text = "\n".join(block)
        found = signs.setdefault(pc, set())
        if "Safety-net pull completed" in text or "Count mismatch" in text:
            found.add("pull")
        if "a later change of this PC replaces it" in text:
            found.add("passed")
        for failure in re.findall(r"failed to apply change \d+: (.*)", text):
            found.add("stuck: " + failure[:60])
        wait = text.find("queued changes wait")
        if wait >= 0 and "Sync: received" in text[wait:]:
            found.add("outage")
        block = []
    verdict = next((l for l in lines if l.startswith(("DIVERGED", "CONVERGED"))), "no verdict")
    print(verdict)
    diverged = sorted({int(p) for l in lines if l.startswith("  ! ") for p in re.findall(r"PC(\d+)", l)})
    for pc in diverged:
        print(f"  PC{pc}: {', '.join(sorted(signs.get(pc, []))) or 'no sign'}")
    lost = [l for l in lines if l.startswith("  ! lost change")]
    if lost:
        print(f"  {len(lost)} lost change(s) on the server")
