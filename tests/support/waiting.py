"""Waiting for a condition with a deadline, for the tests that drive processes and windows from outside.

A test waits for what it needs to see (a window title, a page element, a request the page sent), never for a
fixed time: on a loaded machine any fixed time is too short, and on an idle one it is wasted.
"""

import queue
import time

POLL_INTERVAL = 0.05


def wait_until(condition, timeout, what="the condition"):
    """Asks `condition` until it answers a true value, and returns that value; fails after `timeout` seconds,
    naming `what` was awaited. The condition is asked once more at the deadline, so a slow last call counts."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(POLL_INTERVAL)


def stays_false(condition, period, what="the condition"):
    """Fails as soon as `condition` answers a true value within `period` seconds: for what must not happen."""
    deadline = time.monotonic() + period
    while time.monotonic() < deadline:
        if condition():
            raise AssertionError("%s happened" % what)
        time.sleep(POLL_INTERVAL)


def next_item(items, accept, timeout, what="an item"):
    """Takes items from the queue `items` until one is accepted by `accept`, and returns it; fails after
    `timeout` seconds. The items passed over are returned as well, in order, as the second value."""
    deadline = time.monotonic() + timeout
    skipped = []
    while True:
        try:
            item = items.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise AssertionError("timed out after %g s waiting for %s; seen %r" % (timeout, what, skipped)) from None
        if accept(item):
            return item, skipped
        skipped.append(item)
