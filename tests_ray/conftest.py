"""The Ray tier: examples/ray/live_streams.py on a Ray cluster of several
nodes on this machine (Ray's own test cluster: a head node that runs no
workers and two worker nodes, all on the loopback address), with the module
from the staged host tree and the real engine on the tiny streaming model.

Everything the tier starts carries a marker in its environment; at the end of
the run no process with that marker may be left (raylets, workers, stores)."""
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "ray"
sys.path.insert(0, str(EXAMPLE))
sys.path.insert(0, str(ROOT / "tests_engine"))

MARKER = "DREVANT_RAY_TIER"
# Each node on an address of its own in the loopback range (Ray would turn
# 127.0.0.1 itself into the machine's outward address).
NODE_IPS = {"head": "127.0.0.2", "a": "127.0.0.3", "b": "127.0.0.4", "c": "127.0.0.5"}
NODE_CPUS = 3  # per worker node: room for three tiny-model workers (ncpu 1)


def _ours(marker):
    """Processes other than this one whose environment carries the marker."""
    found = []
    needle = ("%s=%s" % (MARKER, marker)).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                found.append((int(entry), f.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            continue  # gone meanwhile, or a kernel thread
    return found


def _ended_all(marker, timeout=20.0):
    """Waits for every marked process to end; kills (and lists) stragglers."""
    deadline = time.monotonic() + timeout
    left = _ours(marker)
    while left and time.monotonic() < deadline:
        time.sleep(0.2)
        left = _ours(marker)
    for pid, _ in left:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    return left


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory):
    import make_tiny_models

    return make_tiny_models.write_model(str(tmp_path_factory.mktemp("models")), "stream", 0)


def add_node(c, name):
    """A worker node on its own loopback address, with a resource "node_NAME"
    that pins workers to it."""
    return c.add_node(num_cpus=NODE_CPUS, resources={"node_%s" % name: 1},
                      node_ip_address=NODE_IPS[name], object_store_memory=150 * 2**20)


def _children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        kids.append(int(entry))
            except (OSError, ValueError, IndexError):
                continue
    return kids


def kill_node(c, node):
    """Ends a node as a machine's loss would: its workers and its own
    processes SIGKILLed together, with no chance to say goodbye."""
    raylets = [p.process.pid for p in node.all_processes.get("raylet", [])]
    for pid in [k for r in raylets for k in _children(r)]:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    c.remove_node(node, allow_graceful=False)


@pytest.fixture(scope="session")
def cluster():
    """The cluster (head and nodes a and b), the driver connected; shut down
    and checked for leftovers at the end."""
    import ray
    from ray.cluster_utils import Cluster

    marker = uuid.uuid4().hex
    os.environ[MARKER] = marker
    # Workers import live_streams and models.drevant: both on their path.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(EXAMPLE)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    os.environ.setdefault("RAY_DEDUP_LOGS", "0")
    temp_dir = tempfile.mkdtemp(prefix="rt", dir="/tmp")  # short: socket paths have a limit
    store = dict(object_store_memory=150 * 2**20)
    c = Cluster(initialize_head=True, head_node_args=dict(
        store, node_ip_address=NODE_IPS["head"], num_cpus=0, temp_dir=temp_dir,
        include_dashboard=False))
    try:
        for name in "ab":
            add_node(c, name)
        c.wait_for_nodes()
        ray.init(address=c.address, _node_ip_address=NODE_IPS["head"], log_to_driver=False)
        yield c
    finally:
        ray.shutdown()
        c.shutdown()
        left = _ended_all(marker)
        shutil.rmtree(temp_dir, ignore_errors=True)
    assert not left, "processes left after the cluster's shutdown:\n  " + "\n  ".join(
        "%d %s" % p for p in left)


@pytest.fixture(scope="session")
def settings(model_dir):
    import live_streams

    # A tiny model's worker: about 1.3 GB resident; no restarts unless a test asks.
    return live_streams.WorkerSettings(model_dir, memory=int(1.5 * 2**30), max_restarts=0)


def _make_router(settings, pins, timeout=30.0):
    import live_streams

    handles, infos = [], []
    for pin in pins:
        h, i = live_streams.start_workers(settings, 1, start_timeout=120, resources=pin)
        handles += h
        infos += i
    return live_streams.Router(handles, infos, settings, timeout=timeout)


@pytest.fixture(scope="session")
def shared_router(cluster, settings):
    """Two workers, on nodes a and b, for tests that end every stream they
    open."""
    router = _make_router(settings, [{"node_a": 0.01}, {"node_b": 0.01}])
    yield router
    router.shutdown()


@pytest.fixture
def make_router(cluster):
    """make_router(settings, resources_per_worker...) -> Router; one worker
    per resources dict (pins it to a node); every router stopped after the
    test."""
    routers = []

    def make(settings, *pins, timeout=30.0):
        routers.append(_make_router(settings, pins, timeout))
        return routers[-1]

    yield make
    for r in routers:
        r.shutdown()
