"""A private Open vSwitch database: a real ovsdb-server on its own database
and socket in a folder of the test's, for the real ovs-vsctl.

``OvsDb(folder)`` creates the database, starts the server and initialises
it; ``sock`` is its socket, ``vsctl(*args)`` runs ovs-vsctl against it,
``pause()`` / ``resume()`` stop and continue the server (a database that
hangs), ``close()`` ends it. Programs reach it through their filesystem
view: bind ``dir`` at /run/openvswitch (the tool's default place) or at a
folder named by OVS_RUNDIR.
"""
import os
import signal
import subprocess

from ..core.waits import wait_until

SERVER = "/usr/sbin/ovsdb-server"
SCHEMA = "/usr/share/openvswitch/vswitch.ovsschema"


class OvsDb:
    def __init__(self, folder):
        self.dir = str(folder)
        os.makedirs(self.dir, exist_ok=True)
        self.sock = os.path.join(self.dir, "db.sock")
        db = os.path.join(self.dir, "conf.db")
        subprocess.run(["ovsdb-tool", "create", db, SCHEMA], check=True)
        self.proc = subprocess.Popen(
            [SERVER, db, "--remote=punix:" + self.sock, "--unixctl=" + os.path.join(self.dir, "ctl"),
             "--no-chdir", "--log-file=" + os.path.join(self.dir, "ovsdb.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # pause() stops the server; a stopped process gets SIGHUP (and
            # SIGCONT) when its process group loses its last parent in the
            # session, e.g. when the shell that started the test run ends,
            # and the server dies of it. In a session of its own it is in no
            # group but its own.
            start_new_session=True)
        try:
            wait_until(lambda: os.path.exists(self.sock) or self.proc.poll() is not None, 10,
                       "ovsdb-server's socket")
            if self.proc.poll() is not None:
                raise RuntimeError("ovsdb-server ended at start with status %d" % self.proc.returncode)
            self.vsctl("init")
        except BaseException:
            self.close()
            raise

    def vsctl(self, *args):
        """Runs ovs-vsctl against this database; the finished process (text)."""
        return subprocess.run(["ovs-vsctl", "--db=unix:" + self.sock, "--no-wait"] + list(args),
                              check=True, capture_output=True, text=True, timeout=10)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        if self.proc.poll() is None:
            self.resume()
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
