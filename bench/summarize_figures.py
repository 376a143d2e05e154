#!/usr/bin/python3
"""Median and spread of the figure lines of several runs of a benchmark program.

Usage: summarize_figures.py RUN1.txt RUN2.txt ...   (each file the whole output of one run)
A figure line is "figure NAME WHAT VALUE"; the same NAME and WHAT in several files is the same figure.
Prints, per figure, the median value and the lowest and highest, with the number of runs.
"""
import statistics
import sys

figures = {}
for path in sys.argv[1:]:
    with open(path, errors="replace") as f:
        for line in f:
            words = line.split()
            if len(words) == 4 and words[0] == "figure":
                figures.setdefault(words[1] + " " + words[2], []).append(float(words[3]))
for key, values in figures.items():
    print("%-28s median %10.3f  [%.3f-%.3f]  n=%d" % (key, statistics.median(values), min(values), max(values), len(values)))
