"""The network the asset tests start quilo in: a server and a client namespace joined by a veth
pair, so the DHCP service their settings turn on has a link of its own and never reaches the
host's."""
import contextlib

from quilo_harness import NetNS, veth_pair

SERVER = "10.97.0.1"
CLIENT = "10.97.0.2"


class NamespacePair:
    """Enter to make both namespaces and the link (on a failure half-way, what was made is
    removed); exit removes both."""

    def __init__(self, server_prefix, client_prefix, server_addr=SERVER + "/24", client_addr=CLIENT + "/32"):
        self._prefixes = (server_prefix, client_prefix)
        self._addrs = (server_addr, client_addr)
        self._stack = None
        self.server = self.client = None
        self.server_if = self.client_if = None

    def __enter__(self):
        with contextlib.ExitStack() as stack:
            self.server = stack.enter_context(NetNS(self._prefixes[0]))
            self.client = stack.enter_context(NetNS(self._prefixes[1]))
            self.server_if, self.client_if = veth_pair(self.server, self.client, *self._addrs)
            self._stack = stack.pop_all()
        return self

    def __exit__(self, *exc):
        stack, self._stack = self._stack, None
        return stack.__exit__(*exc) if stack else False
