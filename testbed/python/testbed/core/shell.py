"""Client of a program's TCP command shell inside a namespace."""
import socket
import time


class Shell:
    """Connects to 127.0.0.1:port inside `netns` (retrying while the program
    starts). cmd() sends one line and returns what the program answered."""

    def __init__(self, netns, port=10000, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            s = netns.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", port))
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock = s
        self.banner = self.read(idle=0.2, timeout=1.0)

    def read(self, idle=0.2, timeout=5.0, until=None):
        """Reads until `until` appears, or `idle` seconds pass without data
        once something came, or `timeout`."""
        buf = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if until is not None and until.encode() in buf:
                break
            wait = idle if buf or until is None else min(0.1, deadline - time.monotonic())
            self.sock.settimeout(max(0.01, min(wait, deadline - time.monotonic())))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                if buf and until is None:
                    break
                continue
            if not chunk:
                break
            buf += chunk
        return buf.decode(errors="replace")

    def cmd(self, line, idle=0.2, timeout=5.0, until=None):
        self.sock.sendall(line.encode() + b"\n")
        return self.read(idle=idle, timeout=timeout, until=until)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
