#!/usr/bin/python3
"""Median and spread of the ratio lines of several runs of a benchmark program.

Usage: summarize_ratios.py RUN1.txt RUN2.txt ...   (each file the whole output of one run)
A ratio line is one the program prints after its table ("... ratio 0.815 (target >= 1.2)"); lines with
the same text before "ratio" are the same comparison. Prints, per comparison, the median ratio and the
lowest and highest, with the number of runs.
"""
import re
import statistics
import sys

pattern = re.compile(r"^(?:\x1b\[[0-9;]*m)*(\S.*?)\s+(-?[0-9.]+)\s+vs\s+(\S+\s+\S+)\s+(-?[0-9.]+)\s+ratio\s+([0-9.]+)(.*)$")
figures = {}
order = []
for path in sys.argv[1:]:
    with open(path, errors="replace") as f:
        for line in f:
            m = pattern.match(line.rstrip("\n"))
            if not m:
                continue
            left = re.sub(r"\s+", " ", m.group(1))
            key = left + " vs " + m.group(3) + m.group(6)
            if key not in figures:
                figures[key] = []
                order.append(key)
            figures[key].append(float(m.group(5)))
for key in order:
    values = figures[key]
    print("%-95s median %.3f  [%.3f-%.3f]  n=%d" % (key, statistics.median(values), min(values), max(values), len(values)))
