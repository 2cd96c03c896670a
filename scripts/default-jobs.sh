#!/bin/sh
# The default job count of a build: the processors, but no more compilers
# than the memory available now holds. The largest compile of the tree (a
# test source under the MinGW g++) peaks at about 0.6 GiB; each job is given
# PER_JOB_MIB (default 1536) so that the linkers and the rest of the machine
# keep a margin. At least 1. Set JOBS on make's command line to choose.
set -eu
per_job=${PER_JOB_MIB:-1536}
processors=$(nproc 2> /dev/null || echo 1)
available=$(sed -n 's/^MemAvailable: *\([0-9]*\) kB$/\1/p' /proc/meminfo 2> /dev/null || true)
jobs=$processors
if [ -n "$available" ]; then
  by_memory=$((available / 1024 / per_job))
  [ "$by_memory" -ge "$jobs" ] || jobs=$by_memory
fi
[ "$jobs" -ge 1 ] || jobs=1
echo "$jobs"
