#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2025 Seed ef278107 maintainers
# GNU Lesser General Public License v2.1 or later (see COPYING.LESSER or
# https://www.gnu.org/licenses/old-licenses/lgpl-2.1.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: parameter
short_description: Set one parameter of kelvaned, or reset it to its default
version_added: 1.0.0
description:
  - Sets a named parameter that kelvaned holds on the managed machine, or removes its stored value so
    that its default (if it has one) shows again.
  - Reports a change only when the parameter's effective value changes, or, with I(state=absent), when
    the store held a value for it.
options:
  name:
    description:
      - The parameter's name.
    type: str
    required: true
  value:
    description:
      - The value to set, any UTF-8 text. Quote it in YAML, so that C(08) or C(yes) stays as written.
      - Required with I(state=present).
    type: str
  state:
    description:
      - C(present) sets I(value); a value equal to the effective one (a default included) writes nothing.
      - C(absent) removes the stored value; the default, if any, shows again.
    type: str
    choices: [present, absent]
    default: present
  secret:
    description:
      - Never show the value, old or new, in the result, the diff or the log.
      - Values that the service does not show this user are never shown either.
    type: bool
    default: false
extends_documentation_fragment:
  - kelvane.parameters.service
author:
  - Seed ef278107 maintainers
"""

EXAMPLES = r"""
- name: Set the brightness
  kelvane.parameters.parameter:
    name: display.brightness
    value: "80"

- name: Give back the default host name
  kelvane.parameters.parameter:
    name: network.hostname
    state: absent

- name: A token that no log shows
  kelvane.parameters.parameter:
    name: sync.token
    value: "{{ vault_sync_token }}"
    secret: true
"""

RETURN = r"""
name:
  description: The parameter's name.
  returned: always
  type: str
  sample: display.brightness
value:
  description: Its effective value after the task (what it would be, in check mode).
  returned: when the parameter exists afterwards and is neither secret nor hidden
  type: str
  sample: "80"
origin:
  description: C(stored) for a value in the store, C(default) for a default that shows through.
  returned: when the parameter exists afterwards and its origin is known
  type: str
  sample: stored
hidden:
  description: Whether the service refused to show this user the value.
  returned: always
  type: bool
  sample: false
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelvane.parameters.plugins.module_utils.kelvanectl import (
    STORED,
    Kelvanectl,
    KelvanectlError,
    diff_lines,
    fail,
    service_argument_spec,
)


def main():
    argument_spec = dict(
        name=dict(type="str", required=True),
        value=dict(type="str"),
        state=dict(type="str", choices=["present", "absent"], default="present"),
        secret=dict(type="bool", default=False),
    )
    argument_spec.update(service_argument_spec())
    module = AnsibleModule(
        argument_spec=argument_spec,
        required_if=[("state", "present", ("value",))],
        supports_check_mode=True,
    )
    name = module.params["name"]
    value = module.params["value"]
    present = module.params["state"] == "present"
    if module.params["secret"] and value:
        module.no_log_values.add(value)
    result = dict(changed=False, name=name, hidden=False)

    try:
        client = Kelvanectl(module)
        before = client.read(names=[name])
        hidden = name in before.hidden
        result["hidden"] = hidden
        shown = not hidden and not module.params["secret"]
        if not shown and value:
            # A value the service will not show stays out of every output,
            # a failure's included.
            module.no_log_values.add(value)
        current = before.values.get(name)
        if hidden:
            # Whether it changes cannot be known; it is written all the same.
            module.warn("The service does not show %s to this user, so the task cannot tell whether it changes"
                        % name)
            changed = True
        elif present:
            changed = current is None or current[0] != value
        else:
            changed = current is not None and current[1] == STORED

        after = dict(value=value, origin=STORED) if present and changed else None
        if changed and not module.check_mode:
            if present:
                client.set(name, value)
            else:
                client.reset([name])
        if not present and changed:
            if module.check_mode:
                after = None
            else:
                state = client.read(names=[name])
                entry = state.values.get(name)
                after = dict(value=entry[0], origin=entry[1]) if entry else None
        elif not changed and current is not None:
            after = dict(value=current[0], origin=current[1])
    except KelvanectlError as error:
        fail(module, error, name=name)

    if after is not None and shown:
        result["value"] = after["value"]
    if after is not None and after["origin"] is not None:
        result["origin"] = after["origin"]
    result["changed"] = changed

    def side(entry, exists):
        if not exists:
            return {}
        return {name: entry if shown else None}

    old_text = side(current[0] if current else None, current is not None or hidden)
    if not present and changed and module.check_mode:
        new_text = diff_lines({}) + "# %s: stored value removed, its default (if any) shows\n" % name
    else:
        new_entry = after["value"] if after else None
        new_text = diff_lines(side(new_entry, after is not None or (hidden and present)))
        if hidden and changed:
            new_text += "# %s: written\n" % name
    result["diff"] = dict(
        before=diff_lines(old_text),
        after=new_text,
        before_header="%s (before)" % name,
        after_header="%s (after)" % name,
    )
    module.exit_json(**result)


if __name__ == "__main__":
    main()
