"""Private filesystem view of a program under test (bubblewrap).

The view starts as the host's tree, read-only, with its own /tmp and its own
/proc. Files and directories a test provides live in an overlay directory on
the host (`view.root`): a provided path replaces the host's entry at that path,
a directory the host lacks appears whole (writable), and a directory the host
has is rebuilt from the host's entries plus the provided ones. So fixed paths
such as "/etc/pellwick.conf", "/data/vendor/wifi" or
"/sys/class/net/<if>/parent" come from the test, while everything else,
including the real sysfs entries of the namespace's interfaces
(/sys/class/net/<bridge>/bridge), stays real. Nothing is ever written to the
host's own /etc, /data or /sys: what a program writes into a provided
directory lands in the overlay, where the test reads it (`host_path`).
"""
import os


class FsView:
    def __init__(self, root):
        self.root = os.path.join(str(root), "view")
        self.opaque = set()
        self.binds = {}
        os.makedirs(self.root, exist_ok=True)
        self.dir("/tmp", opaque=True)
        # Other tests' namespaces come and go under /run/netns while a view is
        # being mounted; a vanishing mount there makes bubblewrap fail, and no
        # program needs them.
        self.dir("/run/netns", opaque=True)
        # A checkout (and its build tree) may itself live under /tmp; the
        # private /tmp must not hide the programs and files under test.
        from . import paths
        for tree in (paths.BUILD_DIR, paths.SOURCE_DIR):
            real = os.path.realpath(tree)
            if real == "/tmp" or real.startswith("/tmp/"):
                self.binds[real] = real

    def host_path(self, path):
        """Where the view's `path` lives on the host (provided paths only)."""
        return os.path.join(self.root, path.lstrip("/"))

    def file(self, path, content=b"", mode=0o644):
        """Provides a file at a fixed path; content is str or bytes."""
        hp = self.host_path(path)
        os.makedirs(os.path.dirname(hp), exist_ok=True)
        with open(hp, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(hp, mode)
        return hp

    def dir(self, path, opaque=False):
        """Provides a directory. An opaque one hides the host's entries there;
        otherwise the host's entries show through next to the provided ones."""
        hp = self.host_path(path)
        os.makedirs(hp, exist_ok=True)
        if opaque:
            self.opaque.add("/" + path.strip("/"))
        return hp

    def symlink(self, path, target):
        hp = self.host_path(path)
        os.makedirs(os.path.dirname(hp), exist_ok=True)
        if os.path.lexists(hp):
            os.unlink(hp)
        os.symlink(target, hp)
        return hp

    def bind(self, host_dir, path):
        """Shows a host directory (writable) at `path` in the view."""
        self.binds["/" + path.strip("/")] = str(host_dir)

    def read(self, path, mode="rb"):
        with open(self.host_path(path), mode) as f:
            return f.read()

    def wlan(self, ifname, phy=None, parent=None):
        """Sysfs entries of a simulated WLAN interface: with `phy` (e.g.
        "phy0") a /sys/class/net/<if>/phy80211 link to the radio's directory
        /sys/class/ieee80211/<phy>; with `parent` (a radio name) the
        /sys/class/net/<if>/parent file. A real interface of that name keeps
        its real entries next to these."""
        base = "/sys/class/net/%s" % ifname
        self.dir(base)
        if phy is not None:
            self.file("/sys/class/ieee80211/%s/name" % phy, phy + "\n")
            self.symlink(base + "/phy80211", "/sys/class/ieee80211/%s" % phy)
        if parent is not None:
            self.file(base + "/parent", parent + "\n")
        return self.host_path(base)

    def plan(self):
        return {"root": self.root, "opaque": sorted(self.opaque), "binds": dict(self.binds)}
