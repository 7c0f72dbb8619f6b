# -*- coding: utf-8 -*-
# Copyright: 2025 Seed ef278107 maintainers
# GNU Lesser General Public License v2.1 or later (see COPYING.LESSER or
# https://www.gnu.org/licenses/old-licenses/lgpl-2.1.txt)
"""The modules' one way to the parameter service: kelvanectl on the managed
machine, run with an argument vector, never through a shell. Values travel
on kelvanectl's standard input (set NAME -, load -), so that neither the
argument list (which every user sees in /proc) nor any quoting touches
them."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

# The characters that a parameter name and a prefix may hold, as kelvanectl
# and kelvaned take them. A name goes into a key-file line as its key, so
# anything else (=, [, a newline) could make one key into another.
_NAME_CHARACTERS = re.compile(r"[A-Za-z0-9_.:/-]*\Z")

# kelvanectl's exit statuses, and the reason a failure gives for each.
_EXIT_USAGE = 2
_EXIT_UNKNOWN = 3
_EXIT_DENIED = 4

STORED = "stored"
DEFAULT = "default"


def service_argument_spec():
    """The options every module of the collection takes."""
    return dict(
        address=dict(type="str"),
        timeout=dict(type="float"),
        executable=dict(type="path"),
    )


class KelvanectlError(Exception):
    """A failure of kelvanectl: its message, exit status and the reason a
    playbook can test (unknown_parameter, access_denied, invalid,
    service_unavailable, not_installed)."""

    def __init__(self, message, reason, rc=None, stderr=""):
        super(KelvanectlError, self).__init__(message)
        self.message = message
        self.reason = reason
        self.rc = rc
        self.stderr = stderr


def check_name(name, what="parameter name"):
    """Raises KelvanectlError for a name or prefix that kelvanectl would not
    take; an empty string passes only as a prefix."""
    if not isinstance(name, str) or not _NAME_CHARACTERS.match(name) or (what == "parameter name" and not name):
        raise KelvanectlError(
            "%s is not a valid %s (only A-Z a-z 0-9 _ . - : / can make one)" % (json.dumps(name), what),
            "invalid",
        )


def keyfile_value(value):
    """@value as GLib's key-file parser reads it back: leading blanks and
    tabs, newlines, carriage returns and backslashes escaped, every other
    character as it is."""
    out = []
    leading = True
    for character in value:
        if leading and character == " ":
            out.append("\\s")
        elif leading and character == "\t":
            out.append("\\t")
        elif character == "\n":
            out.append("\\n")
        elif character == "\r":
            out.append("\\r")
        elif character == "\\":
            out.append("\\\\")
            leading = False
        else:
            out.append(character)
            leading = False
    return "".join(out)


def store_file(values, prefix=None):
    """A store file (kelvanectl dump's format) holding @values; with
    @prefix, it says that it stands for every name under that prefix, which
    load --replace reads."""
    lines = []
    if prefix is not None:
        lines.append("# prefix: " + prefix)
    lines.append("[parameters]")
    for name in sorted(values):
        check_name(name)
        lines.append(name + "=" + keyfile_value(values[name]))
    return "\n".join(lines) + "\n"


def display_value(value):
    """@value on one line, escaped as kelvanectl list writes it: nothing in
    it can break the line or reach a terminal raw."""
    out = []
    for character in value:
        code = ord(character)
        if character == "\\":
            out.append("\\\\")
        elif character == "\n":
            out.append("\\n")
        elif character == "\r":
            out.append("\\r")
        elif character == "\t":
            out.append("\\t")
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        elif 0x80 <= code <= 0x9F or code in (0x2028, 0x2029):
            out.append("\\u%04x" % code)
        else:
            out.append(character)
    return "".join(out)


def diff_lines(entries):
    """The text of one side of a diff: a NAME=VALUE line per (name, value)
    of @entries, sorted, and a comment for a value that is not shown."""
    lines = []
    for name, value in sorted(entries.items()):
        if value is None:
            lines.append("# %s: value not shown" % name)
        else:
            lines.append("%s=%s" % (name, display_value(value)))
    return "".join(line + "\n" for line in lines)


class ServiceState(object):
    """What the service showed of some names: values[name] = (value,
    origin) for those it showed, hidden for those that exist but that it
    will not show this user, missing for those that do not exist."""

    def __init__(self):
        self.values = {}
        self.hidden = set()
        self.missing = set()
        # The service's own words about the missing names.
        self.missing_messages = []


class Kelvanectl(object):
    def __init__(self, module):
        self.module = module
        params = module.params
        executable = params.get("executable")
        self.executable = module.get_bin_path(executable or "kelvanectl", required=False)
        if self.executable is None:
            raise KelvanectlError(
                "kelvanectl was not found%s; install the Debian package kelvanectl on the managed machine"
                % (" at %s" % executable if executable else ""),
                "not_installed",
            )
        self.options = ["--no-ask-password"]
        if params.get("address"):
            self.options += ["--address", params["address"]]
        if params.get("timeout"):
            self.options += ["--timeout", repr(float(params["timeout"]))]

    def _run(self, arguments, data=None, writing=False):
        """Runs kelvanectl with @arguments, @data on its standard input;
        returns its standard output, or raises KelvanectlError."""
        argv = [self.executable] + self.options + arguments
        rc, out, err = self.module.run_command(
            argv,
            data=data,
            binary_data=True,
            check_rc=False,
            expand_user_and_vars=False,
            environ_update={"LC_ALL": "C.UTF-8"},
        )
        if rc == 0:
            return out
        raise self._failure(rc, err, writing)

    @staticmethod
    def _failure(rc, err, writing):
        messages = []
        for line in err.splitlines():
            if line.startswith("Try \u201ckelvanectl --help\u201d"):
                continue
            messages.append(line[len("kelvanectl: "):] if line.startswith("kelvanectl: ") else line)
        message = "; ".join(m for m in messages if m) or "kelvanectl exited with status %d" % rc
        if rc == _EXIT_UNKNOWN:
            reason = "unknown_parameter"
        elif rc == _EXIT_DENIED:
            reason = "access_denied"
        elif rc == _EXIT_USAGE:
            reason = "invalid"
        elif writing:
            # A read before it reached the service, so the service refused
            # the change itself: a name, a value or a limit.
            reason = "invalid"
        else:
            reason = "service_unavailable"
        return KelvanectlError(message, reason, rc, err)

    def list(self, prefix):
        """{name: (value, origin)} of every parameter under @prefix that the
        service shows this user."""
        out = self._run(["--json", "list", "--origin", "--", prefix])
        listed = json.loads(out)
        return dict((name, (entry["value"], entry["origin"])) for name, entry in listed.items())

    def _get_each(self, names, state):
        for name in names:
            try:
                out = self._run(["--json", "get", "--", name])
            except KelvanectlError as error:
                if error.reason == "unknown_parameter":
                    state.missing.add(name)
                    state.missing_messages.append(error.message)
                elif error.reason == "access_denied":
                    state.hidden.add(name)
                else:
                    raise
                continue
            # Set since the listing: its origin is not known.
            state.values[name] = (json.loads(out)[name], None)

    def read(self, names=(), prefix=None):
        """The values and origins of @names and of every name under @prefix
        (None: no prefix), and which of @names are hidden or missing."""
        names = list(names)
        if prefix is not None:
            list_prefix = os.path.commonprefix(names + [prefix])
        elif names:
            list_prefix = os.path.commonprefix(names)
        else:
            list_prefix = ""
        listed = self.list(list_prefix)
        state = ServiceState()
        for name, entry in listed.items():
            if name in names or (prefix is not None and name.startswith(prefix)):
                state.values[name] = entry
        absent = sorted(set(name for name in names if name not in listed))
        if not absent:
            return state
        # The service leaves out of a listing what it will not show this
        # user; the names it does not know at all are told apart by a get.
        try:
            out = self._run(["--json", "get", "--"] + absent)
        except KelvanectlError as error:
            if error.reason == "unknown_parameter":
                # kelvanectl says 3 only when every failure was that one.
                state.missing.update(absent)
                state.missing_messages.append(error.message)
            elif error.reason in ("access_denied", "service_unavailable") and len(absent) > 1:
                self._get_each(absent, state)
            elif error.reason == "access_denied":
                state.hidden.update(absent)
            else:
                raise
            return state
        for name, value in json.loads(out).items():
            state.values[name] = (value, None)
        return state

    def set(self, name, value):
        # An empty standard input would not be given to kelvanectl at all,
        # and an empty value shows nothing in the argument list.
        if value == "":
            self._run(["set", "--", name, ""], writing=True)
        else:
            self._run(["set", "--", name, "-"], data=value, writing=True)

    def reset(self, names):
        self._run(["unset", "--"] + sorted(names), writing=True)

    def load(self, values, prefix=None):
        """Applies @values as one change; with @prefix, every stored value
        under it that @values does not name is reset in the same change."""
        arguments = ["load", "-"]
        if prefix is not None:
            arguments.append("--replace")
        self._run(arguments, data=store_file(values, prefix), writing=True)


def fail(module, error, **extra):
    """Ends the module with @error's message and reason."""
    result = dict(extra, msg=error.message, reason=error.reason)
    if error.rc is not None:
        result["rc"] = error.rc
        result["stderr"] = error.stderr
    module.fail_json(**result)
