"""pytest fixtures. In a test file: `from testbed.fixtures import *`
(or run pytest with `-p testbed.fixtures`)."""
import os

import pytest

from .bed import Testbed, record_dir, show_failure
from .ovsdb import OvsDb

__all__ = ["tb", "tb_host", "ovsdb"]


def _bed(request, tmp_path, netns):
    before = request.session.testsfailed
    bed = Testbed(tmp_path, netns=netns)
    try:
        yield bed
    finally:
        bed.close()
        failed = request.session.testsfailed > before
        if failed or bed.sim.errors:
            dest = bed.save_record(record_dir(request.node.nodeid))
            show_failure(request.config, "%s\n== record kept in %s" % (bed.report(), dest))
        bed.sim.check()


@pytest.fixture
def tb(request, tmp_path):
    """A Testbed with its own network namespace."""
    yield from _bed(request, tmp_path, True)


@pytest.fixture
def tb_host(request, tmp_path):
    """A Testbed without a network namespace (filesystem view only)."""
    yield from _bed(request, tmp_path, False)


@pytest.fixture
def ovsdb(tb):
    """A private ovsdb-server (ovsdb.OvsDb) in the test's folder, ended after
    the test; bind its `dir` into the view where the program looks."""
    with OvsDb(os.path.join(tb.workdir, "ovs")) as db:
        yield db
