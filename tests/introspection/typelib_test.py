#!/usr/bin/python3
"""The library from Python through Kelvane-1.0.typelib (python3-gi), against
kelvaned on a private bus: the one-shot calls, a typed proxy's blocking and
asynchronous calls, an error reply, a service on the skeleton answering
gdbus call, and the object manager client.
"""
import os
import subprocess
import unittest

import gi

gi.require_version("Gio", "2.0")
gi.require_version("Kelvane", "1.0")
from gi.repository import Gio, GLib, Kelvane  # noqa: E402

from kelvane_fixture import MANAGER_PATH, NAME, PATH, KelvanedOnPrivateBus, run_until  # noqa: E402

NO_PROPERTIES = Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES | Gio.DBusProxyFlags.DO_NOT_CONNECT_SIGNALS


class AgainstKelvaned(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = KelvanedOnPrivateBus().__enter__()
        # The one-shot calls use the system bus: this one.
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = cls.service.address

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def proxy(self):
        return Kelvane.PolicyKitKelvaneProxy.new_sync(self.service.connection, NO_PROPERTIES, NAME, PATH, None)

    def test_one_shot_calls(self):
        self.assertEqual(Kelvane.set_param("python.one_shot", "sunny"), 1)
        self.assertEqual(Kelvane.get_param("python.one_shot"), "sunny")
        values = Kelvane.get_params(["python.one_shot", "python.missing"])
        self.assertEqual(values.get_type_string(), "a{ss}")
        self.assertEqual(values.unpack(), {"python.one_shot": "sunny"})
        self.assertEqual(Kelvane.sync_parameters(), 1)
        # A failure is logged, not raised, and shows as None.
        self.assertIsNone(Kelvane.get_param("python.no_such_parameter"))

    def test_typed_proxy_blocking_calls(self):
        proxy = self.proxy()
        self.assertIsInstance(proxy, Kelvane.PolicyKitKelvaneProxy)
        self.assertIsInstance(proxy, Gio.DBusProxy)
        self.assertEqual(proxy.get_interface_name(), NAME)
        self.assertEqual(proxy.call_set_parameter_sync("python.blocking", "one", None), (True, 1))
        self.assertEqual(proxy.call_get_parameter_sync("python.blocking", None), (True, "one"))
        ok, values = proxy.call_get_parameters_sync(["python.blocking"], None)
        self.assertTrue(ok)
        self.assertEqual(values.unpack(), {"python.blocking": "one"})
        self.assertEqual(proxy.call_synch_parameters_sync(None), (True, 1))

    def test_typed_proxy_asynchronous_calls(self):
        made = []
        Kelvane.PolicyKitKelvaneProxy.new(self.service.connection, NO_PROPERTIES, NAME, PATH, None,
                                          lambda _source, result: made.append(
                                              Kelvane.PolicyKitKelvaneProxy.new_finish(result)))
        run_until(lambda: made, "the proxy")
        proxy = made[0]
        replies = []
        proxy.call_set_parameter("python.async", "two", None,
                                 lambda source, result: replies.append(source.call_set_parameter_finish(result)))
        run_until(lambda: replies, "SetParameter's reply")
        proxy.call_get_parameter("python.async", None,
                                 lambda source, result: replies.append(source.call_get_parameter_finish(result)))
        run_until(lambda: len(replies) == 2, "GetParameter's reply")
        self.assertEqual(replies, [(True, 1), (True, "two")])

    def test_error_reply_is_a_glib_error_with_the_remote_name(self):
        with self.assertRaises(GLib.Error) as raised:
            self.proxy().call_get_parameter_sync("python.no_such_parameter", None)
        self.assertEqual(Gio.DBusError.get_remote_error(raised.exception),
                         "com.zolt.PolicyKitKelvane.Error.UnknownParameter")
        self.assertIn("python.no_such_parameter", raised.exception.message)

    def test_object_manager_client_lists_kelvaneds_object(self):
        manager = Kelvane.ObjectManagerClient.new_sync(
            self.service.connection, Gio.DBusObjectManagerClientFlags.NONE, NAME, MANAGER_PATH, None)
        self.assertIsInstance(manager, Kelvane.ObjectManagerClient)
        objects = manager.get_objects()
        self.assertEqual([o.get_object_path() for o in objects], [PATH])
        self.assertIsInstance(objects[0], Kelvane.ObjectProxy)
        kelvane = objects[0].get_policy_kit_kelvane()
        self.assertIsInstance(kelvane, Kelvane.PolicyKitKelvaneProxy)
        self.assertEqual(objects[0].props.policy_kit_kelvane, kelvane)
        self.assertEqual(kelvane.call_set_parameter_sync("python.manager", "three", None), (True, 1))


class ServiceOnTheSkeleton(unittest.TestCase):
    """A small service in Python: the skeleton's handler signals and
    completions, called with gdbus call from another process."""

    SERVICE_NAME = "com.zolt.PolicyKitKelvane.PythonService"
    SERVICE_PATH = "/com/zolt/PythonService"

    def setUp(self):
        self.service = KelvanedOnPrivateBus(start_kelvaned=False).__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)
        self.received = []
        self.skeleton = Kelvane.PolicyKitKelvaneSkeleton.new()
        self.skeleton.connect("handle-get-parameter", self.on_get_parameter)
        self.skeleton.connect("handle-get-parameters", self.on_get_parameters)
        self.skeleton.connect("handle-set-parameter", self.on_set_parameter)
        # handle-synch-parameters is left unhandled.
        self.skeleton.export(self.service.connection, self.SERVICE_PATH)
        self.addCleanup(self.skeleton.unexport)
        owned = []
        owner = Gio.bus_own_name_on_connection(self.service.connection, self.SERVICE_NAME,
                                               Gio.BusNameOwnerFlags.NONE, lambda *_: owned.append(True), None)
        self.addCleanup(Gio.bus_unown_name, owner)
        run_until(lambda: owned, "the service's name")

    def on_get_parameter(self, skeleton, invocation, name):
        self.received.append(("GetParameter", name))
        skeleton.complete_get_parameter(invocation, "value of " + name)
        return True

    def on_get_parameters(self, skeleton, invocation, names):
        self.received.append(("GetParameters", names))
        skeleton.complete_get_parameters(invocation, GLib.Variant("a{ss}", {n: n.upper() for n in names}))
        return True

    def on_set_parameter(self, skeleton, invocation, name, value):
        self.received.append(("SetParameter", name, value))
        skeleton.complete_set_parameter(invocation, 7)
        return True

    def gdbus_call(self, method, *args):
        """Runs gdbus call while this process's main context serves it."""
        process = Gio.Subprocess.new(
            ["gdbus", "call", "--address", self.service.address, "--dest", self.SERVICE_NAME,
             "--object-path", self.SERVICE_PATH, "--method", "com.zolt.PolicyKitKelvane." + method, *args],
            Gio.SubprocessFlags.STDOUT_PIPE | Gio.SubprocessFlags.STDERR_PIPE)
        finished = []
        process.communicate_utf8_async(None, None,
                                       lambda p, result: finished.append(p.communicate_utf8_finish(result)))
        run_until(lambda: finished, "gdbus call " + method)
        _, out, err = finished[0]
        return process.get_exit_status(), out, err

    def test_handlers_answer_gdbus_call(self):
        cases = [
            (("GetParameter", "colour"), "('value of colour',)\n", ("GetParameter", "colour")),
            (("GetParameters", "['a', 'b']"), "({'a': 'A', 'b': 'B'},)\n", ("GetParameters", ["a", "b"])),
            (("SetParameter", "colour", "blue"), "(7,)\n", ("SetParameter", "colour", "blue")),
        ]
        for call, reply, received in cases:
            with self.subTest(method=call[0]):
                self.received.clear()
                status, out, err = self.gdbus_call(*call)
                self.assertEqual((status, out), (0, reply), err)
                self.assertEqual(self.received, [received])

    def test_unhandled_call_is_unknown_method(self):
        status, out, err = self.gdbus_call("SynchParameters")
        self.assertNotEqual(status, 0)
        self.assertEqual(out, "")
        self.assertIn("org.freedesktop.DBus.Error.UnknownMethod", err)
        self.assertIn("Method SynchParameters is not implemented on interface com.zolt.PolicyKitKelvane", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
