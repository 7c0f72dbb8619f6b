#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2025 Seed ef278107 maintainers
# GNU Lesser General Public License v2.1 or later (see COPYING.LESSER or
# https://www.gnu.org/licenses/old-licenses/lgpl-2.1.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: parameters
short_description: Set many parameters of kelvaned in one atomic change
version_added: 1.0.0
description:
  - Sets the given parameters in one atomic change (kelvaned's C(Store1.Apply), through
    C(kelvanectl load)), either every one of them or, on any refusal, none of them.
  - With I(exclusive=true), the same change also resets every stored value under I(prefix) that
    I(values) does not name, so that the prefix holds exactly those names (and the defaults of the others).
  - Reports a change only when an effective value changes or a stored value is reset; nothing is
    written when nothing would change.
options:
  values:
    description:
      - The parameters to set, name to value. Numbers and booleans are turned into their text; quote
        them in YAML to keep them as written.
    type: dict
    default: {}
  prefix:
    description:
      - Every name in I(values) must begin with it. Required with I(exclusive=true), and then not empty.
    type: str
  exclusive:
    description:
      - Reset every stored value under I(prefix) that I(values) does not name, in the same change.
      - Values the service does not show this user are not listed to it, and so never reset.
    type: bool
    default: false
  secret_names:
    description:
      - Names whose values, old and new, are never shown in the result, the diff or the log.
      - Values that the service does not show this user are never shown either.
    type: list
    elements: str
    default: []
extends_documentation_fragment:
  - kelvane.parameters.service
author:
  - Seed ef278107 maintainers
"""

EXAMPLES = r"""
- name: The network settings of this host, and no others under net.
  kelvane.parameters.parameters:
    prefix: net.
    exclusive: true
    values: "{{ kelvane_net }}"

- name: Two parameters together, or neither
  kelvane.parameters.parameters:
    values:
      display.brightness: "80"
      display.contrast: "60"
"""

RETURN = r"""
set:
  description: The names whose values were set (would be, in check mode).
  returned: always
  type: list
  elements: str
  sample: [net.dns]
reset:
  description: The names whose stored values were reset (would be, in check mode).
  returned: always
  type: list
  elements: str
  sample: [net.proxy]
hidden:
  description: Names of I(values) that the service does not show this user; they are written all the same.
  returned: always
  type: list
  elements: str
  sample: []
"""

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.six import string_types
from ansible_collections.kelvane.parameters.plugins.module_utils.kelvanectl import (
    STORED,
    Kelvanectl,
    KelvanectlError,
    check_name,
    diff_lines,
    fail,
    service_argument_spec,
)


def text_values(module, values):
    """@values with every value as text; a value that has none fails."""
    texts = {}
    for name, value in values.items():
        if isinstance(value, string_types):
            texts[name] = value
        elif isinstance(value, (bool, int, float)):
            texts[name] = str(value)
            # Not the text itself: the value may be a secret.
            module.warn("The value of %s, a %s, was turned into text; quote it in YAML to keep it as written"
                        % (name, type(value).__name__))
        else:
            module.fail_json(
                msg="The value of %s is a %s, not text; give a string" % (name, type(value).__name__), reason="invalid"
            )
    return texts


def main():
    argument_spec = dict(
        values=dict(type="dict", default={}),
        prefix=dict(type="str"),
        exclusive=dict(type="bool", default=False),
        secret_names=dict(type="list", elements="str", default=[], no_log=False),
    )
    argument_spec.update(service_argument_spec())
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    prefix = module.params["prefix"]
    exclusive = module.params["exclusive"]
    secrets = set(module.params["secret_names"])
    values = text_values(module, module.params["values"])
    for name in secrets:
        if values.get(name):
            module.no_log_values.add(values[name])

    result = dict(changed=False, set=[], reset=[], hidden=[])
    try:
        if exclusive and not prefix:
            # An empty prefix would make every stored parameter on the
            # machine that the task does not name go back to its default.
            raise KelvanectlError("exclusive needs a prefix that is not empty", "invalid")
        if prefix is not None:
            check_name(prefix, "prefix")
        for name in values:
            check_name(name)
            if prefix is not None and not name.startswith(prefix):
                raise KelvanectlError("%s does not begin with the prefix %s" % (name, prefix), "invalid")
        client = Kelvanectl(module)
        before = client.read(names=sorted(values), prefix=prefix)

        to_set = {}
        for name, value in values.items():
            current = before.values.get(name)
            if name in before.hidden or current is None or current[0] != value:
                to_set[name] = value
        to_reset = []
        if exclusive:
            to_reset = sorted(
                name for name, (_, origin) in before.values.items() if name not in values and origin == STORED
            )
        hidden = sorted(before.hidden)
        # Values the service will not show stay out of every output, a
        # failure's included.
        for name in hidden:
            if values.get(name):
                module.no_log_values.add(values[name])
        if hidden:
            module.warn(
                "The service does not show %s to this user, so the task cannot tell whether they change"
                % ", ".join(hidden)
            )
        changed = bool(to_set or to_reset)

        after = managed(before, values, prefix, exclusive)
        if changed and not module.check_mode:
            # The change as one file: the new values, and, for
            # load --replace, the stored ones it keeps; every other stored
            # value under the prefix that the file leaves out is reset.
            contents = dict(to_set)
            if exclusive:
                for name, (value, origin) in before.values.items():
                    if name in values and origin == STORED:
                        contents.setdefault(name, value)
            client.load(contents, prefix if exclusive else None)
            state = client.read(names=sorted(values), prefix=prefix)
            after = managed(state, values, prefix, exclusive)
            hidden = sorted(set(hidden) | state.hidden)
        elif changed:
            after.update(to_set)
            for name in to_reset:
                after.pop(name, None)
    except KelvanectlError as error:
        fail(module, error)

    not_shown = secrets | set(hidden)
    before_text = dict((name, None if name in not_shown else value)
                       for name, value in managed(before, values, prefix, exclusive).items())
    for name in before.hidden:
        before_text[name] = None
    after_text = dict((name, None if name in not_shown else value) for name, value in after.items())
    for name in hidden:
        if name in values:
            after_text[name] = None
    notes = ""
    if module.check_mode:
        notes = "".join("# %s: stored value removed, its default (if any) shows\n" % name for name in to_reset)
    result.update(
        changed=changed,
        set=sorted(to_set),
        reset=to_reset,
        hidden=hidden,
        diff=dict(
            before=diff_lines(before_text),
            after=diff_lines(after_text) + notes,
            before_header="kelvane parameters%s (before)" % (" under " + prefix if prefix else ""),
            after_header="kelvane parameters%s (after)" % (" under " + prefix if prefix else ""),
        ),
    )
    module.exit_json(**result)


def managed(state, values, prefix, exclusive):
    """Name to value of what @state shows of the names the task manages:
    those of @values and, with @exclusive, every one under @prefix."""
    return dict((name, entry[0]) for name, entry in state.values.items()
                if name in values or (exclusive and name.startswith(prefix)))


if __name__ == "__main__":
    main()
