#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2025 Seed ef278107 maintainers
# GNU Lesser General Public License v2.1 or later (see COPYING.LESSER or
# https://www.gnu.org/licenses/old-licenses/lgpl-2.1.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: parameter_info
short_description: Read parameters of kelvaned, with their origins, into facts
version_added: 1.0.0
description:
  - Reads the named parameters, and those under a prefix, with the origin of each value
    (C(stored) or C(default)), into the result and into the fact C(kelvane_parameters).
  - With neither I(names) nor I(prefix), reads every parameter.
  - Changes nothing.
options:
  names:
    description:
      - Parameters to read. A name that does not exist fails the task with reason
        C(unknown_parameter), unless I(allow_missing=true).
    type: list
    elements: str
    default: []
  prefix:
    description:
      - Read every parameter whose name begins with it.
    type: str
  allow_missing:
    description:
      - Leave names that do not exist out (listed in C(missing)) instead of failing.
    type: bool
    default: false
extends_documentation_fragment:
  - kelvane.parameters.service
author:
  - Seed ef278107 maintainers
"""

EXAMPLES = r"""
- name: What the network settings are now
  kelvane.parameters.parameter_info:
    prefix: net.

- name: Act on one of them
  ansible.builtin.debug:
    msg: "DNS comes from the {{ kelvane_parameters['net.dns'].origin }} value {{ kelvane_parameters['net.dns'].value }}"
  when: "'net.dns' in kelvane_parameters"
"""

RETURN = r"""
parameters:
  description: Name to value and origin, for every parameter read that the service shows this user.
  returned: always
  type: dict
  sample: {"net.dns": {"value": "9.9.9.9", "origin": "default"}}
values:
  description: Name to value, the same parameters.
  returned: always
  type: dict
  sample: {"net.dns": "9.9.9.9"}
hidden:
  description: Names asked for that exist but whose values the service does not show this user.
  returned: always
  type: list
  elements: str
  sample: []
missing:
  description: Names asked for that do not exist (with I(allow_missing=true)).
  returned: always
  type: list
  elements: str
  sample: []
ansible_facts:
  description: The facts set.
  returned: always
  type: complex
  contains:
    kelvane_parameters:
      description: The same as C(parameters).
      returned: always
      type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelvane.parameters.plugins.module_utils.kelvanectl import (
    Kelvanectl,
    KelvanectlError,
    check_name,
    fail,
    service_argument_spec,
)


def main():
    argument_spec = dict(
        names=dict(type="list", elements="str", default=[]),
        prefix=dict(type="str"),
        allow_missing=dict(type="bool", default=False),
    )
    argument_spec.update(service_argument_spec())
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    names = sorted(set(module.params["names"]))
    prefix = module.params["prefix"]
    if prefix is None and not names:
        prefix = ""
    try:
        if prefix:
            check_name(prefix, "prefix")
        for name in names:
            check_name(name)
        state = Kelvanectl(module).read(names=names, prefix=prefix)
        if state.missing and not module.params["allow_missing"]:
            raise KelvanectlError("; ".join(state.missing_messages), "unknown_parameter", 3)
    except KelvanectlError as error:
        fail(module, error)

    parameters = dict((name, dict(value=value, origin=origin)) for name, (value, origin) in state.values.items())
    module.exit_json(
        changed=False,
        parameters=parameters,
        values=dict((name, entry["value"]) for name, entry in parameters.items()),
        hidden=sorted(state.hidden),
        missing=sorted(state.missing),
        ansible_facts=dict(kelvane_parameters=parameters),
    )


if __name__ == "__main__":
    main()
