"""Where the build and the sources are (set by CTest through add_pytest)."""
import os

SOURCE_DIR = os.environ.get("TB_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
BUILD_DIR = os.environ.get("TB_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
SANITIZE = os.environ.get("TB_SANITIZE", "0") in ("1", "ON", "TRUE", "true")
PYTHON = "/usr/bin/python3"


def build_path(*parts):
    """A file of the build tree, e.g. build_path("vorlind", "vorlind")."""
    return os.path.join(BUILD_DIR, *parts)


def preload_path():
    return build_path("testbed", "libtb_preload.so")
