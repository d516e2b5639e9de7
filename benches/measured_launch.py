"""Runs one measured client in this process and, as the very last exit step, writes this process's
own CPU time (user, system) and peak resident memory (VmHWM, KiB) to the file named by BENCH_REPORT.

    python measured_launch.py orvelo ARGS...        # the orvelo command, as its entry script runs it
    python measured_launch.py SCRIPT.py ARGS...     # a reference client script
"""
import atexit
import os
import resource
import runpy
import sys


def _report():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    peak_kib = 0
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                peak_kib = int(line.split()[1])
    with open(os.environ["BENCH_REPORT"], "w") as out:
        out.write(f"{usage.ru_utime!r} {usage.ru_stime!r} {peak_kib}")


atexit.register(_report)  # registered first, so it runs after every other exit hook
target = sys.argv[1]
if target == "orvelo":
    sys.argv = ["orvelo", *sys.argv[2:]]
    from cli.helm_desk import main
    sys.exit(main())
sys.argv = [target, *sys.argv[2:]]
sys.path[0] = os.path.dirname(os.path.abspath(target))
runpy.run_path(target, run_name="__main__")
