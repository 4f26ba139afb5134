#!/bin/sh
# The relay benchmark; the driver is bench/run.py (see --help, bench/README.md).
exec python3 "$(dirname "$0")/run.py" "$@"
