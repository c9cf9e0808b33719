"""The two commands a newcomer runs: what they install (and how), and that
run.sh answers --help before anything is installed or built. apt-get,
dpkg-query, sudo and the build tools are stand-ins that record their calls."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

SRC = pathlib.Path(os.environ["TB_SOURCE_DIR"])
RECORDING = '#!/bin/sh\necho "$(basename "$0") $*" >> "$CALLS"\n'
NEVER_IN_MAIN = ("qemu-user", "valgrind", "g++-arm-linux-gnueabihf", "clang", "libclang-rt-14-dev",
                 "python3-pytest", "shellcheck")


# An installation that enables a service, as Debian's server packages do, and
# notes whether a start would have been allowed while it ran.
APT_GET = RECORDING + """[ "$1" = install ] || exit 0
if [ -x /usr/sbin/policy-rc.d ]; then
  /usr/sbin/policy-rc.d freeradius start
  echo "policy-rc.d says $?" >> "$CALLS"
else
  echo "no policy-rc.d" >> "$CALLS"
fi
echo "freeradius.service enabled enabled" >> "$UNITS"
"""
SYSTEMCTL = RECORDING + '[ "$1" != list-unit-files ] || cat "$UNITS"\n'


@pytest.fixture
def bin_dir(tmp_path):
    """A PATH of its own: the tools the scripts may use, the package tools
    recording, nothing is installed yet and the caller is root."""
    d = tmp_path / "bin"
    d.mkdir()
    for tool in ("bash", "sh", "grep", "env", "cat", "dirname", "basename", "nproc", "install", "rm"):
        os.symlink(shutil.which(tool), d / tool)
    for tool in ("cmake",):
        (d / tool).write_text(RECORDING)
    (d / "apt-get").write_text(APT_GET)
    (d / "systemctl").write_text(SYSTEMCTL)
    (d / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (d / "id").write_text("#!/bin/sh\necho 0\n")
    (tmp_path / "units").write_text("ssh.service enabled enabled\n")
    for f in d.iterdir():
        if not f.is_symlink():
            f.chmod(0o755)
    return d


def run(bin_dir, *argv, cwd=SRC, policy=None):
    """Runs a script with bin_dir as PATH in a private /usr/sbin (where
    deps.sh puts its policy-rc.d), holding `policy` as policy-rc.d if given;
    returns the result and the calls recorded, and whether a policy-rc.d is
    left in /usr/sbin at the end."""
    calls = bin_dir.parent / "calls"
    calls.touch()
    env = {"PATH": str(bin_dir), "CALLS": str(calls), "HOME": str(bin_dir.parent),
           "UNITS": str(bin_dir.parent / "units")}
    script = '%s"$@"; s=$?; [ ! -e /usr/sbin/policy-rc.d ] || echo "policy-rc.d left" >> "$CALLS"; exit $s'
    setup = ""
    if policy is not None:
        setup = "printf '%%s' %s > /usr/sbin/policy-rc.d; /bin/chmod 755 /usr/sbin/policy-rc.d; " % shlex.quote(policy)
    # A private mount namespace with an empty /usr/sbin. unshare copies the
    # mount tree in one step in the kernel, so namespaces that other tests
    # add or remove under /run/netns meanwhile cannot make it fail, as a
    # recursive bind of / mount by mount can.
    mount = "/bin/mount -t tmpfs tmpfs /usr/sbin && "
    r = subprocess.run([shutil.which("unshare"), "--mount", "--propagation", "private", "--",
                        "/bin/bash", "-c", mount + script % setup, "bash", "bash"] + [str(a) for a in argv],
                       cwd=cwd, env=env, capture_output=True, text=True)
    return r, calls.read_text().splitlines()


def installed(calls):
    lines = [c for c in calls if " install " in c]
    assert len(lines) == 1, calls
    return [a for a in lines[0].split(" install ", 1)[1].split() if not a.startswith("-")]


def test_main_job_installs_only_what_the_simulated_access_point_needs(bin_dir):
    r, calls = run(bin_dir, SRC / "scripts/deps.sh", "main")
    assert r.returncode == 0, r.stderr
    pkgs = installed(calls)
    assert {"cmake", "g++", "freeradius", "bubblewrap", "iproute2", "python3"} <= set(pkgs)
    assert not set(NEVER_IN_MAIN) & set(pkgs)
    # Each package is named with the reason before apt-get runs.
    for p in pkgs:
        assert re.search(r"^deps: will install .*(?<!\S)%s(?![^\s:]).*: \w" % re.escape(p), r.stdout, re.M), p


@pytest.mark.parametrize("args", [["test"], []], ids=["test", "no argument"])
def test_tests_add_the_rest(bin_dir, args):
    r, calls = run(bin_dir, SRC / "scripts/deps.sh", *args)
    assert r.returncode == 0, r.stderr
    assert set(NEVER_IN_MAIN) | {"npm"} <= set(installed(calls))


def test_musl_toolchain_gets_npm_alone_through_deps_with_its_reason(bin_dir):
    """zig-toolchain.sh installs a missing npm through deps.sh musl: named
    with its reason and with service starts held off like any other."""
    os.symlink(shutil.which("mkdir"), bin_dir / "mkdir")
    # No npm appears (apt-get only records), so the script stops after deps.sh.
    r, calls = run(bin_dir, SRC / "scripts/zig-toolchain.sh", str(bin_dir.parent / "toolchain"))
    assert installed(calls) == ["npm"], calls
    assert re.search(r"^deps: will install npm: \w", r.stdout, re.M), r.stdout
    assert "policy-rc.d says 101" in calls, calls


def test_apt_shows_its_progress_and_runs_without_sudo_as_root(bin_dir):
    r, calls = run(bin_dir, SRC / "scripts/deps.sh", "main")
    apt = [c for c in calls if c.startswith("apt-get")]
    assert [c.split()[1] for c in apt] == ["update", "install"]
    assert not [c for c in apt if re.search(r"(^| )-q", c)]
    assert not [c for c in calls if c.startswith("sudo")]


def test_a_user_goes_through_sudo(bin_dir):
    (bin_dir / "id").write_text("#!/bin/sh\necho 1000\n")
    r, calls = run(bin_dir, SRC / "scripts/deps.sh", "main")
    assert r.returncode == 1 and "run this as root, or install sudo" in r.stderr
    assert calls == []
    (bin_dir / "sudo").write_text(RECORDING + 'exec "$@"\n')
    (bin_dir / "sudo").chmod(0o755)
    r, calls = run(bin_dir, SRC / "scripts/deps.sh", "main")
    assert r.returncode == 0, r.stderr
    assert [c.split()[:4] for c in calls if c.startswith("sudo") and "apt-get" in c] == [
        ["sudo", "env", "DEBIAN_FRONTEND=noninteractive", "apt-get"]] * 2
    # So does every other change to the system: the policy-rc.d and the units.
    assert {c.split()[1] for c in calls if c.startswith("sudo")} == {"env", "install", "rm", "systemctl"}
    assert "sudo systemctl disable --quiet freeradius.service" in calls


def test_installing_starts_no_service_and_leaves_none_enabled(bin_dir):
    r, calls = run(bin_dir, SRC / "scripts/deps.sh", "main")
    assert r.returncode == 0, r.stderr
    # Every start is refused while apt runs, and the refusal is gone after.
    assert "policy-rc.d says 101" in calls
    assert "policy-rc.d left" not in calls
    # What the installation enabled is disabled again; the host's own units stay.
    disabled = [c.split()[-1] for c in calls if c.startswith("systemctl disable")]
    assert disabled == ["freeradius.service"]
    assert "deps: disabling freeradius.service" in r.stdout


def test_a_policy_of_the_host_is_kept(bin_dir):
    r, calls = run(bin_dir, SRC / "scripts/deps.sh", "main", policy="#!/bin/sh\nexit 0\n")
    assert r.returncode == 0, r.stderr
    assert "policy-rc.d says 0" in calls and "policy-rc.d left" in calls


def test_a_unit_that_cannot_be_disabled_is_told_and_fails(bin_dir):
    (bin_dir / "systemctl").write_text(SYSTEMCTL + '[ "$1" != disable ] || exit 1\n')
    r, calls = run(bin_dir, SRC / "scripts/deps.sh", "main")
    assert r.returncode == 1
    assert "deps: could not disable freeradius.service" in r.stderr
    assert "policy-rc.d left" not in calls


def test_nothing_to_do_when_everything_is_installed(bin_dir):
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\necho 'install ok installed'\n")
    r, calls = run(bin_dir, SRC / "scripts/deps.sh", "test")
    assert r.returncode == 0 and calls == []


def test_run_answers_help_before_installing_or_building(bin_dir):
    (bin_dir / "id").write_text("#!/bin/sh\necho 1000\n")
    (bin_dir / "sudo").write_text(RECORDING)
    (bin_dir / "sudo").chmod(0o755)
    for flag in ("--help", "-h"):
        r, calls = run(bin_dir, SRC / "scripts/run.sh", "--port", "5", flag)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("usage: scripts/run.sh")
        assert calls == []


@pytest.mark.parametrize("args, says", [
    (["--port", "99999"], "--port wants a port number from 0 to 65535, not '99999'"),
    (["--port=abc"], "--port wants a port number from 0 to 65535, not 'abc'"),
    (["--check", "--port"], "--port needs a value"),
    (["--keep"], "--keep needs a value"),
    (["--keep="], "--keep needs a value"),
    (["--build"], "--build needs a value"),
    (["--chek"], "unknown option '--chek'"),
    (["extra"], "unknown option 'extra'"),
    (["--check=yes"], "--check takes no value"),
    (["--port", "5", "--no-relay"], "--port and --no-relay exclude each other"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_run_checks_its_options_before_installing_or_building(bin_dir, args, says):
    (bin_dir / "id").write_text("#!/bin/sh\necho 1000\n")
    (bin_dir / "sudo").write_text(RECORDING)
    (bin_dir / "sudo").chmod(0o755)
    r, calls = run(bin_dir, SRC / "scripts/run.sh", *args)
    assert r.returncode == 2
    assert r.stderr.splitlines()[0] == "run.sh: " + says
    assert "--help" in r.stderr and "Traceback" not in r.stderr
    assert [c for c in calls if not c.startswith("policy")] == []


def test_keep_names_a_folder_not_a_file(bin_dir, tmp_path):
    (tmp_path / "afile").write_text("")
    r, calls = run(bin_dir, SRC / "scripts/run.sh", "--keep", "afile", cwd=tmp_path)
    assert r.returncode == 2
    assert r.stderr.splitlines()[0] == "run.sh: --keep %s is not a folder" % (tmp_path / "afile")
    assert calls == []


def test_run_help_names_every_option_of_the_simulated_access_point():
    out = subprocess.run(["/usr/bin/python3", str(SRC / "scripts/simulated_ap.py"), "--help"],
                         capture_output=True, text=True, check=True).stdout
    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+)", out)) - {"--help"}
    assert options
    r = subprocess.run(["bash", str(SRC / "scripts/run.sh"), "--help"], capture_output=True, text=True)
    for option in options:
        assert option in r.stdout, option


@pytest.mark.parametrize("script", ["run.sh", "test.sh", "deps.sh", "zig-toolchain.sh", "soak.sh"])
def test_scripts_pass_shellcheck(script):
    r = subprocess.run(["shellcheck", str(SRC / "scripts" / script)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout
