#!/usr/bin/env python3
"""Runs every benchmark against one private bus and prints one table.

    run_benchmarks.py BUILD_DIR [--quick] [--only GROUPS]

One dbus-daemon (the test suite's system-bus configuration with room for
4 096 pending replies) carries both services: kelvaned owns
com.zolt.PolicyKitKelvane, the fixed name the one-shot calls use, and the
raw-GIO baseline service owns com.zolt.PolicyKitKelvane.Baseline. Client-side
rows compare two clients against kelvaned; the service-side row sends the
same pipelined client to each name in turn, so both go through the same
daemon. The two sides of a comparison alternate inside one benchmark loop
(run_pair in bench_common.h), the growth sizes by Google Benchmark's random
interleaving, the peers round by round; every figure is a median.
Exit status: 0 when every target is met, 1 when one is missed, 2 on a setup
failure.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import types
import time

BUS_NAME = "com.zolt.PolicyKitKelvane"
BASELINE_NAME = "com.zolt.PolicyKitKelvane.Baseline"
OBJECT_PATH = "/com/zolt/PolicyKitKelvane"
PARAMETER = "bench.name"
MAX_VALUE_SIZE = 20 << 20  # room for the 16 MiB growth step

# Python's dbus module comes with Debian's interpreter, whatever python3 is first on PATH.
DEBIAN_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


class Setup(Exception):
    pass


class Bus:
    """A private dbus-daemon plus the processes started on it."""

    def __init__(self, work):
        self.work = work
        self.children = []
        read_fd, write_fd = os.pipe()
        self.daemon = subprocess.Popen(
            ["dbus-daemon", f"--config-file={HERE}/data/bench-bus.conf",
             f"--print-address={write_fd}", "--nofork", "--nopidfile"],
            pass_fds=[write_fd], stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.address = pipe.readline().strip()
        if not self.address:
            raise Setup("dbus-daemon printed no address")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address, LC_ALL="C.UTF-8")
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    def start(self, argv, name, log_name):
        out = open(os.path.join(self.work, log_name), "w")
        if os.path.basename(argv[0]) == "kelvaned":
            # Run as root on a bus it takes for the system bus, it would
            # otherwise keep its pid in the machine's /run/kelvane.
            argv = [*argv, "--pid-file", "", "--log-file", out.name + ".file"]
        child = subprocess.Popen(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT)
        self.children.append(child)
        wait = subprocess.run(["gdbus", "wait", "--system", name, "--timeout", "10"], env=self.env,
                              capture_output=True, text=True)
        if wait.returncode != 0 or child.poll() is not None:
            raise Setup(f"{argv[0]} did not take {name}; see {out.name}")
        return child

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
        self.daemon.terminate()
        self.daemon.wait(timeout=10)


# A configuration that names no defaults directory and no writer group: the
# machine's (and the package's group) stay out.
NO_DEFAULTS = "[defaults]\ndirectories=\n"
NO_WRITERS = "[writers]\ngroups=\n"


def own_kelvaned(work, build, label, config=NO_DEFAULTS + NO_WRITERS, store=None, args=(), prepare=None):
    """Starts a dbus-daemon of its own with a kelvaned on it that owns the
    service's name: configured by @config alone, its store in
    @work/@label/parameters (written first with @store when given), @args
    added to its command line; @prepare(bus) runs before kelvaned starts.
    Returns the bus and kelvaned's process; the caller stops the bus."""
    bus = Bus(work)
    try:
        if prepare is not None:
            prepare(bus)
        config_path = os.path.join(work, f"{label}.conf")
        with open(config_path, "w") as f:
            f.write(config)
        store_path = os.path.join(work, label, "parameters")
        if store is not None:
            os.makedirs(os.path.dirname(store_path), mode=0o700, exist_ok=True)
            with open(store_path, "w") as f:
                f.write(store)
        kelvaned = os.path.join(build, "src", "service", "kelvaned")
        # The machine's /run/kelvane is never a benchmark's.
        if "--snapshot" not in args:
            args = (*args, "--snapshot", "")
        child = bus.start([kelvaned, "--system", "--config", config_path, "--store", store_path, *args],
                          BUS_NAME, f"kelvaned-{label}.log")
    except BaseException:
        bus.stop()
        raise
    return bus, child


def run_google_benchmark(bus, program, filters, repetitions, min_time, timeout=400):
    """Runs @program's benchmarks matching @filters with interleaved
    repetitions; returns {name: {"time": median seconds per iteration,
    "items": median items per second, counters...}}."""
    out = os.path.join(bus.work, os.path.basename(program) + ".json")
    argv = [program, f"--benchmark_filter={filters}", f"--benchmark_repetitions={repetitions}",
            "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={min_time}",
            "--benchmark_report_aggregates_only=true", f"--benchmark_out={out}",
            "--benchmark_out_format=json", "--benchmark_format=console"]
    result = subprocess.run(argv, env=bus.env, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise Setup(f"{os.path.basename(program)} failed:\n{result.stderr[-2000:]}")
    with open(out) as f:
        text = f.read()
    data = json.loads(text) if text.strip() else {"benchmarks": []}
    if not data["benchmarks"]:
        raise Setup(f"{os.path.basename(program)}: no benchmark matches {filters}")
    medians = {}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for entry in data["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        if entry.get("error_occurred"):
            raise Setup(f"{entry['run_name']}: {entry.get('error_message')}")
        name = re.sub(r"/(real_time|iterations:\d+|manual_time)", "", entry["run_name"])
        figures = {"time": entry["real_time"] * scale[entry["time_unit"]]}
        for key, value in entry.items():
            if key in ("items_per_second", "units", "library_ns", "baseline_ns", "ratio", "calls_per_batch",
                       "library_cpu_ns", "baseline_cpu_ns"):
                figures[key] = value
        medians[name] = figures
    return medians


# ---------------------------------------------------------------------------
# Formatting


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds < 0:
        return "-" + fmt_time(-seconds)
    for unit, factor in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= factor:
            return f"{seconds / factor:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_rate(per_second):
    return f"{per_second / 1000:.3g} k/s"


class Table:
    def __init__(self):
        self.rows = []
        self.missed = 0

    def add(self, row, what, library, baseline, ratio, target=None, limit=None, smaller=True, note=""):
        status = ""
        if target is not None and ratio is not None:
            ok = ratio <= limit if smaller else ratio >= limit
            status = "ok" if ok else "MISSED"
            if not ok:
                self.missed += 1
        self.rows.append([row, what, library, baseline, "-" if ratio is None else f"{ratio:.3f}",
                          target or "-", status, note])

    def note(self, row, what, text):
        self.rows.append([row, what, text, "", "", "", "", ""])

    def print(self, out=sys.stdout):
        rows = [["#", "measure", "library", "baseline", "ratio", "target", "", "why / detail"]] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(7)]
        for r in rows:
            line = "  ".join(f"{c:<{w}}" for c, w in zip(r[:7], widths))
            print((line + "  " + r[7]).rstrip(), file=out)


# ---------------------------------------------------------------------------
# The rows


def growth_ratio(n_mid, t_mid, n_large, t_large):
    """What one more item costs between the middle and the largest size,
    over what an item costs at the middle size: ((t_large - t_mid) /
    (n_large - n_mid)) / (t_mid / n_mid). The per-call cost drops out of
    the numerator, so that it cannot flatter the largest size; for a cost
    linear in the items plus a fixed part the ratio is at most 1, and above
    1 items grow dearer as there are more of them."""
    return ((t_large - t_mid) / (n_large - n_mid)) / (t_mid / n_mid)


def pair(entry):
    return entry["library_ns"] * 1e-9, entry["baseline_ns"] * 1e-9, entry["ratio"]


def client_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "bench_client")
    reps = 5 if quick else 11
    m = run_google_benchmark(bus, program, "BM_Pair_", reps, 0.1 if quick else 0.4)
    lib, raw, ratio = pair(m["BM_Pair_OneShot"])
    table.add("1", "one-shot get_param vs the GIO sequence by hand, time/call", fmt_time(lib), fmt_time(raw),
              ratio, "≤ 1.05", 1.05)
    lib, raw, ratio = pair(m["BM_Pair_OneShotNoDrain"])
    table.add("1i", "  the same, by hand not dispatching the proxy's clean-up (grows)", fmt_time(lib),
              fmt_time(raw), ratio, note="information: what the private context costs at most")
    lib, raw, ratio = pair(m["BM_Pair_OneShotFreshConnection"])
    table.add("1f", "  the same when nobody keeps the bus connection (connect per call)", fmt_time(lib),
              fmt_time(raw), ratio, note="information: a program that only makes one-shot calls")
    lib, raw, ratio = pair(m["BM_Pair_OneShotAgainstCall"])
    table.add("1p", "  the same vs g_dbus_connection_call_sync on the kept connection", fmt_time(lib),
              fmt_time(raw), ratio, note="information: the price of the one-shot sequence (a proxy per call)")
    lib, raw, ratio = pair(m["BM_Pair_Sync"])
    table.add("2", "typed proxy _sync vs g_dbus_connection_call_sync, time/call", fmt_time(lib), fmt_time(raw),
              ratio, "≤ 1.05", 1.05)
    lib, raw, ratio = pair(m["BM_Pair_Async"])
    calls = m["BM_Pair_Async"]["calls_per_batch"]
    table.add("3", "async, 1 000 in flight: typed proxy vs g_dbus_connection_call, calls/s",
              fmt_rate(calls / lib), fmt_rate(calls / raw), 1 / ratio, "≥ 0.95", 0.95, smaller=False)
    return m


def service_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "bench_service")
    if not os.path.exists(program):
        table.note("4", "service side", "bench_service not built")
        return
    m = run_google_benchmark(bus, program, "BM_Service/", 5 if quick else 9, 0.1)
    for method, row, target in (("GetParameter", "4", True), ("SetParameter", "4s", False)):
        entry = m[f"BM_Service/{method}"]
        k, b, ratio = pair(entry)
        table.add(row, f"kelvaned vs raw-GIO service, pipelined {method}, time/call", fmt_time(k), fmt_time(b),
                  ratio, "≤ 1.10" if target else None, 1.10,
                  note="" if target else "information: the baseline asks the bus for the caller's credentials on "
                                             "every write, kelvaned once per caller")
        kc, bc = entry["library_cpu_ns"] * 1e-9, entry["baseline_cpu_ns"] * 1e-9
        table.add(row + "c", "  service process CPU time/call", fmt_time(kc), fmt_time(bc), kc / bc,
                  note="information")


def growth_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "bench_client")
    m = run_google_benchmark(bus, program, "BM_Growth_", 3 if quick else 7, 0.05 if quick else 0.2)
    for call, sizes, unit in (("GetParams", (1, 100, 10000), "name"),
                              ("SetParam", (16, 64 << 10, 16 << 20), "byte")):
        times = [m[f"BM_Growth_{call}/{size}"]["time"] for size in sizes]
        (small, mid, large), (t_small, t_mid, t_large) = sizes, times
        marginal = (t_large - t_mid) / (large - mid)
        # The fixed cost stays in the middle size's per-item cost; the
        # marginal cost below the middle has none of it.
        lower = (t_mid - t_small) / (mid - small)
        label = "get_params 1/100/10 000 names" if call == "GetParams" else "set_param 16 B/64 KiB/16 MiB"
        figures = " / ".join(fmt_time(t) for t in times)
        table.add("5", f"{label}: marginal per {unit} ÷ per {unit} at the middle size",
                  f"{fmt_time(marginal)}/{unit}", f"{fmt_time(t_mid / mid)}/{unit}",
                  growth_ratio(mid, t_mid, large, t_large), "≤ 1", 1.0,
                  note=f"per call {figures}; marginal above ÷ below the middle {marginal / lower:.2f}")


def size_check_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "bench_client")
    m = run_google_benchmark(bus, program, "BM_SizeCheck_", 3 if quick else 7, 0.05 if quick else 0.5)
    for name, row, label in (("BM_SizeCheck_Value16MiB", "9", "set_parameter of 16 MiB"),
                             ("BM_SizeCheck_ShortNames1M", "9n", "get_parameters of 1 000 000 short names")):
        check, call, ratio = pair(m[name])
        table.add(row, f"message-size check vs the call it guards, {label}, time", fmt_time(check),
                  fmt_time(call), ratio, "≤ 0.05", 0.05,
                  note="library: the size check before sending; baseline: the whole blocking call")


# A frame in the library: its file name without debug information, its
# source files with it.
LIBRARY_FRAME = re.compile(r"libzuzodivizezi_kelvane|\((?:completions|interface_description|interface_type|"
                           r"message_limits|method_calls|object|object_manager_client|object_proxy|"
                           r"object_skeleton|proxy|skeleton|parameter_client|service_proxy)\.cpp:\d+\)")


def leaked_in_library(text):
    """Sums the definitely and indirectly lost bytes of valgrind's loss
    records whose stack has a frame in the library."""
    ours = {"definitely": 0, "indirectly": 0}
    for record in re.split(r"\n==\d+== \n", text):
        head = re.search(r"([\d,]+) (?:\([\d,]+ direct, [\d,]+ indirect\) )?bytes in [\d,]+ blocks are "
                         r"(definitely|indirectly) lost", record)
        if head and LIBRARY_FRAME.search(record):
            ours[head.group(2)] += int(head.group(1).replace(",", ""))
    return ours


def memory_rows(bus, build, table, quick):
    """The resident-memory run and the valgrind run go side by side: neither
    is timed, and each alone takes minutes on a loaded machine."""
    program = os.path.join(build, "bench", "memory_growth")
    leak_program = os.path.join(build, "bench", "leak_calls")
    calls = 20000 if quick else 100000
    fresh = 2000 if quick else 10000
    growth = subprocess.Popen([program, "--warmup", "1000", "--calls", str(calls), "--fresh-calls", str(fresh),
                               "--seconds", "420"],
                              env=bus.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    valgrind = shutil.which("valgrind")
    checked = None
    log_file = os.path.join(bus.work, "valgrind.log")
    if valgrind:
        argv = [valgrind, "--leak-check=full", "--show-leak-kinds=definite,indirect", "--num-callers=40",
                f"--log-file={log_file}"]
        supp = "/usr/share/glib-2.0/valgrind/glib.supp"
        if os.path.exists(supp):
            argv.append(f"--suppressions={supp}")
        argv += [leak_program, "--calls", "200" if quick else "1000"]
        env = dict(bus.env, G_SLICE="always-malloc", G_DEBUG="gc-friendly")
        checked = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    out, err = growth.communicate(timeout=480)
    if growth.returncode != 0:
        raise Setup(f"memory_growth failed:\n{err[-2000:]}")
    figures = json.loads(out)
    grown = figures["rss_after"] - figures["rss_warm"]
    complete = figures["calls"] == calls
    table.add("6", f"RSS growth over {figures['calls']} one-shot get_param after 1 000", f"{grown / 1024:.0f} KiB",
              "1024 KiB", grown / (1 << 20) if complete else 99.0, "≤ 1 MiB", 1.0,
              note=f"ratio = growth ÷ 1 MiB; warm RSS {figures['rss_warm'] // 1024} KiB; "
                   f"{figures['seconds']:.0f} s" + ("" if complete else f"; stopped by the time limit of {calls}"))
    grown = figures["fresh_rss_after"] - figures["fresh_rss_warm"]
    table.add("6f", f"  RSS growth over {figures['fresh_calls']} more, each on a new connection",
              f"{grown / 1024:.0f} KiB", "-", None, note="information: nobody holds the bus connection")

    if checked is None:
        table.note("6v", "valgrind", "valgrind is not installed")
        return
    out, err = checked.communicate(timeout=600)
    if checked.returncode != 0:
        raise Setup(f"leak_calls under valgrind failed:\n{err[-2000:]}")
    with open(log_file) as f:
        text = f.read()
    ours = leaked_in_library(text)
    summary = {k: re.search(rf"{k} lost: ([\d,]+) bytes", text) for k in ("definitely", "indirectly")}
    whole = ", ".join(f"{k} {m.group(1) if m else '?'} B" for k, m in summary.items())
    table.add("6v", "valgrind: definitely / indirectly lost in library frames",
              f"{ours['definitely']} B / {ours['indirectly']} B", "0 B / 0 B",
              float(ours["definitely"] + ours["indirectly"]), "= 0", 0.0,
              note=f"{out.strip()}; whole process: {whole}")


def time_processes(bus, commands, runs):
    """Runs each command @runs times, alternating between them; returns
    {name: [wall time of each round]} (None for a command that failed).
    Each process is started with posix_spawn, its output thrown away, so
    that the driver adds as little as it can to either side."""
    samples = {name: [] for name in commands}
    failed = set()
    deadline = time.monotonic() + 120
    null = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
    try:
        for _ in range(runs):
            for name, spec in commands.items():
                if name in failed:
                    continue
                # A command is its argv, or its argv and an environment of its own.
                argv, env = spec if isinstance(spec, tuple) else (spec, bus.env)
                start = time.perf_counter()
                pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions)
                _, status = os.waitpid(pid, 0)
                elapsed = time.perf_counter() - start
                if status != 0:
                    result = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    log(f"{name} failed: {result.stderr.decode()[-300:]}")
                    failed.add(name)
                    continue
                samples[name].append(elapsed)
            if time.monotonic() > deadline:
                break
    finally:
        os.close(null)
    return {name: (s if s and name not in failed else None) for name, s in samples.items()}


def process_ratio(times, ours, theirs):
    """Median of ours ÷ theirs within each round, and the two medians."""
    a, b = times.get(ours), times.get(theirs)
    if not a or not b:
        return None, (statistics.median(a) if a else None), (statistics.median(b) if b else None)
    ratio = statistics.median(x / y for x, y in zip(a, b))
    return ratio, statistics.median(a), statistics.median(b)


def peer_rows(bus, build, table, quick):
    kelvanectl = os.path.join(build, "src", "cli", "kelvanectl")
    value = "bench-value"
    commands = {
        "gdbus": ["gdbus", "call", "--system", "--dest", BUS_NAME, "--object-path", OBJECT_PATH, "--method",
                  f"{BUS_NAME}.GetParameter", PARAMETER],
        "busctl": ["busctl", "--system", "call", BUS_NAME, OBJECT_PATH, BUS_NAME, "GetParameter", "s",
                   PARAMETER],
        "dbus-send": ["dbus-send", "--system", "--print-reply", f"--dest={BUS_NAME}", OBJECT_PATH,
                      f"{BUS_NAME}.GetParameter", f"string:{PARAMETER}"],
        "busctl set": ["busctl", "--system", "call", BUS_NAME, OBJECT_PATH, BUS_NAME, "SetParameter", "ss",
                       PARAMETER, value],
    }
    sdbus_once = os.path.join(build, "bench", "sdbus_once")
    if os.path.exists(sdbus_once):
        commands["sd-bus get"] = [sdbus_once, "get", PARAMETER]
        commands["sd-bus set"] = [sdbus_once, "set", PARAMETER, value]
    commands["empty process"] = ["/bin/true"]
    snapshot_get = os.path.join(build, "bench", "snapshot_get")
    if os.path.exists(snapshot_get):
        commands["snapshot_get"] = [snapshot_get, os.path.join(bus.work, "run", "public.snapshot"), PARAMETER]
    if os.path.exists(kelvanectl):
        commands["kelvanectl"] = [kelvanectl, "get", PARAMETER]
        commands["kelvanectl set"] = [kelvanectl, "set", PARAMETER, value]
        # The same get, answered from the service's snapshot: kelvanectl
        # reads it for a bus named in the environment only when told where.
        commands["kelvanectl snapshot"] = ([kelvanectl, "get", PARAMETER],
                                           dict(bus.env, KELVANE_SNAPSHOT=os.path.join(bus.work, "run",
                                                                                       "public.snapshot")))
    # Every reader finds the parameter, whichever rows ran before.
    subprocess.run(commands["busctl set"], env=bus.env, stdout=subprocess.DEVNULL, check=True)
    runs = 60 if quick else 200
    times = time_processes(bus, commands, runs)
    rows = (
        ("7g", "kelvanectl", "gdbus", "kelvanectl get vs gdbus call", "≤ 0.70", 0.70,
         "both GIO; gdbus adds Introspect and GDBusConnection's worker thread"),
        ("7b", "kelvanectl", "busctl", "kelvanectl get vs busctl call", "≤ 0.75", 0.75,
         "sd-bus: one thread, no GObject types to register"),
        ("7s", "kelvanectl set", "busctl set", "kelvanectl set vs busctl call SetParameter", "≤ 0.75", 0.75,
         "the same write; the service asks the bus for the caller's credentials in both"),
        ("7d", "kelvanectl", "dbus-send", "kelvanectl get vs dbus-send --print-reply", None, None,
         "information: libdbus, the floor here; kelvanectl's front loads libsystemd and libc alone"),
        ("7m", "kelvanectl", "sd-bus get", "kelvanectl get vs a minimal sd-bus program's one call", "≤ 1.25", 1.25,
         "bench/sdbus_once.c: sd_bus_open_system, one GetParameter, exit"),
        ("7n", "kelvanectl set", "sd-bus set", "kelvanectl set vs a minimal sd-bus program's one call", "≤ 1.25",
         1.25, "the same with SetParameter"),
    )
    rows += (
        ("7e", "kelvanectl snapshot", "empty process",
         "kelvanectl get of a public parameter from the snapshot vs an empty C process (/bin/true)", "≤ 1.3", 1.3,
         "the front alone: libc and the snapshot's reader, libsystemd not loaded"),
        ("7f", "snapshot_get", "empty process", "one pread read of the snapshot vs an empty C process", "≤ 1.3",
         1.3, "the floor a snapshot-reading get can reach: libc only"),
    )
    PLOTS["processes"] = {name: statistics.median(t) for name, t in times.items() if t}
    for row, ours, theirs, what, target, limit, why in rows:
        ratio, mine, other = process_ratio(times, ours, theirs)
        what = f"process per call: {what}"
        if mine is None:
            table.add(row, what, "not built" if ours not in commands else "failed", fmt_time(other), None,
                      note=why)
        elif other is None:
            table.add(row, what, fmt_time(mine), "failed", None, note=why)
        else:
            table.add(row, what, fmt_time(mine), fmt_time(other), ratio, target, limit,
                      note=f"{why}; {len(times[ours])} alternating runs each")

    # Per call on a kept connection: alternate rounds of the three clients.
    calls = 2000 if quick else 5000
    rounds = 3 if quick else 5
    python_times, sdbus_times, typed_times = [], [], []
    sdbus = os.path.join(build, "bench", "sdbus_client")
    program = os.path.join(build, "bench", "bench_client")
    for _ in range(rounds):
        m = run_google_benchmark(bus, program, "^BM_Sync_TypedProxy/", 3, 0.1)
        typed_times.append(m["BM_Sync_TypedProxy"]["time"])
        result = subprocess.run([DEBIAN_PYTHON, os.path.join(HERE, "python_client.py"), "--calls", str(calls)],
                                env=bus.env, capture_output=True, text=True, timeout=120)
        if result.returncode == 0:
            python_times.append(float(result.stdout.split()[0]) * 1e-9)
        else:
            log(f"python_client failed: {result.stderr[-300:]}")
        if os.path.exists(sdbus):
            result = subprocess.run([sdbus, "--calls", str(calls)], env=bus.env, capture_output=True, text=True,
                                    timeout=120)
            if result.returncode == 0:
                sdbus_times.append(float(result.stdout.split()[0]) * 1e-9)
            else:
                log(f"sdbus_client failed: {result.stderr[-300:]}")
    typed = statistics.median(typed_times)
    for peer, samples, why in (
            ("python3-dbus", python_times, "libdbus: request and reply in the calling thread; GIO hands each "
                             "message to its worker thread and back"),
            ("sd-bus", sdbus_times, "the same: sd-bus writes and reads in the calling thread")):
        if samples:
            other = statistics.median(samples)
            table.add("7", f"kept connection: typed proxy _sync vs {peer}", fmt_time(typed), fmt_time(other),
                      typed / other, note=why)
        else:
            table.add("7", f"kept connection: typed proxy _sync vs {peer}", fmt_time(typed), "failed", None)


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable), {model}"


def write_behind_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "bench_write_behind")
    kelvaned = os.path.join(build, "src", "service", "kelvaned")
    if not os.path.exists(program) or not os.path.exists(kelvaned):
        table.note("8", "write-behind", "bench_write_behind or kelvaned not built")
        return
    # One kelvaned per write delay, each on a bus of its own.
    buses = {}
    env = dict(bus.env)
    try:
        for mode, delay in (("DEFAULT", None), ("NEVER", "never"), ("ZERO", "0")):
            args = () if delay is None else ("--write-delay", delay)
            buses[mode], _ = own_kelvaned(bus.work, build, f"write-behind-{mode.lower()}", args=args)
            env[f"KELVANE_BENCH_BUS_{mode}"] = buses[mode].address
        runner = types.SimpleNamespace(work=bus.work, env=env)
        m = run_google_benchmark(runner, program, "BM_WriteBehind/", 5 if quick else 9, 0.1)
    finally:
        for other in buses.values():
            other.stop()
    d, n, ratio = pair(m["BM_WriteBehind/DefaultDelay"])
    table.add("8", "pipelined SetParameter, write-behind at the default delay (1 s) vs never, calls/s",
              fmt_rate(1 / d), fmt_rate(1 / n), 1 / ratio, "≥ 0.95", 0.95, smaller=False)
    z, n, ratio = pair(m["BM_WriteBehind/ZeroDelay"])
    table.add("8z", "  with delay 0 (a write and fsync per change, on tmpfs) vs never, calls/s",
              fmt_rate(1 / z), fmt_rate(1 / n), 1 / ratio, note="information")


def apply_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "bench_apply")
    kelvaned = os.path.join(build, "src", "service", "kelvaned")
    if not os.path.exists(program) or not os.path.exists(kelvaned):
        table.note("13", "Apply", "bench_apply or kelvaned not built")
        return
    # One kelvaned that never writes on its own, so that both sides pay the
    # same store work: none.
    other, _ = own_kelvaned(bus.work, build, "apply", args=("--write-delay", "never"))
    try:
        env = dict(bus.env)
        env["KELVANE_BENCH_BUS_APPLY"] = other.address
        runner = types.SimpleNamespace(work=bus.work, env=env)
        m = run_google_benchmark(runner, program, "BM_ApplyAgainstSetParameter", 5 if quick else 9, 0.1)
    finally:
        other.stop()
    a, s, ratio = pair(m["BM_ApplyAgainstSetParameter"])
    table.add("13", "Apply of 1 000 names vs 1 000 pipelined SetParameter, time per name", fmt_time(a),
              fmt_time(s), ratio, "≤ 0.2", 0.2)


def writes_reads_rows(bus, build, table, quick):
    """32 client processes against kelvaned on the main bus (its store on
    tmpfs, the default write delay), rounds of pipelined SetParameter and
    GetParameter alternating."""
    program = os.path.join(build, "bench", "bench_writes_reads")
    if not os.path.exists(program) or not os.path.exists(os.path.join(build, "src", "service", "kelvaned")):
        table.note("14", "writes vs reads", "bench_writes_reads or kelvaned not built")
        return
    argv = [program, "--clients", "32", "--calls", "250" if quick else "500", "--window", "32",
            "--rounds", "3" if quick else "9"]
    result = subprocess.run(argv, env=bus.env, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise Setup(f"bench_writes_reads failed:\n{result.stderr[-2000:]}")
    m = json.loads(result.stdout)
    ratio = m["write_per_s"] / m["read_per_s"]
    per_call = " / ".join(f"{m[k + '_main_cpu_ns'] / 1000:.0f}+{m[k + '_other_cpu_ns'] / 1000:.0f}"
                          for k in ("write", "read"))
    bus_cpu = f"{m['write_bus_cpu_ns'] / 1000:.0f} / {m['read_bus_cpu_ns'] / 1000:.0f}"
    table.add("14", "pipelined SetParameter vs GetParameter, 32 client processes, calls/s",
              fmt_rate(m["write_per_s"]), fmt_rate(m["read_per_s"]), ratio, "≥ 0.85", 0.85, smaller=False,
              note=f"CPU µs/call write / read: kelvaned main+other threads {per_call}, dbus-daemon {bus_cpu}")


# polkitd on @bus in a mount namespace of its own, over a temporary actions
# directory (the shipped .policy) and rules that authorize the "viapolkit."
# parameters; nothing on the host changes.
POLKIT_RULES = """
polkit.addRule(function(action, subject) {
  if (action.id == "com.zolt.PolicyKitKelvane.set-parameter" &&
      action.lookup("parameter").indexOf("viapolkit.") == 0) return polkit.Result.YES;
});
"""


def start_polkitd(bus):
    root = os.path.join(bus.work, "polkit")
    for sub in ("actions", "rules", "empty"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        os.chmod(os.path.join(root, sub), 0o755)
    os.chmod(root, 0o755)
    os.chmod(bus.work, 0o755)
    shutil.copy(os.path.join(SOURCE, "data", "com.zolt.PolicyKitKelvane.policy"), os.path.join(root, "actions"))
    with open(os.path.join(root, "rules", "50-bench.rules"), "w") as f:
        f.write(POLKIT_RULES)
    for dirpath, _, files in os.walk(root):
        for name in files:
            os.chmod(os.path.join(dirpath, name), 0o644)
    script = ('mount --bind "$1" /usr/share/polkit-1/actions && mount --bind "$2" /etc/polkit-1/rules.d && '
              'mount --bind "$3" /usr/share/polkit-1/rules.d && exec /usr/lib/polkit-1/polkitd --no-debug')
    return bus.start(["unshare", "--mount", "sh", "-c", script, "sh", os.path.join(root, "actions"),
                      os.path.join(root, "rules"), os.path.join(root, "empty")],
                     "org.freedesktop.PolicyKit1", "polkitd.log")


def authorization_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "bench_authorization")
    kelvaned = os.path.join(build, "src", "service", "kelvaned")
    if not os.path.exists(program) or not os.path.exists(kelvaned):
        table.note("10", "authorization", "bench_authorization or kelvaned not built")
        return
    plain = NO_DEFAULTS + "[writers]\ngroups=users\n"
    # Prefixes of ten lengths: a lookup tries each length once.
    rules = plain + "".join(f"[rule area{i:03d}.{'sub.' * (i % 10)}*]\nwriters=group:users;polkit\nreaders=writers\n"
                            for i in range(100)) + "[rule viapolkit.*]\nwriters=polkit\n"
    store = f"[parameters]\n{PARAMETER}=a value of moderate length\n"
    buses = {}
    env = dict(bus.env)
    try:
        for mode, config in (("RULES", rules), ("PLAIN", plain), ("POLKIT", rules)):
            buses[mode], _ = own_kelvaned(bus.work, build, f"authorization-{mode.lower()}", config, store,
                                          ("--write-delay", "never"),
                                          start_polkitd if mode == "POLKIT" else None)
            env[f"KELVANE_BENCH_BUS_{mode}"] = buses[mode].address
        runner = types.SimpleNamespace(work=bus.work, env=env)
        reps = 5 if quick else 11
        m = run_google_benchmark(runner, program, "BM_ReadWithRules", reps, 0.2 if quick else 0.5)
        p = run_google_benchmark(runner, program, "BM_PolkitWrite", reps, 0.2 if quick else 0.5)
    finally:
        for other in buses.values():
            other.stop()
    r, n, ratio = pair(m["BM_ReadWithRules"])
    table.add("10", "GetParameter of a public parameter, 100 prefix rules vs none, time/call", fmt_time(r),
              fmt_time(n), ratio, "≤ 1.05", 1.05)
    w, g, ratio = pair(p["BM_PolkitWrite"])
    table.add("11", "SetParameter authorized by polkit vs by the writers' group, time/call", fmt_time(w),
              fmt_time(g), ratio, note="information: polkitd's own check (its JavaScript rules) dominates; kelvaned adds a NameHasOwner round trip")


# The maximal GetParameters: as many names as one request may carry, each
# naming a parameter, their values filling most of the default total size.
MAXIMAL_NAMES = 10000
MAXIMAL_VALUE = 2000


def get_parameters_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "get_parameters_load")
    kelvaned = os.path.join(build, "src", "service", "kelvaned")
    if not os.path.exists(program) or not os.path.exists(kelvaned):
        table.note("12", "maximal GetParameters", "get_parameters_load or kelvaned not built")
        return
    store = "[parameters]\n" + "".join(f"p{i:05d}={'v' * MAXIMAL_VALUE}\n" for i in range(MAXIMAL_NAMES))
    other, child = own_kelvaned(bus.work, build, "maximal", store=store)
    try:
        requests = 30 if quick else 100
        result = subprocess.run([program, "--pid", str(child.pid), "--names", str(MAXIMAL_NAMES),
                                 "--requests", str(requests), "--in-flight", "4"],
                                env=other.env, capture_output=True, text=True, timeout=600)
    finally:
        other.stop()
    if result.returncode != 0:
        raise Setup(f"get_parameters_load failed:\n{result.stderr[-2000:]}")
    m = json.loads(result.stdout)
    reply_mb = MAXIMAL_NAMES * (6 + MAXIMAL_VALUE) / 1e6
    hold_program = os.path.join(build, "bench", "main_loop_hold")
    other = Bus(bus.work)
    try:
        held = subprocess.run([hold_program, "--names", str(MAXIMAL_NAMES), "--value-size", str(MAXIMAL_VALUE),
                               "--requests", str(requests), "--in-flight", "4"],
                              env=other.env, capture_output=True, text=True, timeout=600)
    finally:
        other.stop()
    if held.returncode != 0:
        raise Setup(f"main_loop_hold failed:\n{held.stderr[-2000:]}")
    h = json.loads(held.stdout)
    hold = h["max_ms"] * 1e-3
    table.add("12", f"longest hold of the main loop during {h['requests']} maximal GetParameters, 4 in flight",
              fmt_time(hold), "50 ms", hold / 0.050, "≤ 50 ms", 1.0,
              note=f"ratio = longest ÷ 50 ms; p99 {h['p99_ms']:.3g} ms, p99.9 {h['p999_ms']:.3g} ms over "
                   f"{h['ticks']} ticks of 1 ms; {MAXIMAL_NAMES} names, {reply_mb:.0f} MB per reply")
    p99 = m["probe_p99_ms"] * 1e-3
    table.add("12p", "  another caller's GetParameter to kelvaned meanwhile, p99", fmt_time(p99),
              fmt_time(m["idle_median_ms"] * 1e-3), p99 / (m["idle_median_ms"] * 1e-3),
              note=f"information: baseline idle median; median {m['probe_median_ms']:.3g} ms, max "
                   f"{m['probe_max_ms']:.3g} ms over {m['probes']} probes: the small reply waits behind "
                   f"megabytes in kelvaned's one socket to the bus and in dbus-daemon")
    table.add("12a", "  one maximal GetParameters alone, end to end", fmt_time(m["alone_median_ms"] * 1e-3), "-",
              None, note=f"information: {m['flood_seconds']:.1f} s for the flood")
    before, after = m["rss_before"], m["rss_after"]
    table.add("12m", f"kelvaned RSS after {m['requests']} maximal GetParameters vs before them",
              f"{after / 1048576:.1f} MiB", f"{before / 1048576:.1f} MiB", after / before, "≤ 1.2", 1.2,
              note="read 1 s after the last reply; the store holds the 20 MB asked for")


# Rows 15 and 16: kelvaned on stores of these many parameters, names like
# "bench.scale.p0001234" and 32-byte values; 1e6 only in the full run.
SCALE_SIZES = (10_000, 100_000, 1_000_000)
SCALE_VALUE = 32


def scale_name(i):
    return f"bench.scale.p{i:07d}"


def scale_label(n):
    return f"1e{len(str(n)) - 1}"


def growth(sizes, times):
    """growth_ratio() over the last two of a row's sizes."""
    return growth_ratio(sizes[-2], times[-2], sizes[-1], times[-1])


def store_scale_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "store_scale")
    kelvaned = os.path.join(build, "src", "service", "kelvaned")
    if not os.path.exists(program) or not os.path.exists(kelvaned):
        table.note("15", "store scale", "store_scale or kelvaned not built")
        return
    sizes = SCALE_SIZES[:2] if quick else SCALE_SIZES
    rounds = 3 if quick else 5
    config = os.path.join(bus.work, "scale.conf")
    with open(config, "w") as f:
        f.write(NO_DEFAULTS + NO_WRITERS)
    payload = {}
    stores = {}
    for n in (0,) + sizes:
        directory = os.path.join(bus.work, f"scale-{n}")
        os.makedirs(directory, mode=0o700)
        stores[n] = os.path.join(directory, "parameters")
        with open(stores[n], "w") as f:
            f.write("[parameters]\n")
            f.writelines(f"{scale_name(i)}={'v' * SCALE_VALUE}\n" for i in range(n))
        payload[n] = (len(scale_name(0)) + SCALE_VALUE) if n else 0
    results = {n: [] for n in (0,) + sizes}
    other = Bus(bus.work)
    try:
        # Round by round, every size once, so that drift hits them alike.
        for _ in range(rounds):
            for n in (0,) + sizes:
                # Each run leaves its store written; the next starts from it.
                probe = scale_name(n // 2) if n else "bench.scale.absent"
                if n == 0:
                    with open(stores[0], "w") as f:
                        f.write(f"[parameters]\n{probe}=x\n")
                result = subprocess.run([program, "--kelvaned", kelvaned, "--config", config, "--store", stores[n],
                                         "--probe", probe, "--sync-rounds", "3"],
                                        env=other.env, capture_output=True, text=True, timeout=600)
                if result.returncode != 0:
                    raise Setup(f"store_scale failed at {n}:\n{result.stderr[-2000:]}")
                results[n].append(json.loads(result.stdout))
    finally:
        other.stop()

    def med(n, key):
        return statistics.median(r[key] for r in results[n])

    loads = [med(n, "load_s") for n in sizes]
    g = growth(sizes, loads)
    per = "/".join(fmt_time(t / n) for n, t in zip(sizes, loads))
    table.add("15", f"kelvaned start-up with {'/'.join(scale_label(n) for n in sizes)} parameters: growth per "
              "parameter", fmt_time((loads[-1] - loads[-2]) / (sizes[-1] - sizes[-2])), fmt_time(loads[-2] / sizes[-2]),
              g, "≤ 1.2", 1.2, note=f"marginal ÷ middle per parameter; per parameter {per}; "
              f"start-up {' / '.join(fmt_time(t) for t in loads)}")
    empty = med(0, "rss")
    largest = sizes[-1]
    over = (med(largest, "rss") - empty) / largest - payload[largest]
    table.add("15m", f"  RSS per stored parameter over its payload at {scale_label(largest)}", f"{over:.0f} B", "150 B",
              over / 150, "≤ 150 B", 1.0,
              note=f"(VmRSS − empty kelvaned's {empty / 1048576:.1f} MiB) ÷ N − {payload[largest]} B of name and value")
    busy, idle = med(largest, "busy_p99_s"), med(largest, "idle_p99_s")
    table.add("16", f"GetParameter p99 during a SynchParameters of {scale_label(largest)} vs idle", fmt_time(busy),
              fmt_time(idle), busy / idle, "≤ 3", 3.0,
              note=f"another connection's blocking calls; {int(med(largest, 'busy_samples'))} during each sync")
    syncs = [med(n, "sync_s") for n in sizes]
    g = growth(sizes, syncs)
    table.add("16g", "  SynchParameters after one change: growth per parameter",
              fmt_time((syncs[-1] - syncs[-2]) / (sizes[-1] - sizes[-2])), fmt_time(syncs[-2] / sizes[-2]), g,
              "≤ 1.2", 1.2, note=f"marginal ÷ middle per parameter; sync {' / '.join(fmt_time(t) for t in syncs)} "
              "(store on tmpfs)")
    unchanged = all(r["unchanged"] for n in sizes for r in results[n])
    table.add("16n", "  SynchParameters with nothing changed: store file rewritten", "no" if unchanged else "yes",
              "no", 0.0 if unchanged else 1.0, "= no", 0.0, note="inode and mtime of the store before and after")


# Row 17: GetParameters with no names on a large store, parameters of the
# shape of a large installation: names of 12 bytes, values of 32. Each
# takes 64 bytes in the reply, so that it stops fitting in one message at
# 524 287 of them.
LARGE_NAME = "param{:07d}"
LARGE_VALUE = "v" * 32


def write_large_store(path, count):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w") as f:
        f.write("[parameters]\n")
        for start in range(0, count, 100000):
            f.write("".join(f"{LARGE_NAME.format(i)}={LARGE_VALUE}\n" for i in range(start, min(count, start + 100000))))


def large_reply_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "large_replies")
    kelvaned = os.path.join(build, "src", "service", "kelvaned")
    if not os.path.exists(program) or not os.path.exists(kelvaned):
        table.note("17", "large replies", "large_replies or kelvaned not built")
        return
    def measure(count, arguments, log_name):
        store = os.path.join(bus.work, log_name, "parameters")
        write_large_store(store, count)
        other, child = own_kelvaned(bus.work, build, log_name, args=("--write-delay", "never"))
        try:
            result = subprocess.run([program, "--pid", str(child.pid)] + arguments, env=other.env,
                                    capture_output=True, text=True, timeout=900)
        finally:
            other.stop()
            shutil.rmtree(os.path.dirname(store), ignore_errors=True)
        if result.returncode != 0:
            raise Setup(f"large_replies failed:\n{result.stderr[-2000:]}")
        return json.loads(result.stdout)

    # Past the limit: 1 000 000 in a full run, just past it in a quick one.
    count = 700000 if quick else 1000000
    r = measure(count, ["--refusals", "30" if quick else "100"], "large-refused")
    refusal = r["difference_ms"] * 1e-3
    table.add("17", f"GetParameters([]) refused at {count} parameters, round trip − an empty call's",
              fmt_time(refusal), "1 ms", refusal / 1e-3, "< 1 ms", 1.0,
              note=f"ratio = time ÷ 1 ms; round trips {r['refused_ms']:.3g} ms refused, {r['empty_ms']:.3g} ms "
                   f"GetParameters of one unknown name; kelvaned CPU {r['refused_cpu_ms'] * 1e3:.0f} µs against "
                   f"{r['empty_cpu_ms'] * 1e3:.0f} µs")
    before, after = r["rss_before"], r["rss_after"]
    table.add("17m", f"  kelvaned RSS after {r['calls']} refusals vs before them", f"{after / 1048576:.1f} MiB",
              f"{before / 1048576:.1f} MiB", after / before, "≤ 1.01", 1.01,
              note=f"growth {(after - before) // 1024} KiB")
    c = measure(100000, ["--rounds", "5" if quick else "11", "--name", LARGE_NAME.format(1)], "large-kept")
    table.add("17c", "GetParameters([]) at 100000: the second call vs the first after a change, kelvaned CPU",
              fmt_time(c["second_cpu_ms"] * 1e-3), fmt_time(c["first_cpu_ms"] * 1e-3), c["cpu_ratio"], "≤ 0.2",
              0.2, note="every thread's schedstat; the kept body saves building, not GDBus's own serialisation "
                        "of each entry as it sends")
    table.add("17w", "  the same, round trip", fmt_time(c["second_ms"] * 1e-3), fmt_time(c["first_ms"] * 1e-3),
              c["ratio"], note="information: dbus-daemon's relay and the client's parse of 6.4 MB are the same "
                               "for both")


# Row 19: many large replies at once, and List at a large store: 100 000
# values of 240 bytes (names "big.NNNNNN").
CONCURRENT_COUNT = 100000
CONCURRENT_VALUE = 240


def concurrent_reply_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "concurrent_replies")
    hold_program = os.path.join(build, "bench", "main_loop_hold")
    kelvaned = os.path.join(build, "src", "service", "kelvaned")
    if not all(os.path.exists(p) for p in (program, hold_program, kelvaned)):
        table.note("19", "concurrent large replies", "concurrent_replies, main_loop_hold or kelvaned not built")
        return
    value = "v" * CONCURRENT_VALUE
    store = "[parameters]\n" + "".join(f"big.{i:06d}={value}\n" for i in range(CONCURRENT_COUNT))

    def measure(label, arguments):
        other, child = own_kelvaned(bus.work, build, label, store=store, args=("--write-delay", "never"))
        try:
            result = subprocess.run([program, "--pid", str(child.pid)] + arguments, env=other.env,
                                    capture_output=True, text=True, timeout=900)
        finally:
            other.stop()
        if result.returncode != 0:
            raise Setup(f"concurrent_replies failed:\n{result.stderr[-2000:]}")
        return json.loads(result.stdout)

    getters, listers = (16, 8) if quick else (64, 32)
    r = measure("concurrent", ["--getters", str(getters), "--listers", str(listers)])
    before, peak = r["rss_before"], r["peak"]
    # One List("") alone, the larger of the two replies: what any large
    # reply costs at its peak (its body and GDBus's serialised copy), so
    # that row 19o shows what the many callers add to it.
    alone = measure("alone", ["--getters", "0", "--listers", "1"])
    table.add("19", f"kelvaned peak RSS during {getters} GetParameters([]) and {listers} List(\"\") at once vs at start",
              f"{peak / 1048576:.1f} MiB", f"{before / 1048576:.1f} MiB", peak / before, "≤ 2", 2.0,
              note=f"VmHWM, reset before the calls; {CONCURRENT_COUNT} values of {CONCURRENT_VALUE} B, each on a "
                   f"connection of its own, answered in {r['seconds']:.1f} s; {r['failed']} of them failed "
                   f"(the bus's reply timeout while they waited their turn)")
    growth, alone_growth = peak - before, alone["peak"] - alone["rss_before"]
    table.add("19o", f"  kelvaned peak growth with those {getters + listers} calls vs with one List(\"\") alone",
              f"{growth / 1048576:.1f} MiB", f"{alone_growth / 1048576:.1f} MiB", growth / alone_growth, "≤ 1.1", 1.1,
              note=f"one List(\"\") alone: {alone['rss_before'] / 1048576:.1f} MiB at start, peak "
                   f"{alone['peak'] / 1048576:.1f} MiB; the reply's body and the copy GDBus serialises it into "
                   f"(grown to the next power of two) are the whole growth")
    lists = 5
    r = measure("listed", ["--lists", str(lists)])
    before, after = r["rss_before"], r["rss_after"]
    table.add("19m", f"kelvaned RSS after {lists} List(\"\") vs before them", f"{after / 1048576:.1f} MiB",
              f"{before / 1048576:.1f} MiB", after / before, "≤ 1.2", 1.2,
              note="read 1 s after the last reply")
    other = Bus(bus.work)
    try:
        held = subprocess.run([hold_program, "--names", str(CONCURRENT_COUNT), "--value-size",
                               str(CONCURRENT_VALUE), "--requests", "10" if quick else "30", "--in-flight", "2",
                               "--list"], env=other.env, capture_output=True, text=True, timeout=900)
    finally:
        other.stop()
    if held.returncode != 0:
        raise Setup(f"main_loop_hold --list failed:\n{held.stderr[-2000:]}")
    h = json.loads(held.stdout)
    hold = h["max_ms"] * 1e-3
    table.add("19h", f"longest hold of the main loop during {h['requests']} List(\"\") of {CONCURRENT_COUNT} values, 2 in flight",
              fmt_time(hold), "50 ms", hold / 0.050, "≤ 50 ms", 1.0,
              note=f"ratio = longest ÷ 50 ms; p99 {h['p99_ms']:.3g} ms over {h['ticks']} ticks of 1 ms")


# The watchers of rows 18-18d: 32 processes on kelvaned's bus, each told of
# every change to one parameter; in row 18d as many `dconf watch` on a
# dconf-service of their own, in turn with them.
WATCHERS = 32


def changed_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "changed_fanout")
    kelvanectl = os.path.join(build, "src", "cli", "kelvanectl")
    kelvaned = os.path.join(build, "src", "service", "kelvaned")
    if not all(os.path.exists(p) for p in (program, kelvanectl, kelvaned)):
        table.note("18", "Changed to watchers", "changed_fanout, kelvanectl or kelvaned not built")
        return
    with_dconf = shutil.which("dconf") is not None and os.path.exists("/usr/libexec/dconf-service")
    changes = 50 if quick else 200
    figures = {}
    snapshot = os.path.join(bus.work, "changed", "run", "public.snapshot")
    other, _ = own_kelvaned(bus.work, build, "changed", args=("--snapshot", snapshot))
    dconf_processes, dconf_env = (), {}
    try:
        if with_dconf:
            dconf_processes, dconf_env = start_dconf(bus.work, "changed-dconf")
        # Watchers on the snapshot as on the machine (18, 18d), asking the
        # service for each value (18g), and bare subscribers (18s).
        watching = dict(other.env, KELVANE_SNAPSHOT=snapshot)
        for key in ("XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "HOME", "DBUS_SESSION_BUS_ADDRESS"):
            if key in dconf_env:
                watching[key] = dconf_env[key]
        for row, watcher, env, extra in (
                ("18", [kelvanectl, "watch", "fanout."], watching, ["--against-dconf"] if with_dconf else []),
                ("18g", [kelvanectl, "watch", "fanout."], other.env, []),
                ("18s", [program, "--subscribe"], other.env, [])):
            result = subprocess.run([program, "--watchers", str(WATCHERS), "--changes", str(changes), *extra, "--",
                                     *watcher], env=env, capture_output=True, text=True, timeout=600)
            if result.returncode != 0:
                raise Setup(f"changed_fanout failed:\n{result.stderr[-2000:]}")
            figures[row] = json.loads(result.stdout)
    finally:
        stop_dconf(dconf_processes)
        other.stop()

    def detail(f, prefix=""):
        return (f"p99 {fmt_time(f[prefix + 'last_p99_ms'] * 1e-3)}, max {fmt_time(f[prefix + 'last_max_ms'] * 1e-3)}; "
                f"first watcher {fmt_time(f[prefix + 'first_median_ms'] * 1e-3)}, from the call "
                f"{fmt_time(f[prefix + 'from_call_median_ms'] * 1e-3)}; CPU per watcher and change "
                f"{fmt_time(f[prefix + 'cpu_per_change_us'] * 1e-6)}")

    for row, what, why in (
            ("18", f"Changed to {WATCHERS} kelvanectl watch: setter's reply to the last watcher's line, median",
             "each watcher reads the value from the shared snapshot before its line"),
            ("18g", "  the same, the watchers asking the service (GetParameters), no snapshot",
             "32 GetParameters at once after each change"),
            ("18s", f"  the same, {WATCHERS} bare subscribers stamping the signal's arrival",
             "the signal alone: nothing read")):
        f = figures[row]
        table.add(row, what, fmt_time(f["last_median_ms"] * 1e-3), "-", None,
                  note=f"information: {detail(f)}; {f['changes']} changes; {why}")
    if not with_dconf:
        table.note("18d", "kelvanectl watch vs dconf watch", "dconf or dconf-service not there")
        return
    f = figures["18"]
    ours, theirs = f["last_median_ms"] * 1e-3, f["dconf_last_median_ms"] * 1e-3
    table.add("18d", f"  row 18 vs {WATCHERS} dconf watch, dconf_client_write_sync's return to the last line, median",
              fmt_time(ours), fmt_time(theirs), ours / theirs, "≤ 1", 1.0,
              note=f"in turn round by round in one run; p99 {fmt_time(f['last_p99_ms'] * 1e-3)} vs "
                   f"{fmt_time(f['dconf_last_p99_ms'] * 1e-3)}; dconf: {detail(f, 'dconf_')}; both setters "
                   f"in-process blocking calls (SetParameter, dconf write's own dconf_client_write_sync)")


# Row 20: one InterfacesAdded of 200 000 interfaces for the service's
# object, from a fake owner of the service's name with a manager at
# /com/zolt, heard by a host of the library's object manager client; the
# baseline host only subscribes to the same signal on its connection.
FLOOD_INTERFACES = 200000
MiB = 1048576


def object_manager_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "object_manager_flood")
    if not os.path.exists(program):
        table.note("20", "InterfacesAdded flood", "object_manager_flood not built")
        return
    rounds = 3 if quick else 5
    other = Bus(bus.work)
    results = {"library": [], "baseline": [], "always-malloc": []}
    try:
        other.start([program, "--owner"], BUS_NAME, "object-manager-owner.log")

        def host(side, extra=(), env=None):
            result = subprocess.run([program, "--count", str(FLOOD_INTERFACES), "--limit", "600", *extra],
                                    env=env or other.env, capture_output=True, text=True, timeout=700)
            if result.returncode != 0:
                raise Setup(f"object_manager_flood failed:\n{result.stderr[-2000:]}")
            results[side].append(json.loads(result.stdout))

        for i in range(rounds):
            sides = [("library", ()), ("baseline", ("--baseline",))]
            for side, extra in sides if i % 2 == 0 else reversed(sides):
                host(side, extra)
        host("always-malloc", env=dict(other.env, G_SLICE="always-malloc"))
    finally:
        other.stop()
    kept = {r["interfaces_kept"] for r in results["library"]}
    if kept != {2}:
        raise Setup(f"object_manager_flood: the object kept {sorted(kept)} interfaces, not the two markers alone")

    def med(side, key):
        return statistics.median(r[key] for r in results[side])

    def grown(side, key="rss_after"):
        return statistics.median(r[key] - r["rss_before"] for r in results[side])

    gap, bare_gap = med("library", "max_gap_ms") * 1e-3, med("baseline", "max_gap_ms") * 1e-3
    worst = max(r["max_gap_ms"] for r in results["library"]) * 1e-3
    table.add("20", f"manager client's host: longest main-loop gap during one InterfacesAdded of {FLOOD_INTERFACES}",
              fmt_time(gap), fmt_time(bare_gap), gap / 0.5, "≤ 0.5 s", 1.0,
              note=f"ratio = gap ÷ 0.5 s; baseline: a bare subscription to the same signal; worst of {rounds} "
                   f"{fmt_time(worst)}; marker {fmt_time(med('library', 'seconds'))} after the request, host CPU "
                   f"{med('library', 'cpu_ms'):.0f} ms; the object kept the 2 markers alone")
    growth_lib, growth_bare = grown("library"), grown("baseline")
    table.add("20m", "  the host's RSS growth, after the marker − before the flood", f"{growth_lib / MiB:.1f} MiB",
              f"{growth_bare / MiB:.1f} MiB", growth_lib / 20e6, "< 20 MB", 1.0,
              note=f"ratio = growth ÷ 20 MB (20 000 000 B); peak {grown('library', 'peak') / MiB:.1f} MiB over the start "
                   f"(baseline {grown('baseline', 'peak') / MiB:.1f} MiB): GIO parses the whole message into "
                   "GVariants before any filter sees it, and GLib keeps the freed memory")
    a = results["always-malloc"][0]
    table.add("20t", "  the same with G_SLICE=always-malloc, after malloc_trim(0)",
              f"{(a['rss_trimmed'] - a['rss_before']) / MiB:.1f} MiB", "-", None,
              note=f"information: {(a['rss_after'] - a['rss_before']) / MiB:.1f} MiB before the trim; what of "
                   "row 20m is allocator caches rather than memory in use")


# ---------------------------------------------------------------------------
# The shared snapshot (rows 21-25)

# Figures for the plots that `./run bench` draws into bench/.
PLOTS = {}
SNAPSHOT_SIZES = (1000, 100000, 1000000)


def start_dconf(work, label="dconf"):
    """A private session bus with Debian's dconf-service on it, its database
    and runtime directories in @work (named after @label). Returns
    ((daemon, service), env)."""
    config = os.path.join(work, f"{label}-config")
    runtime = os.path.join(work, f"{label}-run")
    os.makedirs(config, exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime, HOME=work, LC_ALL="C.UTF-8")
    read_fd, write_fd = os.pipe()
    daemon = subprocess.Popen(["dbus-daemon", "--session", f"--print-address={write_fd}", "--nofork",
                               "--nopidfile"], pass_fds=[write_fd], env=env,
                              stderr=open(os.path.join(work, f"{label}-bus.log"), "w"))
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        address = pipe.readline().strip()
    if not address:
        daemon.kill()
        raise Setup("the session dbus-daemon printed no address")
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    # Started here rather than activated, with this environment for certain.
    service = subprocess.Popen(["/usr/libexec/dconf-service"], env=env, stderr=subprocess.DEVNULL)
    wait = subprocess.run(["gdbus", "wait", "--session", "ca.desrt.dconf", "--timeout", "10"], env=env,
                          capture_output=True, text=True)
    if wait.returncode != 0:
        service.kill()
        daemon.kill()
        raise Setup("dconf-service did not take ca.desrt.dconf")
    return (daemon, service), env


def dconf_compile(work, size):
    """Makes the dconf user database of @work hold /bench/dNNNN/kNNNNNNN =
    'value-N' for N below @size, with `dconf compile` (dconf-service would
    take minutes to write a million keys: it rewrites its whole database
    per change)."""
    keys = os.path.join(work, "dconf-keys")
    os.makedirs(keys, exist_ok=True)
    # A thousand keys per directory: `dconf compile` slows down with the
    # square of one directory's keys.
    with open(os.path.join(keys, "bench"), "w") as f:
        for start in range(0, size, 1000):
            f.write(f"[bench/d{start // 1000:04d}]\n" +
                    "".join(f"k{i:07d}='value-{i}'\n" for i in range(start, min(size, start + 1000))))
    database = os.path.join(work, "dconf-config", "dconf")
    os.makedirs(database, exist_ok=True)
    result = subprocess.run(["dconf", "compile", os.path.join(database, "user"), keys], capture_output=True,
                            text=True, timeout=900)
    if result.returncode != 0:
        raise Setup(f"dconf compile failed: {result.stderr[-500:]}")


def stop_dconf(processes):
    for process in reversed(processes):
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def snapshot_rows(bus, build, table, quick):
    program = os.path.join(build, "bench", "snapshot_reads")
    if not os.path.exists(program) or shutil.which("dconf") is None:
        table.note("21", "snapshot reads", "snapshot_reads or dconf not there")
        return
    sizes = SNAPSHOT_SIZES[:2] if quick else SNAPSHOT_SIZES
    reads = "200000" if quick else "1000000"
    rounds = "3" if quick else "7"
    figures = {}
    for size in sizes:
        # The database in place before dconf-service and its clients open it.
        dconf_compile(bus.work, size)
        processes, env = start_dconf(bus.work)
        try:
            result = subprocess.run([program, "--sizes", str(size), "--reads", reads, "--rounds", rounds, "--dconf",
                                     "--publish-changes", "0"], env=env, capture_output=True, text=True,
                                    timeout=900)
        finally:
            stop_dconf(processes)
        if result.returncode != 0:
            raise Setup(f"snapshot_reads failed:\n{result.stderr[-2000:]}")
        figures.update(json.loads(result.stdout))
    result = subprocess.run([program, "--sizes", "", "--publish-size", "100000", "--publish-changes",
                             "300000" if quick else "2000000"], capture_output=True, text=True, timeout=900)
    if result.returncode != 0:
        raise Setup(f"snapshot_reads failed:\n{result.stderr[-2000:]}")
    figures.update(json.loads(result.stdout))

    # The typed proxy's read in the same run, on the main bus.
    m = run_google_benchmark(bus, os.path.join(build, "bench", "bench_client"), "^BM_Sync_TypedProxy/",
                             3 if quick else 5, 0.1)
    proxy = m["BM_Sync_TypedProxy"]["time"]
    PLOTS["reads"] = {"sizes": list(sizes), "proxy": proxy, "figures": figures}

    n = str(sizes[0])
    one = figures[f"snap_one_ns_{n}"] * 1e-9
    table.add("21", "snapshot: in-process read of one key, time/read", fmt_time(one), "200 ns", one / 200e-9,
              "≤ 1", 1.0, note=f"a miss {fmt_time(figures[f'snap_miss_ns_{n}'] * 1e-9)}")
    for size in sizes:
        k = str(size)
        rnd = figures[f"snap_random_ns_{k}"] * 1e-9
        table.add("21r", f"  random keys among {scale_label(size)}, time/read", fmt_time(rnd), "1 µs", rnd / 1e-6,
                  "≤ 1", 1.0, note=f"one key {fmt_time(figures[f'snap_one_ns_{k}'] * 1e-9)}")
    for size in sizes:
        k = str(size)
        snap, dconf = figures[f"snap_random_ns_{k}"] * 1e-9, figures[f"dconf_random_ns_{k}"] * 1e-9
        table.add("22", f"snapshot vs libdconf read, random keys among {scale_label(size)}", fmt_time(snap),
                  fmt_time(dconf), dconf / snap, "≥ 2×", 2.0, smaller=False,
                  note=f"one key: {fmt_time(figures[f'snap_one_ns_{k}'] * 1e-9)} vs "
                       f"{fmt_time(figures[f'dconf_one_ns_{k}'] * 1e-9)}; ratio is dconf ÷ snapshot")
    table.add("23", "snapshot vs typed proxy _sync read, one key", fmt_time(one), fmt_time(proxy), proxy / one,
              "≥ 1000×", 1000.0, smaller=False, note="ratio is proxy ÷ snapshot")
    publish = figures["publish_ns"] * 1e-9
    table.add("24", "publish cost per change at 100 000 names, amortized", fmt_time(publish), "2 µs",
              publish / 2e-6, "≤ 1", 1.0,
              note=f"{figures['publish_compactions']:.0f} compactions included; the slowest change "
                   f"{fmt_time(figures['publish_worst_ns'] * 1e-9)}")
    write_cost_rows(bus, build, table, quick)
    compaction_latency_rows(bus, build, table, quick)


def write_cost_rows(bus, build, table, quick):
    """32 processes of pipelined SetParameter against two kelvaned, one with
    the snapshot and one without, in alternating runs."""
    program = os.path.join(build, "bench", "bench_writes_reads")
    if not os.path.exists(program):
        table.note("25", "write cost with the snapshot", "bench_writes_reads not built")
        return
    runs = {True: [], False: []}
    for _ in range(2 if quick else 4):
        for on in (True, False):
            label = "snap-on" if on else "snap-off"
            args = ("--snapshot", os.path.join(bus.work, label, "run", "public.snapshot")) if on else ()
            other, _ = own_kelvaned(bus.work, build, label, args=args)
            try:
                result = subprocess.run([program, "--clients", "32", "--calls", "250" if quick else "500",
                                         "--window", "32", "--rounds", "3"], env=other.env, capture_output=True,
                                        text=True, timeout=600)
            finally:
                other.stop()
            if result.returncode != 0:
                raise Setup(f"bench_writes_reads failed:\n{result.stderr[-2000:]}")
            runs[on].append(json.loads(result.stdout)["write_per_s"])
    on, off = statistics.median(runs[True]), statistics.median(runs[False])
    table.add("25", "pipelined SetParameter, 32 processes: snapshot on vs off, calls/s", fmt_rate(on), fmt_rate(off),
              on / off, "≥ 0.95", 0.95, smaller=False, note=f"{len(runs[True])} alternating runs each")


def compaction_latency_rows(bus, build, table, quick):
    """SetParameter's reply latency at 1 000 000 parameters while the
    snapshot compacts: 64 KiB values make its garbage reach its live bytes
    within the run."""
    program = os.path.join(build, "bench", "snapshot_write_latency")
    if not os.path.exists(program):
        table.note("25l", "reply latency during a compaction", "snapshot_write_latency not built")
        return
    count = 100000 if quick else 1000000
    figures = {}
    # The same calls without the snapshot: what the machine and the store's
    # own writes leave of the target.
    for label, on in (("snap-large", True), ("snap-large-off", False)):
        store = os.path.join(bus.work, label, "parameters")
        os.makedirs(os.path.dirname(store), mode=0o700, exist_ok=True)
        # Short names and values, so that the 64 KiB values stay within the
        # store's total size limit.
        with open(store, "w") as f:
            f.write("[parameters]\n" + "".join(f"p{i:07d}=v\n" for i in range(count)))
        path = os.path.join(bus.work, label, "run", "public.snapshot")
        args = ("--snapshot", path) if on else ()
        other, _ = own_kelvaned(bus.work, build, label, config=NO_DEFAULTS + "[store]\nmax-parameters=2000000\n"
                                "max-total-size=33554432\n", args=args)
        try:
            result = subprocess.run([program, *args, "--calls", "1500" if quick else "4000", "--size", "65536"],
                                    env=other.env, capture_output=True, text=True, timeout=900)
        finally:
            other.stop()
        if result.returncode != 0:
            raise Setup(f"snapshot_write_latency failed:\n{result.stderr[-2000:]}")
        figures[on] = json.loads(result.stdout)
    f, off = figures[True], figures[False]
    table.add("25l", f"SetParameter reply latency p99.9 at {scale_label(count)} during compactions",
              fmt_time(f["p999_s"]), "5 ms", f["p999_s"] / 5e-3, "≤ 1", 1.0,
              note=f"median {fmt_time(f['p50_s'])}, p99 {fmt_time(f['p99_s'])}, max {fmt_time(f['max_s'])}; "
                   f"{f['generations']} generations replaced in {f['calls']} calls of 64 KiB")
    table.add("25o", "  p99.9 with the snapshot on vs the same calls with it off", fmt_time(f["p999_s"]),
              fmt_time(off["p999_s"]), f["p999_s"] / off["p999_s"],
              note=f"information: off: median {fmt_time(off['p50_s'])}, p99 {fmt_time(off['p99_s'])}, "
                   f"max {fmt_time(off['max_s'])}")


def draw_plots():
    """The read latencies by store size and the per-process times, as SVG
    files next to this script (shown in bench/README.md), drawn by
    draw_plots.py with Debian's python3-matplotlib."""
    if not PLOTS:
        return
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(PLOTS, f)
    try:
        result = subprocess.run([DEBIAN_PYTHON, os.path.join(HERE, "draw_plots.py"), f.name, HERE],
                                capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            log(f"no plots: {result.stderr[-500:]}")
    finally:
        os.unlink(f.name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions, for a smoke run")
    parser.add_argument("--only", default="123456789abcdefghij",
                        help="the row groups to run, e.g. 123 (7: rows 7g, 7b, 7s, 7d, 7m, 7n, 7e, 7f and 7; a: rows 10 and 11, b: row 12, c: row 13, d: row 14, e: rows 15 and 16, f: row 17, g: rows 18, 18g, 18s and 18d (against dconf watch), h: row 19, i: row 20, j: rows 21-25, the shared snapshot)")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)

    kelvaned = os.path.join(build, "src", "service", "kelvaned")
    # On tmpfs where there is one: SynchParameters then costs no disk flush.
    work = tempfile.mkdtemp(prefix="kelvane-bench.", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    bus = None
    started = time.monotonic()
    table = Table()
    try:
        bus = Bus(work)
        if os.path.exists(kelvaned):
            service = "kelvaned"
            # Row 9n asks for 1 000 000 names in one request.
            config = os.path.join(work, "kelvaned.conf")
            with open(config, "w") as f:
                f.write(NO_DEFAULTS + NO_WRITERS + "[requests]\nmax-names=1000000\n")
            bus.start([kelvaned, "--system", "--config", config, "--store", os.path.join(work, "parameters"),
                       "--max-value-size", str(MAX_VALUE_SIZE), "--snapshot", os.path.join(work, "run", "public.snapshot")],
                      BUS_NAME, "kelvaned.log")
        else:
            service = "examples/minimal_service (kelvaned not built)"
            bus.start([os.path.join(build, "examples", "minimal_service")], BUS_NAME, "minimal_service.log")
        baseline = os.path.join(build, "bench", "baseline_service")
        if os.path.exists(baseline):
            bus.start([baseline, "--name", BASELINE_NAME, "--max-value-size", str(MAX_VALUE_SIZE)],
                      BASELINE_NAME, "baseline_service.log")
        log(f"service under test: {service}; machine: {machine()}")
        steps = (("123", client_rows), ("4", service_rows), ("5", growth_rows), ("6", memory_rows),
                 ("7", peer_rows), ("8", write_behind_rows), ("9", size_check_rows),
                 ("a", authorization_rows), ("b", get_parameters_rows), ("c", apply_rows),
                 ("d", writes_reads_rows), ("e", store_scale_rows), ("f", large_reply_rows),
                 ("g", changed_rows), ("h", concurrent_reply_rows), ("i", object_manager_rows),
                 ("j", snapshot_rows))
        for groups, step in steps:
            if any(g in args.only for g in groups):
                step_start = time.monotonic()
                log(f"running {step.__name__.replace('_', ' ')}")
                step(bus, build, table, args.quick)
                log(f"  {time.monotonic() - step_start:.0f} s")
    except (Setup, subprocess.TimeoutExpired) as error:
        log(f"setup failed: {error}")
        table.print()
        return 2
    finally:
        if bus is not None:
            bus.stop()
        if not os.environ.get("KELVANE_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)

    print(f"\nService under test: {service}. Machine: {machine()}.")
    print("A ratio is library ÷ baseline within each repetition of an interleaved pair, median over the")
    print("repetitions (row 3: throughputs, library ÷ baseline); figures are medians per side.\n")
    table.print()
    draw_plots()
    print(f"\n{table.missed} target(s) missed; {time.monotonic() - started:.0f} s in all.")
    return 1 if table.missed else 0


if __name__ == "__main__":
    sys.exit(main())
