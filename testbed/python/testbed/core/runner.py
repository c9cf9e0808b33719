"""Runs a real program inside a namespace and a filesystem view, under the
preload library, with its output captured to files."""
import json
import os
import signal
import subprocess

from . import paths
from .waits import wait_until

SIM_DIR_IN_VIEW = "/run/testbed"


class Program:
    """One program under test.

    argv[0] is a path on the host (e.g. paths.build_path("vorlind", "vorlind")).
    `pid` is the program's own process id (not bubblewrap's); stop() signals it.
    `pass_fds`: descriptors of the test the program inherits beyond 0-2, open
    and without close-on-exec in it, as a library's careless socket would be.
    """

    def __init__(self, argv, workdir, view, sim=None, netns=None, env=None, name=None,
                 preload=True, pass_fds=()):
        self.argv = [str(a) for a in argv]
        self.name = name or os.path.basename(self.argv[0])
        self.view = view
        self.sim = sim
        self.netns = netns
        self.dir = os.path.join(str(workdir), "run-%s-%d" % (self.name, id(self) % 100000))
        os.makedirs(self.dir, exist_ok=True)
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        self.env = dict(env or {})
        self.preload = preload
        self.pass_fds = tuple(pass_fds)
        self.proc = None
        self.pid = None
        self.returncode = None

    def _plan(self, info_fd):
        env = {}
        if self.sim is not None:
            self.view.bind(self.sim.dir, SIM_DIR_IN_VIEW)
            env["TB_SIM_SOCKET"] = SIM_DIR_IN_VIEW + "/" + os.path.basename(self.sim.path)
        if self.preload:
            env["LD_PRELOAD"] = paths.preload_path()
        if paths.SANITIZE:
            # The preload library comes ahead of the sanitizer runtime.
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0:abort_on_error=0"
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        env.update(self.env)
        return {"view": self.view.plan(), "env": env, "argv": self.argv, "info_fd": info_fd}

    def start(self, wait_pid=5.0):
        r, w = os.pipe()
        plan_path = os.path.join(self.dir, "plan.json")
        with open(plan_path, "w") as f:
            json.dump(self._plan(w), f, indent=1)
        cmd = [paths.PYTHON, "-m", "testbed.core.launch", plan_path]
        if self.netns is not None:
            cmd = self.netns.exec_prefix() + cmd
        penv = dict(os.environ)
        penv["PYTHONPATH"] = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
        penv.pop("LD_PRELOAD", None)
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        # A session of its own: tests stop programs (SIGSTOP) now and then, and
        # a stopped member of the test runner's process group gets SIGHUP when
        # that group loses its last parent in the session (the shell that
        # started the run ending), which ends vorlind and pellwick.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._err, pass_fds=(w,) + self.pass_fds, env=penv,
                                     start_new_session=True)
        os.close(w)
        info = bytearray()

        def info_complete():
            try:
                chunk = os.read(r, 4096)
            except BlockingIOError:
                return False
            info.extend(chunk)
            return not chunk or b"}" in info

        os.set_blocking(r, False)
        try:
            wait_until(info_complete, timeout=wait_pid, what="bubblewrap's child pid", interval=0.005)
        except AssertionError:
            pass  # no pid: reported below with the program's output
        os.close(r)
        try:
            self.pid = json.loads(info.decode()).get("child-pid")
        except ValueError:
            self.pid = None
        if self.pid is None:
            self.wait(5)
            raise RuntimeError("%s did not start:\n%s" % (self.name, self.report()))
        # bubblewrap reports the pid before the program is exec'd in it.
        wait_until(self._exec_done, timeout=wait_pid, interval=0.002,
                   what=lambda: "%s to be exec'd in bubblewrap:\n%s" % (self.name, self.report()))
        return self

    def _exec_done(self):
        try:
            return not os.readlink("/proc/%d/exe" % self.pid).endswith("/bwrap")
        except OSError:
            return True  # gone already: wait() reports how it ended

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=10.0):
        """Waits for the end; returns the exit status (128 + N after signal N)."""
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s still running after %.1fs:\n%s" % (self.name, timeout, self.report()))
        self._out.close()
        self._err.close()
        return self.returncode

    def send_signal(self, sig):
        if self.pid and self.running():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """Signals the program itself and waits; SIGKILL after `timeout`."""
        if self.proc is None:
            return None
        if self.running():
            self.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.send_signal(signal.SIGKILL)
                self.proc.kill()
        return self.wait(timeout)

    def run(self, timeout=10.0):
        """Starts, waits for the end and returns the exit status."""
        self.start()
        return self.wait(timeout)

    @property
    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    @property
    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_output(self, text, timeout=5.0, stream="stdout"):
        """Waits until `text` appears in the program's stdout (or stderr) and
        returns that stream; AssertionError at the timeout or once the program
        has ended without it."""
        def missing():
            return "%r in %s of %s:\n%s" % (text, stream, self.name, self.report())

        def seen():
            alive = self.running()  # before the read, so an exit after the text is no miss
            out = self.stdout if stream == "stdout" else self.stderr
            if text in out:
                return [out]
            if not alive:
                raise AssertionError("%r not in %s of %s, which ended:\n%s"
                                     % (text, stream, self.name, self.report()))
            return None

        return wait_until(seen, timeout=timeout, what=missing)[0]

    def report(self):
        return "== %s %s (pid %s, status %s)\n-- stdout:\n%s\n-- stderr:\n%s" % (
            self.name, " ".join(a if len(a) < 80 else a[:77] + "..." for a in self.argv[1:]), self.pid, self.returncode, self.stdout, self.stderr)
