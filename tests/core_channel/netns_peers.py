"""A second network namespace for end-to-end tests that need root: the test
process runs in a fresh namespace of its own (the client side), and the
peer namespace is joined to it by a veth pair. Web servers and dnsmasq run
inside the peer namespace."""

import os
import subprocess
import sys


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw)


class PeerNamespace:
    """The namespace `name` behind the veth pair `client_if` ~ `peer_if`,
    with `client_ip` and `peer_ip` in `prefix`."""

    def __init__(self, name, client_if, peer_if, client_ip, peer_ip, prefix=30):
        self.name, self.client_if, self.peer_if = name, client_if, peer_if
        self.client_ip, self.peer_ip, self.prefix = client_ip, peer_ip, prefix
        self.procs = []

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.name] + list(args)

    def up(self):
        run("ip", "link", "set", "lo", "up")
        run("ip", "netns", "add", self.name)
        run("ip", "link", "add", self.client_if, "type", "veth", "peer", "name", self.peer_if)
        run("ip", "link", "set", self.peer_if, "netns", self.name)
        run("ip", "addr", "add", "%s/%d" % (self.client_ip, self.prefix), "dev", self.client_if)
        run("ip", "link", "set", self.client_if, "up")
        run(*self.cmd("ip", "link", "set", "lo", "up"))
        run(*self.cmd("ip", "addr", "add", "%s/%d" % (self.peer_ip, self.prefix), "dev", self.peer_if))
        run(*self.cmd("ip", "link", "set", self.peer_if, "up"))

    def serve_web(self, folder, address, port):
        """Python's web server on `address`:`port` serving `folder`."""
        self.procs.append(subprocess.Popen(self.cmd("python3", "-m", "http.server", "--bind", address, "--directory",
                                                    folder, str(port)),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def serve_dns(self, address, names):
        """dnsmasq on `address`:53 answering each name of `names` with its
        address and nothing else."""
        args = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--listen-address=" + address,
                "--bind-interfaces", "--port=53", "--pid-file="]
        args += ["--address=/%s/%s" % (n, a) for n, a in names.items()]
        self.procs.append(subprocess.Popen(self.cmd(*args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def down(self):
        for p in self.procs:
            p.terminate()
            p.wait(10)
        self.procs = []
        subprocess.run(["ip", "link", "del", self.client_if], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def in_fresh_namespace(flag, script, binary):
    """Runs `script` again inside a fresh network namespace unless this
    process already is that run (the environment variable `flag` says so):
    the exit code of that run, or None in it."""
    if os.environ.get(flag) == "1":
        return None
    env = dict(os.environ, **{flag: "1"})
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(script), binary] + sys.argv[1:],
                          env=env).returncode
