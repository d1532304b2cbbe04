#!/usr/bin/env bash
# Smoke run of one fuzz target: a fixed number of inputs, starting from its
# seed corpus (left untouched; new inputs go to a scratch folder). Fails on
# any crash, leak, sanitizer report or time-out of a single input.
# Usage: run_smoke.sh <target> <seed corpus> <work folder> <runs>
set -euo pipefail
exe=$1 seeds=$2 work=$3 runs=$4
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$exe" -runs="$runs" -seed=1 -max_len=4096 -timeout=60 -rss_limit_mb=2560 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
