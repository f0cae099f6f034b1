"""The host exiting while a daemon thread is in the middle of a long pass: the
thread stops and the process exits 0, as with plain host code."""
import random
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from testing.fixtures import run_python

TITLES = 100_000
RUNS = 20

PASSES = {
    "ranked query": """
        from nolu.vod.ranked_titles_query import RankedTitlesQuery
        run = RankedTitlesQuery(Client()).execute
    """,
    "node query": """
        from nolu.vod.node_titles_query import NodeTitlesQuery
        run = NodeTitlesQuery(Client()).execute
    """,
    "long loop": """
        from nolu.vod.space_planner import SpacePlanner
        sizes = [None] * (20 * TITLES)
        run = lambda: SpacePlanner(None, None, None, None).calculate_total_size(sizes)
    """,
}

CHILD = """
    import sys, threading, time
    TITLES, WAIT = {titles}, {wait}
    names = [f"title-{{i}}" for i in range(TITLES)]

    class Client:
        def all(self):
            return [{{"name": name, "size": 1}} for name in names]
        def locations(self):
            return [{{"name": name, "location": "cloud"}} for name in names]
        def priority_vods(self):
            return [{{"id": (i * 7919) % TITLES, "name_vod": name}} for i, name in enumerate(names)]
        def local_vods(self):
            return [{{"name": name, "size": 1}} for name in names]
{setup}
    started = threading.Event()
    def passes():
        started.set()
        while True:
            run()
    threading.Thread(target=passes, daemon=True).start()
    started.wait()
    time.sleep(WAIT)

    # A finaliser run late in the host's shutdown lets the GIL go, as the
    # host's own flushing and finalisers may: the daemon thread wakes then.
    import builtins
    class HoldsShutdown:
        def __init__(self):
            self.sleep = time.sleep
        def __del__(self):
            self.sleep(0.2)
    builtins._holder = HoldsShutdown()
    print("main thread done", flush=True)
"""


@pytest.mark.parametrize("kind", list(PASSES))
def test_the_host_exits_cleanly_while_a_daemon_thread_is_mid_pass(kind):
    draw = random.Random(kind)
    codes = [textwrap.dedent(CHILD.format(titles=TITLES, wait=draw.uniform(0.1, 0.6),
                                          setup=textwrap.indent(textwrap.dedent(PASSES[kind]), "    ")))
             for _ in range(RUNS)]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda code: run_python(code, timeout=120), codes))
    ended = [(result.returncode, result.stderr[-300:]) for result in results
             if result.returncode != 0 or result.stdout != "main thread done\n"]
    assert ended == []
