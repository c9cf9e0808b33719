"""Client of a program's TCP command shell inside a namespace."""
import socket
import time

from .waits import wait_until

# A word that names no command: the shell answers it at once with this one
# line and does nothing else. Sent after each command, its answer marks where
# the command's answer ends, as lines are answered in order.
MARKER = "tb-answer-end"
MARKER_ANSWER = "Unknown command: %s\n" % MARKER


class Shell:
    """Connects to 127.0.0.1:port inside `netns` (retrying while the program
    starts). cmd() sends one line and returns what the program answered."""

    def __init__(self, netns, port=10000, timeout=5.0):
        refused = []

        def connect():
            s = netns.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", port))
                return s
            except OSError as e:
                s.close()
                refused[:] = [e]
                return None

        self.sock = wait_until(connect, timeout=timeout, interval=0.05,
                               what=lambda: "the shell on port %d (%s)" % (port, refused[-1] if refused else "-"))
        self._pending = b""
        # Whatever the program sends before its answer to the marker: nothing,
        # or a refusal such as "Too many sessions" followed by the close.
        self.banner = self._ask(b"", timeout)

    def read(self, until, timeout=5.0):
        """Reads until `until` has come or the program closes the session, and
        returns all of it; AssertionError with what came when `timeout`
        seconds pass first."""
        want = until.encode()
        buf, self._pending = self._pending, b""
        deadline = time.monotonic() + timeout
        while want not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r from the shell within %g s; it sent %r" % (until, timeout, buf))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
        end = buf.find(want)
        if end >= 0:
            buf, self._pending = buf[:end + len(want)], buf[end + len(want):]
        return buf.decode(errors="replace")

    def _ask(self, lines, timeout):
        try:
            self.sock.sendall(lines + MARKER.encode() + b"\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed by the program: read() returns what it sent before
        text = self.read(MARKER_ANSWER, timeout)
        return text[:-len(MARKER_ANSWER)] if text.endswith(MARKER_ANSWER) else text

    def cmd(self, line, timeout=5.0):
        """Sends `line` and returns the whole answer (without the marker's);
        what came before the end when the program closed the session."""
        return self._ask(line.encode() + b"\n", timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
