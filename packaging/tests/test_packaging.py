"""The OpenWrt package cannot be built without the SDK; check here what can be
checked: the release tarball builds out of its tree and installs every file
the package definitions take, each installed file belongs to one package,
each package depends on the libraries its binaries need, in both library
choices, and the scripts pass sh -n and shellcheck."""
import hashlib
import json
import os
import pathlib
import re
import subprocess
import tarfile

import pytest

SRC = pathlib.Path(os.environ["TB_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["TB_BUILD_DIR"])
PKG = SRC / "packaging" / "openwrt" / "apfirmware"
MAKEFILE = (PKG / "Makefile").read_text()

# Libraries a binary may need without a package dependency: the C library
# and the compiler runtime are in every image.
BASE_LIBS = re.compile(r"^(libc\.|libm\.|libgcc_s\.|ld-|libpthread\.|libdl\.|librt\.)")
# Runtime libraries of the toolchain that are packages of their own.
TOOLCHAIN_PKGS = {"libstdc++.so.6": "$(CXX_DEPENDS)"}
# Which maker's package the vendor build needs for a library, by Makefile variable.
VENDOR_VARS = {"tesselcommon": "VENDOR_PKG_TESSELCOMMON", "znq_tools": "VENDOR_PKG_ZNQ_TOOLS",
               "znq_nl80211_wrapper": "VENDOR_PKG_ZNQ_NL80211", "diag": "VENDOR_PKG_DIAG"}


def defines():
    """{(package, part): body} of every `define Package/<package>[/<part>]`."""
    out = {}
    for name, part, body in re.findall(r"^define Package/([\w-]+)(?:/(\w+))?\n(.*?)^endef", MAKEFILE,
                                       re.M | re.S):
        out[(name, part)] = body.replace("\\\n", " ")
    return out


DEFS = defines()
PACKAGES = re.findall(r"\$\(call BuildPackage,([\w-]+)\)", MAKEFILE)


def depends(pkg):
    m = re.search(r"DEPENDS:=(.*)", DEFS[(pkg, "")])
    return m.group(1).split() if m else []


def install_lines(pkg):
    return [l.strip() for l in DEFS[(pkg, "install")].splitlines() if l.strip()]


def from_install_dir(pkg):
    """Paths (globs) the package takes from what `make install` wrote."""
    return re.findall(r"\$\(PKG_INSTALL_DIR\)(/\S+)", DEFS[(pkg, "install")])


def makefile_var(name):
    return re.search(r"^%s:?\??=(.*)$" % re.escape(name), MAKEFILE, re.M).group(1).strip()


def git(repo, *args):
    return subprocess.run(["git", "-C", str(repo)] + list(args), check=True, capture_output=True,
                          text=True).stdout


def project_version():
    return re.search(r"project\(\w+ VERSION (\S+)", (SRC / "CMakeLists.txt").read_text()).group(1)


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    """A clean clone of the committed tree, configured without tests, as a
    releaser's checkout would be."""
    if not (SRC / ".git").exists():
        pytest.skip("the source is not a git checkout")
    tmp = tmp_path_factory.mktemp("checkout")
    repo = tmp / "src"
    subprocess.run(["git", "clone", "-q", str(SRC), str(repo)], check=True)
    build = tmp / "build"
    subprocess.run(["cmake", "-S", str(repo), "-B", str(build), "-G", "Ninja", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    return {"repo": repo, "build": build}


def dist(checkout):
    return subprocess.run(["cmake", "--build", str(checkout["build"]), "--target", "dist"],
                          capture_output=True, text=True)


@pytest.fixture(scope="module")
def released(checkout):
    r = dist(checkout)
    assert r.returncode == 0, r.stdout + r.stderr
    name = "%s-%s" % (makefile_var("PKG_NAME"), project_version())
    tarball = checkout["build"] / (name + ".tar.gz")
    feed = (checkout["build"] / "openwrt-feed" / "apfirmware" / "Makefile").read_text()
    return {"name": name, "tarball": tarball, "output": r.stdout, "feed": feed}


@pytest.fixture(scope="module")
def release(released, tmp_path_factory):
    """The release tarball, unpacked, configured as the SDK's CMake support
    does (out of the tree, no tests, warnings not fatal) and installed into a
    staging root."""
    tmp = tmp_path_factory.mktemp("release")
    name = released["name"]
    with tarfile.open(released["tarball"]) as t:
        tops = {m.name.split("/", 1)[0] for m in t.getmembers()}
        t.extractall(tmp)
    src = tmp / name
    before = sorted(str(p.relative_to(src)) for p in src.rglob("*"))
    build = src / makefile_var("CMAKE_BINARY_SUBDIR")
    options = re.findall(r"-D(BUILD_TESTING|CMAKE_INSTALL_LIBDIR|WARNINGS_AS_ERRORS)=(\S+)", MAKEFILE)
    subprocess.run(["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja", "-DCMAKE_INSTALL_PREFIX=/usr",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DUSE_VENDOR_LIBS=OFF"]
                   + ["-D%s=%s" % o for o in options],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j", "4"], check=True, stdout=subprocess.DEVNULL)
    root = tmp / "root"
    subprocess.run(["cmake", "--install", str(build)], check=True, env=dict(os.environ, DESTDIR=str(root)),
                   stdout=subprocess.DEVNULL)
    after = sorted(str(p.relative_to(src)) for p in src.rglob("*") if not p.is_relative_to(build))
    return {"tops": tops, "src": src, "build": build, "root": root, "before": before,
            "after": [p for p in after if p != build.name]}


def test_release_tarball_is_one_folder_named_as_the_package_source(release, released):
    assert release["tops"] == {released["name"]}
    assert makefile_var("PKG_SOURCE") == "$(PKG_NAME)-$(PKG_VERSION).tar.gz"


def test_dist_prints_the_sum_and_pins_it_and_the_version_in_the_feed_copy(released):
    digest = hashlib.sha256(released["tarball"].read_bytes()).hexdigest()
    assert re.search(r"^%s  %s\.tar\.gz$" % (digest, re.escape(released["name"])), released["output"], re.M)
    feed = released["feed"]
    assert re.search(r"^PKG_HASH:=%s$" % digest, feed, re.M)
    assert re.search(r"^PKG_VERSION:=%s$" % re.escape(project_version()), feed, re.M)
    assert not re.search(r"@[A-Z0-9_]+@", feed)
    # Apart from the two pinned lines, the copy is the feed folder as committed.
    pinned = re.compile(r"^PKG_(VERSION|HASH):=.*$", re.M)
    assert pinned.sub("", feed) == pinned.sub("", MAKEFILE)


def test_dist_refuses_uncommitted_changes_and_writes_nothing(checkout, released):
    repo = checkout["repo"]
    released["tarball"].unlink()
    readme = repo / "README.md"
    readme.write_text(readme.read_text() + "\nnot committed\n")
    try:
        r = dist(checkout)
    finally:
        git(repo, "checkout", "--", "README.md")
    assert r.returncode != 0
    assert "uncommitted changes" in r.stdout + r.stderr and "README.md" in r.stdout + r.stderr
    assert not released["tarball"].exists()
    # An untracked file is not packed and does not stop a release.
    (repo / "notes.txt").write_text("scratch\n")
    r = dist(checkout)
    assert r.returncode == 0, r.stdout + r.stderr
    assert released["tarball"].exists()


def test_installed_programs_load_the_libraries_installed_beside_them(release):
    """Installed into a staging root, the programs find the stand-in libraries
    of that root, with no ldconfig and no library path."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    # -h: quarlen prints its help, vorlind its usage after refusing the option.
    for program, status in (("usr/bin/quarlen", 0), ("usr/sbin/vorlind", 1)):
        r = subprocess.run([str(release["root"] / program), "-h"], capture_output=True, text=True, env=env)
        assert "error while loading shared libraries" not in r.stderr, r.stderr
        assert r.returncode == status, r.stderr


def test_package_build_shows_warnings_without_failing_on_them(release):
    commands = json.loads((release["build"] / "compile_commands.json").read_text())
    assert commands
    for c in commands:
        args = c.get("command", " ".join(c.get("arguments", [])))
        assert "-Wall" in args and "-Werror" not in args, c["file"]


def test_package_follows_the_feed_conventions():
    assert re.fullmatch(r"[^<>]+ <[^@\s]+@[^>\s]+>", makefile_var("PKG_MAINTAINER"))
    assert makefile_var("PKG_HASH") != "skip"
    # The toolchain decides which C++ library a package needs.
    assert "libstdcpp" not in MAKEFILE
    # The conversion is a shell script: one package for every architecture.
    assert re.search(r"^\s*PKGARCH:=all$", DEFS[("apfirmware-uci2conf", "")], re.M)
    for pkg in PACKAGES:
        if pkg != "apfirmware-uci2conf":
            assert "PKGARCH" not in DEFS[(pkg, "")], pkg


def test_build_writes_nothing_into_the_source_tree_and_builds_no_testbed(release):
    assert release["after"] == release["before"]
    built = {p.name for p in release["build"].rglob("*") if p.is_file()}
    assert not {n for n in built if n.startswith(("libtb_preload", "tb_client"))}
    assert not (release["build"] / "testbed").exists()


def test_every_packaged_file_is_installed_and_owned_by_one_package(release):
    root = release["root"]
    owners = {}
    for pkg in PACKAGES:
        for rel in from_install_dir(pkg):
            matches = list(root.glob(rel.lstrip("/")))
            assert matches, "%s takes %s, which cmake --install does not write" % (pkg, rel)
            for m in matches:
                owners.setdefault(str(m.relative_to(root)), []).append(pkg)
    shared = {f: p for f, p in owners.items() if len(p) > 1}
    assert not shared
    runtime = [str(p.relative_to(root)) for p in root.rglob("*")
               if p.is_file() or p.is_symlink()
               if re.match(r"usr/(s?bin/|lib/lib\w+\.so\.)", str(p.relative_to(root)))]
    assert runtime and sorted(set(runtime) - set(owners)) == []
    # Development links stay out of the runtime packages.
    assert not [f for f in owners if f.endswith(".so")]


def test_files_of_the_feed_folder_are_all_used():
    used = set(re.findall(r"\./files/(\S+)", MAKEFILE))
    present = {p.name for p in (PKG / "files").iterdir()}
    assert used == present
    assert (PKG / "Config.in").is_file() and 'source "$(SOURCE)/Config.in"' in MAKEFILE


def needed(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", out)


def soname(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    m = re.search(r"\(SONAME\)\s+Library soname: \[(\S+)\]", out)
    return m.group(1) if m else None


def test_stand_in_libraries_carry_a_versioned_soname(release):
    libs = sorted((release["root"] / "usr/lib").glob("lib*.so.*.*.*"))
    assert {re.match(r"lib(\w+)\.so", l.name).group(1) for l in libs} == set(VENDOR_VARS)
    for lib in libs:
        name = soname(lib)
        assert name and re.fullmatch(r"lib\w+\.so\.\d+", name), (lib.name, name)
        assert (lib.parent / name).is_symlink()


def test_each_package_depends_on_the_libraries_its_binaries_need(release):
    root = release["root"]
    lib_owner = {}
    for pkg in PACKAGES:
        for rel in from_install_dir(pkg):
            for m in root.glob(rel.lstrip("/")):
                if ".so." in m.name:
                    lib_owner[soname(m.resolve())] = pkg
    for pkg in PACKAGES:
        deps = depends(pkg)
        wants = set()
        for rel in from_install_dir(pkg):
            for m in root.glob(rel.lstrip("/")):
                if m.is_file() and not m.is_symlink():
                    wants.update(n for n in needed(m) if not BASE_LIBS.match(n))
        stand_ins = set()
        for lib in wants:
            if lib in TOOLCHAIN_PKGS:
                assert TOOLCHAIN_PKGS[lib] in deps, (pkg, lib)
                continue
            assert lib in lib_owner, "%s needs %s, which no package ships" % (pkg, lib)
            if lib_owner[lib] == pkg:
                continue
            stand = re.match(r"lib(\w+)\.so", lib).group(1)
            stand_ins.add(stand)
            # The maker's package with its libraries, ours without: never both.
            assert "+APFIRMWARE_VENDOR_LIBS:$(%s)" % VENDOR_VARS[stand] in deps, (pkg, lib)
            assert "+!APFIRMWARE_VENDOR_LIBS:%s" % lib_owner[lib] in deps, (pkg, lib)
        if not stand_ins and pkg != "apfirmware-libs":
            assert not [d for d in deps if "APFIRMWARE_VENDOR_LIBS" in d], (pkg, deps)
    assert "@!APFIRMWARE_VENDOR_LIBS" in depends("apfirmware-libs")


def test_pellwick_alone_needs_no_support_library():
    assert not [d for d in depends("apfirmware-pellwick") if d.endswith("apfirmware-libs") or "VENDOR" in d]


def test_each_package_has_a_title_and_a_description():
    for pkg in PACKAGES:
        assert re.search(r"TITLE:=\S", DEFS[(pkg, "")]), pkg
        assert DEFS.get((pkg, "description"), "").strip(), pkg


@pytest.mark.parametrize("script", sorted(p.name for p in (PKG / "files").iterdir()
                                          if p.read_text().startswith("#!")))
def test_scripts_pass_sh_n_and_shellcheck(script):
    path = PKG / "files" / script
    subprocess.run(["sh", "-n", str(path)], check=True)
    r = subprocess.run(["shellcheck", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout


def test_init_scripts_run_what_their_package_installs():
    for pkg in PACKAGES:
        for line in install_lines(pkg):
            m = re.match(r"\$\(INSTALL_BIN\) \./files/(\w+)\.init \$\(1\)/etc/init.d/(\w+)", line)
            if not m:
                continue
            text = (PKG / "files" / (m.group(1) + ".init")).read_text()
            assert "USE_PROCD=1" in text and "procd_set_param respawn" in text
            commands = re.findall(r"procd_set_param command (\S+)", text)
            assert commands, m.group(1)
            for cmd in commands:
                assert any(line.endswith("$(1)%s/" % os.path.dirname(cmd)) and os.path.basename(cmd) in line
                           for line in install_lines(pkg)), (pkg, cmd)


def test_configured_daemons_reload_on_a_config_change_and_keep_their_uci_file():
    for name in ("vorlind", "pellwick"):
        text = (PKG / "files" / (name + ".init")).read_text()
        assert "procd_add_reload_trigger %s" % name in text
        assert any(l.endswith("$(1)/etc/config/" + name) for l in install_lines("apfirmware-" + name))


def test_every_installed_uci_file_is_a_conffile():
    """An upgrade keeps what the operator changed in /etc/config."""
    for pkg in PACKAGES:
        configs = sorted(re.findall(r"\$\(1\)(/etc/config/\w+)$", DEFS[(pkg, "install")], re.M))
        assert sorted(DEFS.get((pkg, "conffiles"), "").split()) == configs, pkg


def test_man_pages_are_installed(tmp_path):
    dest = tmp_path / "root"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/usr"],
                   check=True, env=dict(os.environ, DESTDIR=str(dest)), stdout=subprocess.DEVNULL)
    for page in ("man1/quarlen.1", "man8/vorlind.8", "man8/pellwick.8", "man8/obeldiag.8"):
        assert (dest / "usr/share/man" / page).is_file(), page
