"""Waiting for a fact, never for a stretch of time.

``wait_until`` polls a condition until it holds. ``settle`` is the barrier for
"nothing (more) was sent": a program that handles its input in order is handed
one more thing whose answer the test can see; once that answer is in the
request log, everything handed over before it has been handled too.
"""
import time


def wait_until(cond, timeout=5.0, what="the condition", interval=0.02):
    """Polls `cond()` until it returns something true and returns that value;
    AssertionError naming `what` (a text, or a callable giving it then, e.g.
    a report of the program) when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            text = what() if callable(what) else what
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, text))
        time.sleep(interval)


def settle(sim, poke, answered, timeout=10.0):
    """Calls `poke()` and waits until a request for which `answered(entry)`
    holds is in `sim`'s log after that point; returns the entry."""
    mark = len(sim.log)
    poke()
    return sim.wait_for(answered, timeout=timeout, start=mark)
