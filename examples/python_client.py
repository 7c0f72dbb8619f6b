#!/usr/bin/python3
"""The library from Python through its typelib (python3-gi).

    python_client.py NAME [VALUE]

Sets NAME to VALUE if one is given, then reads it back with a typed proxy
and with the one-shot call. An error reply arrives as a GLib.Error whose
remote D-Bus error name Gio.DBusError.get_remote_error() gives.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("Kelvane", "1.0")
from gi.repository import Gio, GLib, Kelvane  # noqa: E402


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: python_client.py NAME [VALUE]", file=sys.stderr)
        return 2
    name = argv[1]
    # The interface has neither properties nor signals.
    flags = Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES | Gio.DBusProxyFlags.DO_NOT_CONNECT_SIGNALS
    try:
        proxy = Kelvane.PolicyKitKelvaneProxy.new_for_bus_sync(
            Gio.BusType.SYSTEM, flags, "com.zolt.PolicyKitKelvane", "/com/zolt/PolicyKitKelvane", None)
        if len(argv) == 3:
            _, result = proxy.call_set_parameter_sync(name, argv[2], None)
            print("SetParameter = %d" % result)
        _, value = proxy.call_get_parameter_sync(name, None)
    except GLib.Error as error:
        print("%s: %s" % (Gio.DBusError.get_remote_error(error), error.message), file=sys.stderr)
        return 1
    print("GetParameter = %s" % value)
    print("get_param = %s" % Kelvane.get_param(name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
