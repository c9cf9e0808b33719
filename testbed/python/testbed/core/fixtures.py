"""pytest fixtures. In a test file: `from testbed.core.fixtures import *`
(or run pytest with `-p testbed.core.fixtures`); the peers' fixtures are in
testbed.peers.fixtures."""
import pytest

from .bed import Testbed, record_dir, show_failure

__all__ = ["tb", "tb_host"]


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

