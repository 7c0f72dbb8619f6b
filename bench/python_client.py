#!/usr/bin/python3
"""GetParameter through Python's dbus module on one kept connection to the
system bus, for comparison with the typed proxy. Prints the median
nanoseconds per call over rounds of 100 calls.

    python_client.py [--calls N]
"""

import argparse
import statistics
import time

import dbus


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=5000)
    args = parser.parse_args()
    bus = dbus.SystemBus()
    service = dbus.Interface(bus.get_object("com.zolt.PolicyKitKelvane", "/com/zolt/PolicyKitKelvane",
                                            introspect=False),
                             dbus_interface="com.zolt.PolicyKitKelvane")
    samples = []
    for _ in range(max(args.calls // 100, 1)):
        start = time.perf_counter_ns()
        for _ in range(100):
            service.GetParameter("bench.name", signature="s")
        samples.append((time.perf_counter_ns() - start) / 100)
    print(f"{statistics.median(samples):.0f}")


if __name__ == "__main__":
    main()
