#!/usr/bin/env python3
"""A client of kelvaned's own features from Python, through the typelib of
libzuzodivizezi_kelvane_store: a change set, a wait for a value, a read and
a listing.

    store_client.py PREFIX VALUE
"""
import sys

import gi

gi.require_version("KelvaneStore", "1.0")
from gi.repository import GLib, KelvaneStore  # noqa: E402


def main(prefix, value):
    # The system bus; reads come from the service's snapshot when it
    # publishes one.
    store = KelvaneStore.Store.new_sync(None, None)
    name = prefix + ".python"
    loop = GLib.MainLoop()
    heard = []

    def on_changed(_store, names):
        if names is None or name in names:
            heard.append(name)
            loop.quit()

    store.connect("changed", on_changed)
    store.apply({name: value}, None, None)
    loop.run()
    print("changed:", heard[0])
    # Already the value: the wait ends at once.
    print("wait:", store.wait(name, value, 10000, None))
    print("get:", store.get(name, None))
    try:
        store.get(prefix + ".missing", None)
    except GLib.Error as error:
        known = error.matches(KelvaneStore.Store.error_quark(), KelvaneStore.StoreError.UNKNOWN_PARAMETER)
        print("missing:", "unknown parameter" if known else error.message)
    ok, names, values = store.list(prefix, None)
    for listed, listed_value in zip(names, values):
        print("list: %s = %s" % (listed, listed_value))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
