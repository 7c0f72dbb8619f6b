#!/usr/bin/python3
"""Calls kelvaned through Python's dbus module (python3-dbus).

    python_client.py ADDRESS METHOD [ARG...]

Prints the reply (a value, one name=value line per parameter, or an
integer) or, on an error reply, "ERROR-NAME: message" on standard error
with exit status 1.
"""
import sys

import dbus
import dbus.bus

NAME = "com.zolt.PolicyKitKelvane"
PATH = "/com/zolt/PolicyKitKelvane"


def main(argv):
    address, method, args = argv[1], argv[2], argv[3:]
    bus = dbus.bus.BusConnection(address)
    service = dbus.Interface(bus.get_object(NAME, PATH), dbus_interface=NAME)
    try:
        if method == "GetParameter":
            print(service.GetParameter(args[0]))
        elif method == "GetParameters":
            values = service.GetParameters(dbus.Array(args, signature="s"))
            for name in sorted(values):
                print("%s=%s" % (name, values[name]))
        elif method == "SetParameter":
            print(int(service.SetParameter(args[0], args[1])))
        elif method == "SynchParameters":
            print(int(service.SynchParameters()))
        else:
            print("unknown method " + method, file=sys.stderr)
            return 2
    except dbus.exceptions.DBusException as error:
        print("%s: %s" % (error.get_dbus_name(), error.get_dbus_message()), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
