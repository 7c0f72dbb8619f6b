# -*- coding: utf-8 -*-
# Copyright: 2025 Seed ef278107 maintainers
# GNU Lesser General Public License v2.1 or later (see COPYING.LESSER or
# https://www.gnu.org/licenses/old-licenses/lgpl-2.1.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  address:
    description:
      - The D-Bus address of the bus that kelvaned serves on, passed to C(kelvanectl --address).
      - Without it, the system bus.
    type: str
  timeout:
    description:
      - Seconds that each kelvanectl command may take, connecting and authenticating included
        (C(kelvanectl --timeout)); kelvanectl's own default is 25.
    type: float
  executable:
    description:
      - The kelvanectl program on the managed machine; without it, C(kelvanectl) on the search path.
    type: path
requirements:
  - kelvanectl (the Debian package C(kelvanectl)) on the managed machine, and kelvaned on its bus.
notes:
  - The modules run C(kelvanectl --json) with an argument vector, never through a shell, and hand
    values over on its standard input, so that no value is quoted, expanded or seen in the process list.
  - kelvanectl never asks for a password (C(--no-ask-password)); a change that polkit would let through
    only after a password is refused with reason C(access_denied).
  - "A failure carries the service's own message in C(msg), kelvanectl's exit status in C(rc) and one of
    these in C(reason): C(unknown_parameter), C(access_denied) (the message names the rule, the writers
    or the polkit action that refused), C(invalid) (the service refused a name or value, or a limit was
    reached), C(service_unavailable) (no service or no bus), C(not_installed) (no kelvanectl)."
"""
