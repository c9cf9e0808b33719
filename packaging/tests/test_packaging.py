"""The OpenWrt package cannot be built without the SDK; check what can be
checked here: the init scripts parse, and every file the package's install
sections take from the build is produced by `cmake --install`."""
import os
import pathlib
import re
import subprocess

import pytest

SRC = pathlib.Path(os.environ["TB_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["TB_BUILD_DIR"])
PKG = SRC / "packaging" / "openwrt" / "apfirmware"


@pytest.mark.parametrize("script", sorted((PKG / "files").glob("*.init")), ids=lambda p: p.name)
def test_init_script_parses_and_runs_the_installed_program(script):
    subprocess.run(["sh", "-n", str(script)], check=True)
    text = script.read_text()
    assert "USE_PROCD=1" in text
    program = script.stem
    assert re.search(r"procd_set_param command /usr/s?bin/%s\b" % program, text)
    assert "respawn" in text


def test_vorlind_runs_in_the_foreground_with_the_packaged_config():
    text = (PKG / "files" / "vorlind.init").read_text()
    assert "/usr/sbin/vorlind -d -C /etc/vorlind.conf" in text


def _install_tree(tmp_path):
    dest = tmp_path / "root"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/usr"],
                   check=True, env=dict(os.environ, DESTDIR=str(dest)),
                   stdout=subprocess.DEVNULL)
    return dest


def test_every_packaged_file_is_built_or_in_the_tree(tmp_path):
    dest = _install_tree(tmp_path)
    makefile = (PKG / "Makefile").read_text()
    installed = re.findall(r"\$\(PKG_INSTALL_DIR\)(/\S+)", makefile)
    from_tree = re.findall(r"\$\(PKG_BUILD_DIR\)/(\S+)", makefile)
    assert installed and from_tree
    for rel in installed:
        matches = list(dest.glob(rel.lstrip("/")))
        assert matches, "cmake --install does not produce %s" % rel
    for rel in from_tree:
        assert (SRC / rel).is_file(), "package takes %s from the tree, which lacks it" % rel
    for name in ("vorlind", "pellwick", "obeldiag"):
        assert (PKG / "files" / (name + ".init")).is_file()


def test_man_pages_are_installed(tmp_path):
    dest = _install_tree(tmp_path)
    for page in ("man1/quarlen.1", "man8/vorlind.8", "man8/pellwick.8", "man8/obeldiag.8"):
        assert (dest / "usr/share/man" / page).is_file(), page


def test_conffiles_are_installed_by_the_package():
    makefile = (PKG / "Makefile").read_text()
    for conf in re.findall(r"conffiles\n(/etc/\S+)", makefile):
        assert "$(1)%s" % conf in makefile, conf
