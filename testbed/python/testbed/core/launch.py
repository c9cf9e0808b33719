"""Starts a program in its filesystem view: run as
`python3 -m testbed.core.launch PLAN.json` inside the network namespace (so that
/sys shows the namespace's interfaces); builds the bubblewrap arguments from
the view's overlay and replaces itself with bubblewrap."""
import json
import os
import sys


def _entries(path):
    try:
        return sorted(os.listdir(path))
    except OSError:
        return []


# The machine's network namespace handles: mount points that other tests add
# and remove at any moment. bubblewrap binds a directory with every mount
# below it and fails when one of them goes meanwhile, and no program needs
# them, so the view shows an empty directory there.
HIDDEN = ("/run/netns",)


def bwrap_args(root, opaque, binds=None):
    """Arguments that build the view: overlay `root` over the host's tree,
    plus host directories bound at given view paths (`binds`)."""
    args = []
    binds = binds or {}
    needs = set()  # directories on the way to a bind: rebuilt, not bound
    for b in list(binds) + list(HIDDEN):
        d = os.path.dirname(b)
        while d != "/":
            needs.add(d)
            d = os.path.dirname(d)

    def overlay(p):
        return os.path.join(root, p.lstrip("/"))

    def rebuild(vpath, real, moved):
        # vpath: directory in the view being rebuilt; real: the host directory
        # whose entries show through; moved: reached through a symlink, so
        # relative links must be made absolute.
        ov = overlay(vpath)
        ov_names = set(_entries(ov)) if os.path.isdir(ov) and not os.path.islink(ov) else set()
        bound = {os.path.basename(b) for b in list(binds) + list(needs) if os.path.dirname(b) == vpath}
        for name in sorted(set(_entries(real)) | ov_names | bound):
            p = os.path.join(vpath, name)
            hp = os.path.join(real, name)
            if p in binds:
                args.extend(["--bind", binds[p], p])
                emitted.add(p)
                continue
            if p in HIDDEN:
                args.extend(["--dir", p])
                continue
            if p in needs and name not in ov_names:
                args.extend(["--dir", p])
                rebuild(p, os.path.realpath(hp), moved or os.path.islink(hp))
                continue
            if name in ov_names:
                o = os.path.join(ov, name)
                if os.path.islink(o):
                    args.extend(["--symlink", os.readlink(o), p])
                elif os.path.isdir(o) and p not in opaque and os.path.isdir(hp):
                    args.extend(["--dir", p])
                    rebuild(p, os.path.realpath(hp), moved or os.path.islink(hp))
                else:
                    args.extend(["--bind", o, p])
                continue
            if vpath == "/" and name == "dev":
                args.extend(["--dev-bind", "/dev", "/dev"])
            elif vpath == "/" and name == "proc":
                args.extend(["--proc", "/proc"])
            elif os.path.islink(hp):
                link = os.readlink(hp)
                if moved and not link.startswith("/"):
                    link = os.path.realpath(hp)
                args.extend(["--symlink", link, p])
            elif vpath == "/dev" or vpath.startswith("/dev/"):
                args.extend(["--dev-bind", hp, p])  # device nodes must stay usable
            else:
                args.extend(["--ro-bind", hp, p])

    emitted = set()
    rebuild("/", "/", False)
    # Binds below a directory that is provided whole (such as the private
    # /tmp) are mounted on top of it, deepest last.
    for b in sorted(set(binds) - emitted, key=len):
        args.extend(["--bind", binds[b], b])
    return args


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    args = ["bwrap", "--die-with-parent"]
    if plan.get("info_fd") is not None:
        args += ["--info-fd", str(plan["info_fd"])]
    args += bwrap_args(plan["view"]["root"], set(plan["view"]["opaque"]),
                       plan["view"].get("binds"))
    for k, v in plan.get("env", {}).items():
        args += ["--setenv", k, v]
    args += ["--chdir", plan.get("chdir", "/"), "--"] + plan["argv"]
    os.execvp("bwrap", args)


if __name__ == "__main__":
    main()
