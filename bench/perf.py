#!/usr/bin/env python3
"""The tray agent's benchmarks, run by bench/run.sh inside the test desktop
(private Xvfb, trayer, private session and "system" buses).

Each figure is measured beside its floor in the same run, and the table goes
to the Markdown file given with --out. Everything runs as the calling user
with a private configuration and socket folder; the fake logind on the
private system bus takes the logoffs.
"""
import argparse
import datetime
import os
import pathlib
import pwd
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def percentile(values, p):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    rank = max(1, int(-(-p * len(ordered) // 100)))
    return ordered[min(rank, len(ordered)) - 1]


def wait_gone(pid, timeout):
    """Waits for a child to end; returns the monotonic time it was seen gone, or None."""
    fd = os.pidfd_open(pid)
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        if not poller.poll(int(timeout * 1000)):
            return None
        return time.monotonic()
    finally:
        os.close(fd)


def log_time(path, text):
    """Wall-clock time (epoch seconds) of the first log line that contains text."""
    for line in pathlib.Path(path).read_text(errors="replace").splitlines():
        if text in line:
            stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
            return stamp.timestamp()
    return None


def smaps(pid):
    values = {}
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            values[parts[0][:-1]] = int(parts[1])
    return values


def cpu_ms(pid):
    """CPU time of the live threads of pid, from the scheduler's nanosecond counters."""
    total = 0
    try:
        tasks = list(pathlib.Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return 0.0
    for task in tasks:
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e6


def running(pid):
    """True while pid runs (not ended, not a zombie awaiting its parent)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def threads(pid):
    """Per thread: name, CPU ticks (utime+stime), voluntary and involuntary switches."""
    result = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
            status = (task / "status").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])
        vol = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        invol = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        result[task.name] = ((task / "comm").read_text().strip(), ticks, vol, invol)
    return result


class Bench:
    def __init__(self, args):
        self.bin = pathlib.Path(args.bin).resolve()
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="velmora-perf."))
        self.sock = self.work / "sock"
        self.sock.mkdir(mode=0o755)
        (self.work / "state").mkdir(mode=0o700)
        self.icon = str(self.bin.parent / "share/velmora-agent/img/velmora/22x22/apps/velmora-agent.png")
        self.conf = {}
        for level in ("info", "debug"):
            path = self.work / f"agent-{level}.conf"
            # The service reads the same file: its kept policy goes to the work
            # folder, and it ends no logind session itself (the bench is about
            # the tray agent's own ways out).
            path.write_text(f"IPC_SOCKET_DIR = {self.sock}\nLOG_LEVEL = {level}\nSTATE_DIR = {self.work / 'state'}\n"
                            "SESSION_BACKSTOP = false\n")
            self.conf[level] = str(path)
        os.environ["VELMORA_AGENT_CONFIG"] = self.conf["info"]
        self.procs = []
        self.counter = 0

    # ----- processes -------------------------------------------------------
    def spawn(self, argv, level="info", name=None):
        self.counter += 1
        logfile = self.work / f"{name or pathlib.Path(argv[0]).name}-{self.counter}.log"
        env = dict(os.environ, VELMORA_AGENT_CONFIG=self.conf[level])
        with open(logfile, "wb") as err:
            proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=err)
        proc.logfile = logfile
        self.procs.append(proc)
        return proc

    def agent(self, level="info"):
        return self.spawn([str(self.bin / "VelmoraAgentUser")], level, "agent")

    def floor(self, text=False):
        return self.spawn([str(self.bin / "bench_tray_floor"), self.icon] + (["--text"] if text else []), name="floor")

    def stop(self, procs):
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def agentctl(self, *words):
        out = subprocess.run([str(self.bin / "velmora-agentctl"), *words], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError(f"velmora-agentctl {' '.join(words)}: {out.stderr.strip()}")
        return out.stdout

    def sessions(self):
        """Connected sessions that announced a user."""
        # Lines of logind sessions with no agent ("- <uid> <name> ... no-agent ...") are not connections.
        lines = self.agentctl("sessions").splitlines()
        return sum(1 for line in lines if len(line.split()) >= 3 and line.split()[0] != "-" and line.split()[2] != "-")

    def wait_sessions(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.sessions() == count:
                return
            time.sleep(0.1)
        raise RuntimeError(f"{count} sessions expected, {self.sessions()} connected")

    def start_platform(self):
        self.logind_record = self.work / "logind.record"
        self.logind = subprocess.Popen(
            [str(self.bin.parent / "tests/fake_logind"), str(self.logind_record)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.logind.stdout.readline().strip() != "ready":
            raise RuntimeError("the fake logind did not start")
        # Every agent here runs as the same user, where a real login storm has
        # one user per session: the per-uid cap on connections is raised to let
        # the storm's agents in.
        self.service = self.spawn([str(self.bin / "VelmoraAgentDaemon"), "--max-sessions-per-uid=512"],
                                  name="service")
        deadline = time.monotonic() + 10
        while not (self.sock / "control.sock").exists() or not list(self.sock.glob("ipc-*.sock")):
            if time.monotonic() > deadline:
                raise RuntimeError("the service did not come up")
            time.sleep(0.05)

    def renew_logind_session(self):
        """The fake logind removes a session that a logoff ended: each logoff gets its desktop session back."""
        subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
                        "org.velmora.test.Logind.AddSession", "string:c1", f"uint32:{os.getuid()}",
                        f"string:{pwd.getpwuid(os.getuid()).pw_name}", "string:user", "string:x11", "uint32:0"],
                       check=True, capture_output=True)

    def close(self):
        self.stop([p for p in self.procs if p is not self.service])
        self.stop([self.service])
        self.logind.kill()
        self.logind.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # ----- figures ---------------------------------------------------------
    def memory_and_idle(self, idle_seconds):
        """One agent and one floor side by side: memory after 10 s, then idle CPU."""
        log("memory of one agent and of the floor, then idle over %d s" % idle_seconds)
        agent, floor, text = self.agent(), self.floor(), self.floor(text=True)
        self.wait_sessions(1)
        time.sleep(10)
        mem = {"agent": smaps(agent.pid), "floor": smaps(floor.pid), "text": smaps(text.pid)}
        self.stop([text])
        before = {"agent": threads(agent.pid), "floor": threads(floor.pid)}
        t0 = time.monotonic()
        time.sleep(idle_seconds)
        after = {"agent": threads(agent.pid), "floor": threads(floor.pid)}
        elapsed = time.monotonic() - t0
        self.stop([agent, floor])
        idle = {}
        for who in ("agent", "floor"):
            rows = []
            for tid, (name, ticks, vol, invol) in after[who].items():
                b = before[who].get(tid, (name, 0, 0, 0))
                rows.append((name, tid, (ticks - b[1]) * 1000.0 / TICK, vol - b[2], invol - b[3]))
            idle[who] = rows
        return mem, idle, elapsed

    def memory_many(self, count):
        log(f"memory of {count} agents, then of {count} floors")
        result = {}
        agents = [self.agent() for _ in range(count)]
        self.wait_sessions(count, timeout=120)
        time.sleep(10)
        result["agent"] = [smaps(p.pid) for p in agents]
        alive = sum(1 for p in agents if p.poll() is None)
        self.stop(agents)
        floors = [self.floor() for _ in range(count)]
        time.sleep(10)
        result["floor"] = [smaps(p.pid) for p in floors]
        self.stop(floors)
        result["alive"] = alive
        return result

    def startup(self, runs):
        log(f"start to tray icon visible, {runs} runs each")
        # "text": the floor sizing one label first, which sets up Qt's fonts.
        times = {"agent": [], "floor": [], "text": []}
        cpu = {"agent": [], "floor": [], "text": []}
        commands = {
            "agent": [str(self.bin / "VelmoraAgentUser")],
            "floor": [str(self.bin / "bench_tray_floor"), self.icon],
            "text": [str(self.bin / "bench_tray_floor"), self.icon, "--text"],
        }
        for i in range(runs):
            for who in ("agent", "floor", "text") if i % 2 == 0 else ("text", "floor", "agent"):
                out = subprocess.run([str(self.bin / "bench_xwatch"), "start", "10000", *commands[who]],
                                     capture_output=True, text=True)
                words = out.stdout.split()
                if out.returncode != 0 or words[:1] != ["visible"]:
                    raise RuntimeError(f"{who}: {out.stdout.strip()} {out.stderr.strip()}")
                times[who].append(float(words[1]))
                cpu[who].append(float(words[3]))
                time.sleep(0.3)
        return times, cpu

    def storm(self, count):
        """A login storm: count agents started at once against the one service,
        then count floor programs started the same way."""
        log(f"login storm: {count} agents at once, then {count} floors")
        result = {}
        commands = {
            "agent": [str(self.bin / "VelmoraAgentUser")],
            "floor": [str(self.bin / "bench_tray_floor"), self.icon],
        }
        for who in ("agent", "floor"):
            self.counter += 1
            logfile = self.work / f"storm-{who}-{self.counter}.log"
            service_before = cpu_ms(self.service.pid)
            with open(logfile, "wb") as err:
                watcher = subprocess.Popen([str(self.bin / "bench_xwatch"), "storm", str(count), "120000", *commands[who]],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True)
            t0 = time.monotonic()
            pids, line = [], ""
            for line in watcher.stdout:
                words = line.split()
                if words[0] == "pid":
                    pids.append((int(words[1]), float(words[2])))
                elif words[0] == "storm":
                    break
            words = line.split()
            if words[:1] != ["storm"]:
                watcher.kill()
                raise RuntimeError(f"storm {who}: the watcher ended early: {logfile.read_text(errors='replace')[-2000:]}")
            entry = {"mapped": int(words[1]), "wall": float(words[3]), "cpu": float(words[4]) / 1000.0,
                     "icons": sorted(ms for _, ms in pids if ms >= 0)}
            if who == "agent":
                # Every agent also announces its login once its link's start pause is over.
                try:
                    self.wait_sessions(count, timeout=120)
                    entry["login"] = time.monotonic() - t0
                except RuntimeError as error:
                    entry["login"] = None
                    log(f"storm: {error}")
                entry["cpu_login"] = sum(cpu_ms(pid) for pid, _ in pids) / 1000.0
                entry["service_cpu"] = (cpu_ms(self.service.pid) - service_before) / 1000.0
                entry["alive"] = sum(1 for pid, _ in pids if running(pid))
            watcher.stdin.close()
            watcher.wait(60)
            if who == "agent":
                self.wait_sessions(0, timeout=60)
            result[who] = entry
            time.sleep(2)
        return result

    def messages(self, count):
        log(f"{count} messages: control request to dialog mapped")
        agent = self.agent()
        self.wait_sessions(1)
        time.sleep(3)  # past the link thread's start pause
        # One more than asked: the first dialog of a session is built and laid
        # out for the first time, and is reported on its own.
        out = subprocess.run([str(self.bin / "bench_xwatch"), "messages", str(count + 1), str(self.sock / "control.sock")],
                             capture_output=True, text=True)
        self.stop([agent])
        if out.returncode != 0:
            raise RuntimeError(out.stderr.strip())
        shown, replied = [], []
        for line in out.stdout.splitlines():
            _, _, s, r = line.split()
            shown.append(float(s))
            replied.append(float(r))
        self.first_message = shown.pop(0)
        replied.pop(0)
        rtt = subprocess.run([str(self.bin / "bench_socket_rtt"), "2000"], capture_output=True, text=True, check=True)
        floor = [float(line.split()[2]) for line in rtt.stdout.splitlines()]
        return shown, replied, floor

    def quit_logoff(self, runs):
        log(f"logoff → process gone, {runs} runs")
        results = []
        for _ in range(runs):
            self.renew_logind_session()
            agent = self.agent("debug")
            self.wait_sessions(1)
            time.sleep(2.5)
            self.agentctl("logoff")
            gone = wait_gone(agent.pid, 10)
            gone_wall = time.time() - (time.monotonic() - gone) if gone else None
            agent.wait()
            quit_at = log_time(agent.logfile, "Quit invoked, logoff: True")
            if gone is None or quit_at is None:
                raise RuntimeError("the agent did not quit on a logoff")
            results.append((gone_wall - quit_at) * 1000.0 - 1000.0)
        terminates = sum(1 for line in self.logind_record.read_text().splitlines() if line.startswith("Terminate"))
        return results, terminates

    def quit_frozen_service(self):
        """The session limit runs out while the service is stopped (SIGSTOP)."""
        log("session limit → process gone with the service stopped")
        agent = self.agent("debug")
        self.wait_sessions(1)
        time.sleep(2.5)
        self.agentctl("policy", "--max-session", "6")
        time.sleep(0.3)
        os.kill(self.service.pid, signal.SIGSTOP)
        try:
            gone = wait_gone(agent.pid, 20)
            gone_wall = time.time() - (time.monotonic() - gone) if gone else None
        finally:
            os.kill(self.service.pid, signal.SIGCONT)
        agent.wait()
        self.agentctl("policy", "--max-session", "0")
        quit_at = log_time(agent.logfile, "Quit invoked, logoff: True")
        if gone is None or quit_at is None:
            raise RuntimeError("the agent did not end at its session limit")
        return (gone_wall - quit_at) * 1000.0 - 1000.0

    def sigterm_in_start_pause(self, runs):
        """SIGTERM while the link thread is still in its 2 s start pause."""
        log(f"SIGTERM during the link's start pause → process gone, {runs} runs")
        results = []
        for _ in range(runs):
            agent = self.agent("debug")
            deadline = time.monotonic() + 10
            while log_time(agent.logfile, "Request information") is None:
                if time.monotonic() > deadline:
                    raise RuntimeError("the agent did not reach the service")
                time.sleep(0.01)
            time.sleep(0.2)  # tray shown, SIGTERM handler installed
            sent = time.monotonic()
            agent.send_signal(signal.SIGTERM)
            gone = wait_gone(agent.pid, 10)
            agent.wait()
            if agent.returncode != 0:
                raise RuntimeError(f"the agent ended with {agent.returncode} on SIGTERM")
            results.append((gone - sent) * 1000.0)
            self.wait_sessions(0)
        return results

    def sigterm_idle(self, runs):
        log(f"SIGTERM to a connected idle agent → process gone, {runs} runs")
        results = []
        for _ in range(runs):
            agent = self.agent()
            self.wait_sessions(1)
            time.sleep(2.5)
            sent = time.monotonic()
            agent.send_signal(signal.SIGTERM)
            gone = wait_gone(agent.pid, 10)
            agent.wait()
            results.append((gone - sent) * 1000.0)
            self.wait_sessions(0)
        return results


def fmt(value, digits=1):
    return f"{value:,.{digits}f}"


# Short causes of a missed goal, found with massif, strace and an X event
# watcher (bench/notes.md, named below the table, has the details).
CAUSES = {
    "memory": "see *Where the cost goes* in bench/notes.md",
    "start": "wall-clock medians move with the shared machine's load (header); CPU time until the icon in the next "
             "row (see *Where the cost goes* in bench/notes.md)",
    "message": "the tail is scheduling on the loaded machine: the service's reply alone, with no agent in the path, "
               "has its p99 in the details (see *Where the cost goes* in bench/notes.md)",
    "pause": "see *Where the cost goes* in bench/notes.md",
    "pickle": "slower than CPython on a payload the service sends (see *Where the cost goes* in bench/notes.md)",
}


MEMORY_GOAL = 1.15  # × the bare tray floor, one agent and many
START_GOAL = 1.15  # × the floor's start → icon mapped
PICKLE_PAYLOADS = ("message", "information")  # what the service really sends


def verdict(ok, cause=None):
    if ok:
        return "met"
    return "**missed**" + (f": {CAUSES[cause]}" if cause else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--pickle", help="output of scripts/bench-pickle.sh")
    parser.add_argument("--service", help="output of scripts/bench-service.sh")
    parser.add_argument("--flood", help="output of bench_service_flood")
    parser.add_argument("--steady", help="output of bench_service_steady")
    parser.add_argument("--agents", type=int, default=50)
    parser.add_argument("--idle", type=int, default=60)
    parser.add_argument("--starts", type=int, default=25)
    parser.add_argument("--messages", type=int, default=200)
    parser.add_argument("--storm", type=int, default=100, help="agents started at once in the login storm")
    args = parser.parse_args()

    bench = Bench(args)
    started = time.monotonic()
    load = os.getloadavg()[0]
    try:
        bench.start_platform()
        mem, idle, idle_elapsed = bench.memory_and_idle(args.idle)
        many = bench.memory_many(args.agents)
        starts, start_cpu = bench.startup(args.starts)
        storm = bench.storm(args.storm)
        shown, replied, rtt = bench.messages(args.messages)
        logoffs, terminates = bench.quit_logoff(5)
        frozen = bench.quit_frozen_service()
        sigterm = bench.sigterm_idle(5)
        paused = bench.sigterm_in_start_pause(5)
    finally:
        bench.close()

    rows = []
    details = []

    # Memory, one agent.
    for key in ("Pss_Anon", "Private_Dirty"):
        a, f, t = mem["agent"][key], mem["floor"][key], mem["text"][key]
        ok = verdict(a <= MEMORY_GOAL * f, "memory")
        if a > MEMORY_GOAL * f:
            ok += f"; beside the floor that also sizes one text label ({t:,} KiB): {a / t:.2f} ×"
        rows.append((f"private memory of one connected agent after 10 s, {key}", f"{a:,} KiB", f"{f:,} KiB",
                     a / f, f"≤ {MEMORY_GOAL} ×", ok))
    # Memory, many agents.
    n = args.agents
    for key in ("Pss_Anon", "Private_Dirty"):
        a = sum(m[key] for m in many["agent"])
        f = sum(m[key] for m in many["floor"])
        rows.append((f"the same with {n} agents at once, {key} per agent", f"{a / n:,.0f} KiB",
                     f"{f / n:,.0f} KiB ({f:,} KiB for {n})", a / f, f"≤ {MEMORY_GOAL} ×",
                     verdict(a <= MEMORY_GOAL * f, "memory")))
    # Start-up.
    a, f = statistics.median(starts["agent"]), statistics.median(starts["floor"])
    rows.append((f"start → tray icon mapped, service up (median of {args.starts})", f"{fmt(a)} ms", f"{fmt(f)} ms",
                 a / f, f"≤ {START_GOAL} ×", verdict(a <= START_GOAL * f, "start")))
    a, f = statistics.median(start_cpu["agent"]), statistics.median(start_cpu["floor"])
    rows.append(("the same, CPU time of the program's threads until its icon is mapped (median; load-proof)",
                 f"{fmt(a)} ms", f"{fmt(f)} ms", a / f, "—", ""))
    # Login storm.
    sa, sf = storm["agent"], storm["floor"]
    sn = args.storm
    stormed = "" if sa["mapped"] == sn and sf["mapped"] == sn else \
        f" (icons mapped: agents {sa['mapped']} of {sn}, floors {sf['mapped']} of {sn})"
    rows.append((f"login storm: {sn} agents started at once against one service → every tray icon mapped (wall)",
                 f"{fmt(sa['wall'] / 1000.0, 2)} s{stormed}", f"{sn} floor programs {fmt(sf['wall'] / 1000.0, 2)} s",
                 sa["wall"] / sf["wall"], "—", ""))
    rows.append((f"login storm: CPU seconds of the {sn} agents until every icon is mapped",
                 f"{fmt(sa['cpu'], 2)} s", f"{sn} floor programs {fmt(sf['cpu'], 2)} s", sa["cpu"] / sf["cpu"], "—", ""))
    # Idle.
    per_minute = 60.0 / idle_elapsed
    cpu = {w: sum(r[2] for r in idle[w]) * per_minute for w in idle}
    switches = {w: sum(r[3] + r[4] for r in idle[w]) * per_minute for w in idle}
    share = cpu["agent"] / 600.0  # ms per minute → % of one core
    rows.append(("CPU of an idle agent, all threads, per minute", f"{fmt(cpu['agent'])} ms ({share:.3f} % of a core)",
                 f"floor program {fmt(cpu['floor'])} ms", None, "< 0.1 % of a core", verdict(share < 0.1)))
    extra = switches["agent"] - switches["floor"]
    rows.append(("context switches of an idle agent, all threads, per minute", f"{switches['agent']:.0f}",
                 f"12 timer ticks (+ {switches['floor']:.0f} of the floor program's own threads)",
                 switches["agent"] / (12 + switches["floor"]), "timer's and link's only",
                 verdict(extra <= 12 * 1.5)))
    # Messages.
    p50, p99 = percentile(shown, 50), percentile(shown, 99)
    f50, f99 = percentile(rtt, 50), percentile(rtt, 99)
    rows.append((f"control request → message dialog mapped, p50 ({len(shown)} messages)", f"{fmt(p50, 2)} ms",
                 f"socket round trip {fmt(f50, 3)} ms", p50 / f50, "—", ""))
    rows.append((f"control request → message dialog mapped, p99 ({len(shown)} messages)", f"{fmt(p99, 2)} ms",
                 f"socket round trip {fmt(f99, 3)} ms", p99 / f99, "p99 < 2 ms", verdict(p99 < 2.0, "message")))
    # Quit.
    worst = max(logoffs)
    rows.append((f"logoff → `quit(true)` → process gone, 1 s pause excluded (worst of {len(logoffs)})",
                 f"{fmt(worst)} ms", "—", None, "< 50 ms", verdict(worst < 50)))
    rows.append(("the same, session limit reached while the service is stopped (SIGSTOP)", f"{fmt(frozen)} ms", "—",
                 None, "< 1 s", verdict(frozen < 1000)))
    rows.append((f"SIGTERM to a connected idle agent → process gone (worst of {len(sigterm)})", f"{fmt(max(sigterm))} ms",
                 "—", None, "< 50 ms", verdict(max(sigterm) < 50)))
    rows.append((f"SIGTERM during the link thread's 2 s start pause → process gone (worst of {len(paused)})",
                 f"{fmt(max(paused))} ms", "—", None, "< 50 ms", verdict(max(paused) < 50, "pause")))

    # Other engineers' benchmarks, as their scripts print them.
    pickle_rows, service_lines = [], []
    if args.pickle and os.path.exists(args.pickle):
        for line in pathlib.Path(args.pickle).read_text().splitlines():
            m = re.match(r"(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+([\d.]+)x\s+(.*)", line)
            if m:
                name, size, ours, cpy, ratio, what = m.groups()
                # The service's real payloads carry the goal; the 1,000-key
                # mapping is no payload this product sends.
                real = name in PICKLE_PAYLOADS
                pickle_rows.append((f"pickle decode, {what} ({int(size):,} bytes)", f"{int(ours):,} ns",
                                    f"CPython `pickle.loads` {int(cpy):,} ns", float(cpy) / float(ours),
                                    "no slower than CPython" if real else "— (informational)",
                                    verdict(float(ratio) >= 1.0, "pickle") if real else ""))
    if args.service and os.path.exists(args.service):
        service_lines = [l for l in pathlib.Path(args.service).read_text().splitlines() if l.strip()]
    flood_lines = []
    if args.flood and os.path.exists(args.flood):
        flood_lines = [l for l in pathlib.Path(args.flood).read_text().splitlines() if l.strip()]

    steady_lines = []
    if args.steady and os.path.exists(args.steady):
        steady_lines = [l for l in pathlib.Path(args.steady).read_text().splitlines() if l.strip()]

    out = []
    out.append("# Performance")
    out.append("")
    out.append(f"Measured by `bench/run.sh` on {datetime.datetime.now():%Y-%m-%d %H:%M} "
               f"({os.cpu_count()} cores, load average {load:.1f} at the start, {platform_text()}); the tray agent's figures took "
               f"{(time.monotonic() - started) / 60:.1f} minutes. Each figure stands beside its floor measured in "
               "the same run; ratio = figure / floor (for the pickle rows: CPython's time / ours, i.e. speed-up).")
    out.append("")
    out.append("| figure | measured | floor, same run | ratio | goal | |")
    out.append("|---|---|---|---|---|---|")
    for fig, meas, flo, ratio, goal, ok in rows + pickle_rows:
        out.append(f"| {fig} | {meas} | {flo} | {'' if ratio is None else f'{ratio:.2f}'} | {goal} | {ok} |")
    out.append("")
    if service_lines:
        out.append("Service fan-out (`scripts/bench-service.sh`, its own goals):")
        out.append("")
        out.append("```")
        out.extend(service_lines)
        out.append("```")
        out.append("")
    if flood_lines:
        out.append("Service under another user's request flood (`bench_service_flood`; goals: login p99 < 50 ms, "
                   "control command p99 < 100 ms):")
        out.append("")
        out.append("```")
        out.extend(flood_lines)
        out.append("```")
        out.append("")
    if steady_lines:
        out.append("A full terminal host at rest (`bench_service_steady`: governed sessions in the test logind, "
                   "one agent each from its own uid; its own goals):")
        out.append("")
        out.append("```")
        out.extend(steady_lines)
        out.append("```")
        out.append("")

    out.append("## Details of this run")
    out.append("")
    out.append("Memory of one agent and of the floor program (KiB, `smaps_rollup`):")
    out.append("")
    out.append("| | Rss | Pss | Pss_Anon | Pss_File | Private_Clean | Private_Dirty |")
    out.append("|---|---|---|---|---|---|---|")
    for who in ("agent", "floor", "text"):
        m = mem[who]
        label = {"text": "floor sizing one text label (`--text`)"}.get(who, who)
        out.append(f"| {label} | " + " | ".join(f"{m.get(k, 0):,}" for k in
                                                ("Rss", "Pss", "Pss_Anon", "Pss_File", "Private_Clean", "Private_Dirty")) + " |")
    out.append("")
    out.append(f"{many['alive']} of {n} agents were still running when measured.")
    out.append("")
    out.append(f"Idle threads over {idle_elapsed:.1f} s (CPU ms, voluntary / involuntary switches):")
    out.append("")
    out.append("| program | thread | CPU ms | voluntary | involuntary |")
    out.append("|---|---|---|---|---|")
    for who in ("agent", "floor"):
        for name, tid, ms, vol, invol in sorted(idle[who], key=lambda r: int(r[1])):
            out.append(f"| {who} | {name} | {ms:.0f} | {vol} | {invol} |")
    out.append("")
    out.append("Start → tray icon mapped, ms: agent " + ", ".join(fmt(t) for t in starts["agent"]) +
               "; floor " + ", ".join(fmt(t) for t in starts["floor"]) +
               f". The floor sizing one text label before it shows its icon (Qt's font set-up): median "
               f"{fmt(statistics.median(starts['text']))} ms, min {fmt(min(starts['text']))} ms; agent min "
               f"{fmt(min(starts['agent']))} ms, floor min {fmt(min(starts['floor']))} ms.")
    out.append("")
    out.append("CPU time until the icon is mapped, ms: agent " + ", ".join(fmt(t) for t in start_cpu["agent"]) +
               "; floor " + ", ".join(fmt(t) for t in start_cpu["floor"]) +
               f"; floor sizing one text label: median {fmt(statistics.median(start_cpu['text']))} ms.")
    out.append("")
    for who, label in (("agent", "agents"), ("floor", "floor programs")):
        e = storm[who]
        icons = e["icons"] or [0.0]
        text = (f"Login storm, {sn} {label}: icons mapped {e['mapped']} of {sn}; the first after "
                f"{fmt(icons[0] / 1000.0, 2)} s, the median {fmt(statistics.median(icons) / 1000.0, 2)} s, the last "
                f"{fmt(icons[-1] / 1000.0, 2)} s; CPU of all {sn} by the last icon {fmt(e['cpu'], 2)} s.")
        if who == "agent":
            login = "not all" if e["login"] is None else f"all {sn} after {fmt(e['login'], 1)} s"
            text += (f" Logged in to the service: {login} (polled every 0.1 s, after the link's 2 s start pause); "
                     f"CPU of the agents by then {fmt(e['cpu_login'], 2)} s, the service's over the storm "
                     f"{fmt(e['service_cpu'], 2)} s; {e['alive']} of {sn} agents still running.")
        out.append(text)
        out.append("")
    out.append(f"Messages: control request → dialog mapped p50 {fmt(p50, 2)} ms, p99 {fmt(p99, 2)} ms, "
               f"max {fmt(max(shown), 2)} ms (the first dialog of the session, not counted: {fmt(bench.first_message, 1)} ms); control request → service's reply p50 {fmt(percentile(replied, 50), 2)} ms, "
               f"p99 {fmt(percentile(replied, 99), 2)} ms. Raw socket round trip over {len(rtt)}: "
               f"p50 {fmt(f50, 3)} ms, p99 {fmt(f99, 3)} ms.")
    out.append("")
    out.append("Logoff → process gone, 1 s pause excluded, ms: " + ", ".join(fmt(t) for t in logoffs) +
               f" (the fake logind recorded {terminates} `Terminate` calls for {len(logoffs)} logoffs). "
               "SIGTERM → gone, ms: " + ", ".join(fmt(t) for t in sigterm) +
               ". SIGTERM in the start pause → gone, ms: " + ", ".join(fmt(t) for t in paused) + ".")
    out.append("")
    if pickle_rows or (args.pickle and os.path.exists(args.pickle)):
        out.append("Pickle decoder (`scripts/bench-pickle.sh`, as printed):")
        out.append("")
        out.append("```")
        out.extend(l for l in pathlib.Path(args.pickle).read_text().splitlines() if l.strip() and not l.startswith(("real", "user", "sys")))
        out.append("```")
        out.append("")
    out.append("How each figure is taken, and the analysis of earlier runs: `bench/notes.md`.")
    out.append("")
    # The analyses written by hand below the marker outlive the run's table.
    target = pathlib.Path(args.out)
    previous = target.read_text() if target.exists() else ""
    if HAND_WRITTEN_MARKER in previous:
        out.append(HAND_WRITTEN_MARKER)
        out.append(previous.split(HAND_WRITTEN_MARKER, 1)[1].lstrip("\n"))
    target.write_text("\n".join(out))
    log(f"wrote {args.out}")


# Where the generated part of docs/performance.md ends: what follows it is
# kept as it is when the table is written again.
HAND_WRITTEN_MARKER = "<!-- Written by hand from here on: bench/perf.py keeps it when it writes the table again. -->"


def platform_text():
    try:
        qt = subprocess.run(["qmake", "-query", "QT_VERSION"], capture_output=True, text=True).stdout.strip()
    except OSError:
        qt = ""
    return f"Linux {os.uname().release}" + (f", Qt {qt}" if qt else "")


if __name__ == "__main__":
    main()
