# The roll-out tests' connection: the nsenter connection, with a module
# sent on standard input instead of copied into a remote folder first. That
# is one process per task instead of five; the connection already passes
# the input through, it only never says it can.
from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = '''
name: nsenter_pipelined
short_description: run tasks inside the namespaces of a process, pipelined
description:
    - Runs every task through nsenter in the namespaces of nsenter_pid, as root.
options:
    nsenter_pid:
        description: the process whose namespaces the tasks run in
        type: int
        default: 1
        vars:
            - name: ansible_nsenter_pid
'''

from ansible_collections.community.docker.plugins.connection.nsenter import Connection as NsenterConnection


class Connection(NsenterConnection):
    transport = 'nsenter_pipelined'
    has_pipelining = True
