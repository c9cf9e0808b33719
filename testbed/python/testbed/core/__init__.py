"""The testbed's core: the simulated platform every program runs on.

Main entry points:
  Testbed (bed.py)      one test's namespace, view, simulator, programs, shells
  NetNS (netns.py)      network namespaces with bridges, veth and ifb ports
  FsView (view.py)      private filesystem view (bubblewrap)
  Program (runner.py)   a real binary under the preload library
  Simulator (sim.py)    the far end of the preload: handlers and request log
  Shell (shell.py)      TCP client of a program's command shell
  rtnl                  RTM_NEWLINK wireless events through the real kernel

Nothing here imports from testbed.peers.
"""
from . import nl, paths, rtnl, wire
from .bed import Testbed
from .netns import NetNS
from .runner import Program
from .shell import Shell
from .sim import IoctlCall, NetlinkMessage, Request, Simulator
from .view import FsView

__all__ = ["Testbed", "NetNS", "Program", "Shell", "Simulator", "IoctlCall", "NetlinkMessage",
           "Request", "FsView", "nl", "paths", "rtnl", "wire"]
