"""A private dbus-daemon with kelvaned on it, for the tests that use the
library through its typelib.

    with KelvanedOnPrivateBus() as service:    # start_kelvaned=False: the bus alone
        service.address      # the bus address
        service.connection   # a Gio.DBusConnection to that bus

As a program, runs a command with the bus address in KELVANE_BUS_ADDRESS
and DBUS_SYSTEM_BUS_ADDRESS and exits with its status:

    kelvane_fixture.py COMMAND [ARG...]

The environment names the bus configuration (KELVANE_TEST_BUS_CONFIG) and
kelvaned (KELVANED).
"""
import grp
import os
import shutil
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "com.zolt.PolicyKitKelvane"
PATH = "/com/zolt/PolicyKitKelvane"
MANAGER_PATH = "/com/zolt"
# A bound that only catches hangs.
TIMEOUT_MS = 20000


def run_until(done, what):
    """Iterates the default main context until done() holds."""
    context = GLib.MainContext.default()
    timed_out = []
    source = GLib.timeout_add(TIMEOUT_MS, lambda: timed_out.append(True) or False)
    while not done() and not timed_out:
        context.iteration(True)
    if not timed_out:
        GLib.source_remove(source)
    if not done():
        raise AssertionError("timed out waiting for " + what)


class KelvanedOnPrivateBus:
    def __init__(self, start_kelvaned=True):
        self.start_kelvaned = start_kelvaned
        self.kelvaned = None

    def __enter__(self):
        self.directory = tempfile.mkdtemp(prefix="kelvane-gi-")
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + os.environ["KELVANE_TEST_BUS_CONFIG"],
             "--print-address=1", "--nofork", "--nopidfile"],
            stdout=subprocess.PIPE, text=True)
        self.address = self.bus.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")
        self.connection = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.connection.set_exit_on_close(False)
        if self.start_kelvaned:
            self._start_kelvaned()
        return self

    def _start_kelvaned(self):
        appeared = []
        watch = Gio.bus_watch_name_on_connection(
            self.connection, NAME, Gio.BusNameWatcherFlags.NONE,
            lambda *_: appeared.append(True), None)
        # root may always write; anyone else through the writer group.
        group = grp.getgrgid(os.getgid()).gr_name
        # A configuration of its own: nothing in the machine's /etc/kelvane
        # or defaults directories reaches the test.
        config = os.path.join(self.directory, "kelvaned.conf")
        with open(config, "w") as f:
            f.write("[defaults]\ndirectories=\n[writers]\ngroups=\n")
        self.kelvaned = subprocess.Popen(
            [os.environ["KELVANED"], "--address", self.address, "--config", config,
             "--pid-file", "", "--snapshot", "", "--log-file", os.path.join(self.directory, "kelvaned.log"),
             "--store", os.path.join(self.directory, "parameters"), "--writer-group", group])
        run_until(lambda: appeared or self.kelvaned.poll() is not None, "kelvaned to own its name")
        Gio.bus_unwatch_name(watch)
        if not appeared:
            raise RuntimeError("kelvaned exited with status %s" % self.kelvaned.returncode)

    def __exit__(self, *_):
        if self.kelvaned is not None:
            self.kelvaned.terminate()
            self.kelvaned.wait()
        self.connection.close_sync(None)
        self.bus.terminate()
        self.bus.wait()
        self.bus.stdout.close()
        shutil.rmtree(self.directory)
        return False


def main(argv):
    with KelvanedOnPrivateBus() as service:
        env = dict(os.environ, KELVANE_BUS_ADDRESS=service.address, DBUS_SYSTEM_BUS_ADDRESS=service.address)
        return subprocess.run(argv[1:], env=env, check=False).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
