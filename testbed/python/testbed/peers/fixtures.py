"""pytest fixtures of the peers. In a test file, next to the core's:
`from testbed.peers.fixtures import *`."""
import os

import pytest

from .ovsdb import OvsDb

__all__ = ["ovsdb"]


@pytest.fixture
def ovsdb(tb):
    """A private ovsdb-server (ovsdb.OvsDb) in the test's folder, ended after
    the test; bind its `dir` into the view where the program looks."""
    with OvsDb(os.path.join(tb.workdir, "ovs")) as db:
        yield db
