"""The Ansible collection kelvane.parameters, built with ansible-galaxy and
run by ansible-playbook (connection: local) against kelvaned on a private
dbus-daemon that each test starts, with a configuration, defaults and a
store of its own.

    collection_test.py COLLECTION_SOURCE

The environment names the bus configuration (KELVANE_TEST_BUS_CONFIG),
kelvaned (KELVANED) and kelvanectl (KELVANECTL). Exits 77 (skipped) only
where ansible is not installed.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

NOBODY = 65534
# A bound that only catches hangs.
TIMEOUT = 120 * int(os.environ.get("KELVANE_TEST_TIME_FACTOR", "1"))

COLLECTION_SOURCE = None
COLLECTIONS = None
WORK = None

KELVANED_CONF = """\
[store]
path={store}
write-delay=0
max-value-size=4096

[writers]
# Root alone: the test never depends on the machine's groups. polkit is
# asked on the test's own bus, where no polkitd runs, so that everyone else
# is refused with the action named.
groups=
users=
polkit=true

[defaults]
directories={defaults}

[rule secret.*]
readers=writers
"""

DEFAULTS = "[parameters]\nnet.dns=9.9.9.9\napp.mode=auto\n"

# Values that a shell, a YAML writer or a key file would each get wrong
# somewhere.
AWKWARD = {
    "quotes": "it's \"double\" and 'single'",
    "newlines": "line one\nline two\n",
    "substitution": "$(touch /tmp/kelvane-ansible-owned) `id` ${HOME}",
    "dash": "-x --help",
    "lone_dash": "-",
    "blanks": "  leading and trailing  ",
    "tabs": "\tindented\tand trailing\t",
    "backslashes": "C:\\path\\s\\n",
    "keyfile": "a=b [group] # not a comment ;",
    "empty": "",
    "carriage": "cr\r\nlf",
    "unicode": "caf\u00e9 \u2014 \u65e5\u672c \U0001f600",
    "controls": "bell\x07 esc\x1b[31m del\x7f",
}


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT, check=False, **kwargs)


def setUpModule():
    global COLLECTIONS, WORK
    WORK = tempfile.mkdtemp(prefix="kelvane-ansible-")
    # nobody runs ansible-playbook over the installed collection too.
    os.chmod(WORK, 0o755)
    dist = os.path.join(WORK, "dist")
    built = run(["ansible-galaxy", "collection", "build", COLLECTION_SOURCE, "--output-path", dist])
    if built.returncode != 0:
        raise RuntimeError("ansible-galaxy collection build failed:\n" + built.stdout + built.stderr)
    artefacts = [name for name in os.listdir(dist) if name.startswith("kelvane-parameters-")]
    if len(artefacts) != 1:
        raise RuntimeError("ansible-galaxy collection build made %r" % artefacts)
    artefact = os.path.join(dist, artefacts[0])
    COLLECTIONS = os.path.join(WORK, "collections")
    installed = run(["ansible-galaxy", "collection", "install", "--offline", "-p", COLLECTIONS, artefact])
    if installed.returncode != 0:
        raise RuntimeError("ansible-galaxy collection install failed:\n" + installed.stdout + installed.stderr)
    for root, dirs, files in os.walk(COLLECTIONS):
        for entry in dirs + files:
            os.chmod(os.path.join(root, entry), 0o755 if entry in dirs else 0o644)
        os.chmod(root, 0o755)


def tearDownModule():
    shutil.rmtree(WORK)


class PrivateBus:
    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + os.environ["KELVANE_TEST_BUS_CONFIG"], "--print-address=1",
             "--nofork", "--nopidfile"],
            stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


class CollectionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=WORK)
        os.chmod(self.dir, 0o755)
        defaults = os.path.join(self.dir, "defaults.d")
        os.mkdir(defaults)
        with open(os.path.join(defaults, "10-test.conf"), "w") as f:
            f.write(DEFAULTS)
        self.store = os.path.join(self.dir, "state", "parameters")
        conf = os.path.join(self.dir, "kelvaned.conf")
        with open(conf, "w") as f:
            f.write(KELVANED_CONF.format(store=self.store, defaults=defaults))
        self.bus = PrivateBus()
        self.addCleanup(self.bus.stop)
        # Its log goes to a file: a pipe that nobody reads would stall it.
        self.kelvaned_log = open(os.path.join(self.dir, "kelvaned.log"), "w")
        # No pid file and no snapshot: those under /run are the machine's.
        self.kelvaned = subprocess.Popen([os.environ["KELVANED"], "--address", self.bus.address, "--config", conf,
                                          "--pid-file", "", "--snapshot", ""],
                                         stderr=self.kelvaned_log)
        self.addCleanup(self._stop_kelvaned)
        # Returns when kelvaned owns its name, from the bus's own signal.
        waited = run(["gdbus", "wait", "--address", self.bus.address, "--timeout", str(TIMEOUT),
                      "com.zolt.PolicyKitKelvane"])
        self.assertEqual(waited.returncode, 0, waited.stderr)
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        os.chown(home, NOBODY, NOBODY)
        cfg = os.path.join(self.dir, "ansible.cfg")
        with open(cfg, "w") as f:
            f.write("[defaults]\ninterpreter_python = %s\nretry_files_enabled = false\n"
                    "collections_path = %s\nlocal_tmp = %s/.ansible/tmp\n" % (sys.executable, COLLECTIONS, home))
        self.env = dict(os.environ, ANSIBLE_CONFIG=cfg, HOME=home, ANSIBLE_NOCOLOR="1",
                        ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_LOCALHOST_WARNING="false",
                        ANSIBLE_INVENTORY_UNPARSED_WARNING="false", ANSIBLE_PYTHON_INTERPRETER=sys.executable,
                        ANSIBLE_REMOTE_TMP=home + "/.ansible/tmp")

    def _stop_kelvaned(self):
        self.kelvaned.terminate()
        self.kelvaned.wait()
        self.kelvaned_log.close()

    def ctl(self, *args, data=None, address=None):
        return run([os.environ["KELVANECTL"], "--address", address or self.bus.address, "--no-ask-password"]
                   + list(args), input=data)

    def values(self, prefix=""):
        listed = self.ctl("--json", "list", "--origin", "--", prefix)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return {name: (entry["value"], entry["origin"]) for name, entry in json.loads(listed.stdout).items()}

    def store_bytes(self):
        with open(self.store, "rb") as f:
            return f.read()

    def play(self, tasks, check=False, diff=False, as_nobody=False, json_output=True, verbose=False,
             address=None):
        """Runs @tasks in one play; returns (exit status, [task result],
        output). Every task gets the bus and kelvanectl through the
        collection's module_defaults group."""
        playbook = [{
            "hosts": "localhost",
            "connection": "local",
            "gather_facts": False,
            "module_defaults": {"group/kelvane.parameters.all": {
                "address": address or self.bus.address, "executable": os.environ["KELVANECTL"]}},
            "tasks": tasks,
        }]
        path = os.path.join(self.dir, "playbook.yml")
        with open(path, "w") as f:
            json.dump(playbook, f)
        os.chmod(path, 0o644)
        argv = ["ansible-playbook", "-i", "localhost,", path]
        if check:
            argv.append("--check")
        if diff:
            argv.append("--diff")
        if verbose:
            argv.append("-vvv")
        env = dict(self.env, ANSIBLE_STDOUT_CALLBACK="ansible.builtin.json" if json_output else "default")
        extra = dict(user=NOBODY, group=NOBODY, extra_groups=[]) if as_nobody else {}
        done = run(argv, env=env, cwd=self.dir, **extra)
        if not json_output:
            return done.returncode, None, done.stdout + done.stderr
        try:
            output = json.loads(done.stdout)
        except ValueError:
            self.fail("ansible-playbook printed no JSON:\n" + done.stdout + done.stderr)
        results = [task["hosts"]["localhost"] for task in output["plays"][0]["tasks"]]
        return done.returncode, results, done.stdout + done.stderr

    def assertPlayed(self, played):
        rc, results, output = played
        self.assertEqual(rc, 0, output)
        return results

    # --- Idempotence, check mode and diff ------------------------------------

    def fleet_tasks(self, brightness="80", net=None):
        return [
            {"kelvane.parameters.parameter": {"name": "display.brightness", "value": brightness}},
            {"kelvane.parameters.parameter": {"name": "app.mode", "state": "absent"}},
            {"kelvane.parameters.parameters": {"prefix": "net.", "exclusive": True,
                                               "values": net or {"net.dns": "1.1.1.1", "net.mtu": "1400"}}},
        ]

    def test_first_run_changes_and_the_second_does_not(self):
        self.assertEqual(self.ctl("set", "app.mode", "manual").returncode, 0)
        first = self.assertPlayed(self.play(self.fleet_tasks()))
        self.assertEqual([r["changed"] for r in first], [True, True, True])
        self.assertEqual(first[2]["set"], ["net.dns", "net.mtu"])
        self.assertEqual(self.values(), {
            "app.mode": ("auto", "default"), "display.brightness": ("80", "stored"),
            "net.dns": ("1.1.1.1", "stored"), "net.mtu": ("1400", "stored")})
        stored = self.store_bytes()
        second = self.assertPlayed(self.play(self.fleet_tasks()))
        self.assertEqual([r["changed"] for r in second], [False, False, False])
        self.assertEqual(self.store_bytes(), stored)

    def test_a_value_equal_to_the_default_writes_nothing(self):
        results = self.assertPlayed(self.play([
            {"kelvane.parameters.parameter": {"name": "net.dns", "value": "9.9.9.9"}},
            {"kelvane.parameters.parameters": {"values": {"app.mode": "auto"}}}]))
        self.assertEqual([r["changed"] for r in results], [False, False])
        self.assertEqual(results[0]["origin"], "default")
        self.assertFalse(os.path.exists(self.store))

    def test_check_mode_leaves_the_store_byte_for_byte(self):
        self.assertPlayed(self.play(self.fleet_tasks()))
        self.assertEqual(self.ctl("set", "app.mode", "manual").returncode, 0)
        before = self.store_bytes()
        results = self.assertPlayed(self.play(self.fleet_tasks("20", {"net.mtu": "9000"}), check=True))
        self.assertEqual([r["changed"] for r in results], [True, True, True])
        self.assertEqual(results[2]["set"], ["net.mtu"])
        self.assertEqual(results[2]["reset"], ["net.dns"])
        self.assertEqual(self.store_bytes(), before)
        self.assertEqual(self.values()["display.brightness"], ("80", "stored"))

    def test_diff_shows_the_values(self):
        self.assertPlayed(self.play(self.fleet_tasks()))
        for check in (True, False):
            rc, _, output = self.play(self.fleet_tasks("20", {"net.mtu": "9000", "net.new": "two\nlines"}),
                                      check=check, diff=True, json_output=False)
            self.assertEqual(rc, 0, output)
            for line in ("-display.brightness=80", "+display.brightness=20", "-net.mtu=1400", "+net.mtu=9000",
                         "+net.new=two\\nlines", "-net.dns=1.1.1.1"):
                self.assertIn("\n" + line + "\n", output, "check mode" if check else "applied")
        # Applied, the reset name shows its default again.
        self.assertIn("\n+net.dns=9.9.9.9\n", output)

    # --- An exclusive prefix ---------------------------------------------------

    def test_an_exclusive_prefix_resets_exactly_the_names_outside_the_list(self):
        for name, value in [("net.a", "1"), ("net.b", "2"), ("net.c", "3"), ("netx.y", "4"), ("other.z", "5"),
                            ("net.dns", "8.8.8.8")]:
            self.assertEqual(self.ctl("set", "--", name, value).returncode, 0)
        results = self.assertPlayed(self.play([{"kelvane.parameters.parameters": {
            "prefix": "net.", "exclusive": True, "values": {"net.a": "one", "net.d": "4"}}}]))
        self.assertEqual(results[0]["set"], ["net.a", "net.d"])
        self.assertEqual(results[0]["reset"], ["net.b", "net.c", "net.dns"])
        self.assertEqual(self.values(), {
            "app.mode": ("auto", "default"), "net.a": ("one", "stored"), "net.d": ("4", "stored"),
            "net.dns": ("9.9.9.9", "default"), "netx.y": ("4", "stored"), "other.z": ("5", "stored")})
        # The same list again: the defaults under the prefix are not names
        # to reset.
        again = self.assertPlayed(self.play([{"kelvane.parameters.parameters": {
            "prefix": "net.", "exclusive": True, "values": {"net.a": "one", "net.d": "4"}}}]))
        self.assertFalse(again[0]["changed"])

    def test_exclusive_needs_a_prefix(self):
        for options in ({"exclusive": True, "values": {"a": "1"}}, {"exclusive": True, "prefix": "", "values": {}}):
            rc, results, output = self.play([{"kelvane.parameters.parameters": options}])
            self.assertNotEqual(rc, 0, output)
            self.assertEqual(results[0]["reason"], "invalid")
            self.assertIn("exclusive needs a prefix", results[0]["msg"])
        self.assertFalse(os.path.exists(self.store))

    # --- Refusals and failures -------------------------------------------------

    def test_a_refused_write_as_nobody_fails_and_changes_nothing(self):
        self.assertEqual(self.ctl("set", "net.a", "1").returncode, 0)
        self.assertEqual(self.ctl("set", "secret.token", "hunter2-token").returncode, 0)
        before = self.store_bytes()
        rc, results, output = self.play([
            {"kelvane.parameters.parameters": {"prefix": "net.", "exclusive": True,
                                               "values": {"net.b": "2", "net.c": "3"}},
             "ignore_errors": True},
            {"kelvane.parameters.parameter": {"name": "net.a", "value": "changed"}, "ignore_errors": True},
            {"kelvane.parameters.parameter_info": {"names": ["secret.token", "net.a"]}},
        ], as_nobody=True)
        self.assertEqual(rc, 0, output)
        for result in results[:2]:
            self.assertTrue(result["failed"], output)
            self.assertEqual(result["reason"], "access_denied")
            self.assertEqual(result["rc"], 4)
            self.assertIn("Only root may change parameters without polkit", result["msg"])
            self.assertIn("(action com.zolt.PolicyKitKelvane.set-parameter)", result["msg"])
        self.assertEqual(results[2]["hidden"], ["secret.token"])
        self.assertEqual(results[2]["values"], {"net.a": "1"})
        self.assertNotIn("hunter2-token", output)
        self.assertEqual(self.store_bytes(), before)

    def test_failures_carry_the_services_message_and_reason(self):
        self.assertEqual(self.ctl("set", "net.a", "1").returncode, 0)
        before = self.store_bytes()
        rc, results, output = self.play([
            {"kelvane.parameters.parameter_info": {"names": ["no.such", "net.a"]}, "ignore_errors": True},
            {"kelvane.parameters.parameters": {"values": {"net.a": "2", "net.big": "x" * 5000}},
             "ignore_errors": True},
            {"kelvane.parameters.parameter": {"name": "bad name", "value": "1"}, "ignore_errors": True},
            {"kelvane.parameters.parameters": {"values": {"a\nb": "1"}}, "ignore_errors": True},
        ])
        self.assertEqual(rc, 0, output)
        expected = [
            ("unknown_parameter", "No parameter named \u201cno.such\u201d"),
            ("invalid", "net.big"),
            ("invalid", "\u201cbad name\u201d"),
            ("invalid", "is not a valid parameter name"),
        ]
        for result, (reason, message) in zip(results, expected):
            self.assertTrue(result["failed"], result)
            self.assertEqual(result["reason"], reason, result)
            self.assertIn(message, result["msg"])
        self.assertEqual(self.store_bytes(), before)

    def test_a_service_that_is_not_there(self):
        empty = PrivateBus()
        self.addCleanup(empty.stop)
        rc, results, output = self.play([{"kelvane.parameters.parameter": {"name": "a", "value": "1"}}],
                                        address=empty.address)
        self.assertNotEqual(rc, 0, output)
        self.assertEqual(results[0]["reason"], "service_unavailable")
        self.assertEqual(results[0]["rc"], 1)
        self.assertIn("com.zolt.PolicyKitKelvane", results[0]["msg"])

    # --- Values ------------------------------------------------------------

    def test_awkward_values_round_trip(self):
        by_file = {"file." + key: value for key, value in AWKWARD.items()}
        by_stdin = {"stdin." + key: value for key, value in AWKWARD.items()}
        tasks = [{"kelvane.parameters.parameters": {"values": by_file}}]
        tasks += [{"kelvane.parameters.parameter": {"name": name, "value": value}} for name, value in by_stdin.items()]
        tasks.append({"kelvane.parameters.parameter_info": {"prefix": ""}})
        first = self.assertPlayed(self.play(tasks))
        self.assertTrue(all(r["changed"] for r in first[:-1]))
        wanted = dict(by_file, **by_stdin)
        got = self.ctl("--json", "get", "--", *sorted(wanted))
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(json.loads(got.stdout), wanted)
        info = first[-1]["values"]
        self.assertEqual({name: info[name] for name in wanted}, wanted)
        self.assertFalse(os.path.exists("/tmp/kelvane-ansible-owned"))
        second = self.assertPlayed(self.play(tasks))
        self.assertFalse(any(r["changed"] for r in second))

    def test_numbers_and_booleans_become_text_with_a_warning(self):
        results = self.assertPlayed(self.play([
            {"kelvane.parameters.parameters": {"values": {"num.port": 8080, "num.on": True, "num.text": "08"}}},
            {"kelvane.parameters.parameters": {"values": {"num.list": ["a"]}}, "ignore_errors": True}]))
        self.assertEqual(len(results[0]["warnings"]), 2)
        self.assertEqual(results[1]["reason"], "invalid")
        got = self.ctl("--json", "get", "num.port", "num.on", "num.text")
        self.assertEqual(json.loads(got.stdout), {"num.port": "8080", "num.on": "True", "num.text": "08"})

    def test_the_store_file_writer_is_read_back_exactly(self):
        sys.path.insert(0, os.path.join(COLLECTION_SOURCE, "plugins", "module_utils"))
        import kelvanectl
        rng = random.Random(28)
        alphabet = " \t\n\r\\=#[];s-\"'$\x01\x1f\x7f\u00e9\u2028"
        values = {"random.%03d" % i: "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
                  for i in range(200)}
        values.update(("table." + key, value) for key, value in AWKWARD.items())
        loaded = self.ctl("load", "-", data=kelvanectl.store_file(values))
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        got = self.ctl("--json", "get", "--", *sorted(values))
        self.assertEqual(json.loads(got.stdout), values)

    def test_a_secret_is_never_shown(self):
        secret = "s3cr3t-Value-4f1"
        rc, _, output = self.play([
            {"kelvane.parameters.parameter": {"name": "sync.token", "value": secret, "secret": True}},
            {"kelvane.parameters.parameters": {"values": {"sync.key": secret + "-2"}, "secret_names": ["sync.key"]}},
        ], diff=True, verbose=True, json_output=False)
        self.assertEqual(rc, 0, output)
        self.assertNotIn(secret, output)
        self.assertIn("# sync.token: value not shown", output)
        got = self.ctl("--json", "get", "sync.token", "sync.key")
        self.assertEqual(json.loads(got.stdout), {"sync.token": secret, "sync.key": secret + "-2"})

    def test_parameter_info_reads_names_and_prefixes_into_facts(self):
        self.assertEqual(self.ctl("set", "net.a", "1").returncode, 0)
        results = self.assertPlayed(self.play([
            {"kelvane.parameters.parameter_info": {"prefix": "net.", "names": ["app.mode", "gone"],
                                                   "allow_missing": True}},
            {"ansible.builtin.assert": {"that": [
                "kelvane_parameters['net.a'].value == '1'",
                "kelvane_parameters['net.dns'].origin == 'default'",
                "kelvane_parameters['app.mode'].value == 'auto'",
                "'gone' not in kelvane_parameters"]}},
        ]))
        self.assertEqual(results[0]["missing"], ["gone"])
        self.assertEqual(results[0]["parameters"], {
            "app.mode": {"value": "auto", "origin": "default"}, "net.a": {"value": "1", "origin": "stored"},
            "net.dns": {"value": "9.9.9.9", "origin": "default"}})


def main():
    global COLLECTION_SOURCE
    missing = [tool for tool in ("ansible-playbook", "ansible-galaxy") if shutil.which(tool) is None]
    if missing:
        print("SKIP: %s not installed (Debian package ansible; ./run test installs it)" % ", ".join(missing))
        return 77
    COLLECTION_SOURCE = sys.argv[1]
    program = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:], exit=False)
    result = program.result
    print("%d passed, %d failed, %d skipped" % (
        result.testsRun - len(result.failures) - len(result.errors) - len(result.skipped),
        len(result.failures) + len(result.errors), len(result.skipped)))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
