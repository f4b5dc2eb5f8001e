#!/usr/bin/env python3
"""The tray agent with and without Qt's xcb GL integration, side by side.

The agent draws with QPainter only. By default Qt's xcb platform loads its
GLX integration, which opens the machine's GL driver; QT_XCB_GL_INTEGRATION=none
keeps it out. This measures what that costs the agent: start → tray icon
mapped (wall and CPU time of its threads) and its memory 10 s after start
and again 10 s after it showed a message (the first top-level window, where
Qt sets up the GL integration), each setting run in turn so that a change of load hits both alike.

    scripts/test-desktop.sh python3 bench/gl_integration.py --bin BUILD/bin [--starts N]

Run inside the test desktop (private Xvfb, trayer, private buses), which
itself sets QT_XCB_GL_INTEGRATION=none; the "glx" rows unset it. On Xvfb the
driver is Mesa's software one; a host's own driver may cost more or less.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from perf import Bench, log, smaps  # noqa: E402

SETTINGS = {"glx": None, "none": "none"}


def use(setting):
    value = SETTINGS[setting]
    if value is None:
        os.environ.pop("QT_XCB_GL_INTEGRATION", None)
    else:
        os.environ["QT_XCB_GL_INTEGRATION"] = value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--starts", type=int, default=15)
    args = parser.parse_args()

    bench = Bench(args)
    wall = {s: [] for s in SETTINGS}
    cpu = {s: [] for s in SETTINGS}
    memory = {s: [] for s in SETTINGS}
    shown = {s: [] for s in SETTINGS}
    try:
        bench.start_platform()
        for i in range(args.starts):
            for setting in SETTINGS if i % 2 == 0 else reversed(list(SETTINGS)):
                use(setting)
                times, cpus = bench.startup(1)
                wall[setting] += times["agent"]
                cpu[setting] += cpus["agent"]
        log("memory after 10 s, 3 agents of each setting")
        for setting in SETTINGS:
            use(setting)
            for _ in range(3):
                agent = bench.agent()
                bench.wait_sessions(1)
                time.sleep(10)
                memory[setting].append(smaps(agent.pid))
                bench.agentctl("message", "A message: the agent's first top-level window")
                time.sleep(10)
                shown[setting].append(smaps(agent.pid))
                bench.stop([agent])
                bench.wait_sessions(0)
    finally:
        use("none")
        bench.close()

    def kib(rows, key):
        return f"{statistics.median(m[key] for m in rows):,}"

    print("| setting | start → icon mapped | CPU until mapped | Pss / Pss_Anon / Rss at rest | "
          "Pss / Pss_Anon / Rss with a message shown |")
    print("|---|---|---|---|---|")
    for setting in SETTINGS:
        mem, msg = memory[setting], shown[setting]
        print(f"| {setting} | {statistics.median(wall[setting]):.1f} ms | {statistics.median(cpu[setting]):.1f} ms | "
              f"{kib(mem, 'Pss')} / {kib(mem, 'Pss_Anon')} / {kib(mem, 'Rss')} KiB | "
              f"{kib(msg, 'Pss')} / {kib(msg, 'Pss_Anon')} / {kib(msg, 'Rss')} KiB |")
    print(f"(medians of {args.starts} starts and 3 agents each; load average {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
