"""Shared pytest settings (headless plotting, restored rcParams, no network) and the harness fixtures:
`fake_llm`, `adata`, `adata_normal`, `captured` (the figures the library renders), and for the real-size tier `adata_realsize` (see tests/test_realsize.py)."""

import os
import socket

os.environ.setdefault("MPLBACKEND", "Agg")
# dask.distributed gives a worker 30 s to connect and come up; on a busy machine with two
# cores that is not a hang. Set before dask is imported, and inherited by worker processes.
os.environ.setdefault("DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT", "600s")
os.environ.setdefault("DASK_DISTRIBUTED__DEPLOY__LOST_WORKER_TIMEOUT", "600s")

import matplotlib

matplotlib.use("Agg", force=True)

import pytest


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """``-n auto``: one worker per CPU this run may use. pytest-xdist counts the machine's cores, so a job
    given 2 of a node's 64 would start 64 workers, each holding its own datasets, on 2 cores."""
    from lumora._cpus import usable_cpus

    return usable_cpus()


# The real-size tier, as tests/test_cpus.py runs it in children pinned to 2 CPUs each: one child a group, so that
# pytest-xdist spreads them over its workers instead of one child holding the tier as the suite's tail. A group
# names tests by node id (a parametrised test's every case with it); "rest" holds every tier test the others do
# not name, so a test added to the tier runs pinned without being listed here.
PINNED_TIER = ("tests/test_realsize.py", "tests/test_subset_sample.py::test_a_real_size_subset_is_placed_by_its_type")
# The whole dataset's UMAP takes half the tier's time (100 s on 2 CPUs): it runs alone.
PINNED_GROUPS = {
    "umap": ("tests/test_realsize.py::test_umap_recomputed_on_the_whole_dataset_with_approximate_neighbours",),
    "subsets": (
        "tests/test_realsize.py::test_umap_of_a_subset_of_thousands_of_cells",
        "tests/test_subset_sample.py::test_a_real_size_subset_is_placed_by_its_type",
    ),
    "rest": (),
}
_PINNED_RUN = "tests/test_cpus.py::test_the_real_size_tools_run_on_two_cpus_of_many"
# Set in a pinned child: the group it runs, the rest of the tier left to the other children.
PINNED_GROUP_ENV = "LUMORA_PINNED_GROUP"


def pinned_group(nodeid: str) -> str | None:
    """The group of the pinned tier a test belongs to, None for a test outside the tier."""

    def under(prefix):
        return nodeid == prefix or nodeid.startswith((prefix + "::", prefix + "["))

    if not any(under(tier) for tier in PINNED_TIER):
        return None
    return next((name for name, ids in PINNED_GROUPS.items() if any(under(i) for i in ids)), "rest")


# The thread pools of the BLAS beneath numpy and of OpenMP beneath scikit-learn, which size themselves by the cores
# when they load.
THREAD_POOL_SIZES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def pytest_configure(config):
    """With pytest-xdist, each worker's thread pools get its share of the CPUs.

    The workers already keep every CPU busy. Pools sized for every core put that many threads in each worker,
    which spin waiting for each other: a t-SNE of 400 cells took 55 s instead of 2 beside four workers.  Set
    here, in the controller, so that each worker inherits the settings before numpy loads its BLAS; a size the
    user set is kept.  The threads lumora starts itself follow the CPUs it may use, as a user's do.
    """
    workers = getattr(config.option, "numprocesses", None)
    if isinstance(workers, int) and workers > 0 and not os.environ.get("PYTEST_XDIST_WORKER"):
        from lumora._cpus import usable_cpus

        share = str(max(1, usable_cpus() // workers))
        for name in THREAD_POOL_SIZES:
            os.environ.setdefault(name, share)


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    """Tell each xdist worker the controller's schedule, which a worker's own options no longer hold."""
    node.workerinput["lumora_dist"] = node.config.getoption("dist")


@pytest.hookimpl(trylast=True)  # after -k and -m have taken what they leave out
def pytest_collection_modifyitems(config, items):
    """The real-size tier runs once: where tests/test_cpus.py runs a group of it in a child pinned to 2 CPUs (a
    run that may use 3 CPUs or more), this run leaves that group to the child instead of running it a second time
    beside it. In such a child, only its group runs."""
    group = os.environ.get(PINNED_GROUP_ENV)
    if group:
        keep = {item.nodeid for item in items if pinned_group(item.nodeid) == group}
    else:
        if not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 3:
            return
        runs = [item for item in items if item.nodeid.partition("[")[0].endswith(_PINNED_RUN)]
        if not runs:
            return
        groups = {item.nodeid.rpartition("[")[2].rstrip("]") for item in runs}  # "...[umap]"
        keep = {item.nodeid for item in items if pinned_group(item.nodeid) not in groups}
    left = [item for item in items if item.nodeid not in keep]
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = [item for item in items if item.nodeid in keep]
    if not group:
        _spread(config, items, runs)


def _spread(config, items, runs):
    """Put the pinned runs, the suite's longest tests, each at the head of another xdist worker's first batch: side
    by side from the start, where next to one another in the collection one worker would run them one after
    another at the suite's end. The batches are pytest-xdist's "load" schedule's: the tests in collection order,
    one each round-robin when there are fewer than two a worker, else runs of a quarter of a worker's share."""
    workerinput = getattr(config, "workerinput", None)
    if workerinput is None or workerinput.get("lumora_dist") != "load":
        return
    workers, n = workerinput["workercount"], len(items)
    step = 1 if n < 2 * workers else max(2, min(n // workers // 4, config.getoption("maxschedchunk") or n))
    moved = {id(item) for item in runs}
    items[:] = [item for item in items if id(item) not in moved]
    for i, run in enumerate(runs):
        items.insert(min(i * step, len(items)), run)


@pytest.fixture(autouse=True)
def _restore_rcparams():
    """Some plotting functions change process-wide defaults by contract; undo them per test."""
    import matplotlib as mpl
    import matplotlib.pyplot as plt

    with mpl.rc_context():
        yield
    plt.close("all")


_real_connect = socket.socket.connect


def _loopback_only(self, address):
    host = address[0] if isinstance(address, tuple) else address
    if isinstance(host, str) and not (
        host.startswith("127.") or host in ("localhost", "::1") or self.family == socket.AF_UNIX
    ):
        raise RuntimeError(f"tests may not reach the network (tried {address!r})")
    return _real_connect(self, address)


@pytest.fixture(autouse=True)
def _no_network(monkeypatch):
    monkeypatch.setattr(socket.socket, "connect", _loopback_only)
    # The model clients honour the environment's proxies, as users' do: the fake servers on
    # this machine are reached directly whatever proxy the machine running the tests names.
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, ",".join(filter(None, [os.environ.get(name, ""), "127.0.0.1,localhost"])))
    yield


@pytest.fixture
def captured(monkeypatch):
    """The figures the library renders, kept for inspection after the call."""
    import sys

    from lumora import _figure

    figs = []
    real = _figure.fig_to_base64_png

    def keep(fig=None, *args, **kwargs):
        import matplotlib.pyplot as plt

        figs.append(fig if fig is not None else plt.gcf())
        return real(fig, *args, **kwargs)

    # every module that rendered through the one helper, under whatever name it imported it
    for name, module in list(sys.modules.items()):
        if name.split(".")[0] == "lumora" and getattr(module, "fig_to_base64_png", None) is real:
            monkeypatch.setattr(module, "fig_to_base64_png", keep)
    return figs


# --- fake model server -------------------------------------------------------


@pytest.fixture
def fake_llm(monkeypatch):
    """A started :class:`support.fake_llm.FakeLLMServer` with an empty script.

    ``OPENAI_BASE_URL`` and ``GOOGLE_GEMINI_BASE_URL`` point at it, so both
    ``OpenAI(api_key=...)`` and ``genai.Client(api_key=...)`` built inside the code
    under test talk to it. Script it with ``fake_llm.push(...)``.
    """
    from support.fake_llm import FakeLLMServer

    with FakeLLMServer() as srv:
        monkeypatch.setenv("OPENAI_BASE_URL", srv.openai_base_url)
        monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", srv.gemini_base_url)
        for var in ("OPENAI_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI"):
            monkeypatch.delenv(var, raising=False)
        yield srv


# --- synthetic processed dataset ---------------------------------------------


@pytest.fixture(scope="session")
def _adata_tumor_session():
    from support.dataset import make_dataset

    return make_dataset()


@pytest.fixture(scope="session")
def _adata_normal_session():
    from support.dataset import make_dataset

    return make_dataset(tumor=False)


@pytest.fixture(scope="session")
def tool_stores(tmp_path_factory):
    """``tool_stores(tool, **size)``: the builder's dataset as files holding only what ``tool`` reads, shared by the
    test workers, and its readings into memory (see support/shared.py)."""
    from support.shared import ToolStores

    return ToolStores(tmp_path_factory)


@pytest.fixture
def adata(_adata_tumor_session):
    """A fresh copy of the small tumour dataset (``make_dataset()``); change it freely."""
    return _adata_tumor_session.copy()


@pytest.fixture
def adata_normal(_adata_normal_session):
    """A fresh copy of the small non-tumour dataset (``make_dataset(tumor=False)``)."""
    return _adata_normal_session.copy()


#: Cells of the real-size dataset: past scanpy's switch to approximate neighbours
#: (8,192 cells) and past umap-learn's switch to fewer layout epochs (10,000).
REALSIZE_CELLS = 12_000


@pytest.fixture(scope="session")
def _adata_realsize_session():
    from support.dataset import make_dataset

    return make_dataset(n_cells=REALSIZE_CELLS, n_genes=500)


@pytest.fixture
def adata_realsize(_adata_realsize_session):
    """A fresh copy of the real-size tumour dataset (12,000 cells, built once per session); change it freely."""
    return _adata_realsize_session.copy()


# --- scanpy's bundled PBMC data, as a user brings it -------------------------


@pytest.fixture(scope="session")
def _pbmc_session():
    from support.pbmc import pbmc_counts

    return pbmc_counts()


@pytest.fixture
def pbmc(_pbmc_session):
    """scanpy's PBMC data with recovered counts and a user's own column names (see support/pbmc.py); a fresh copy."""
    return _pbmc_session.copy()


@pytest.fixture(scope="session")
def _pbmc_prepared_session(_pbmc_session):
    from support.pbmc import REFERENCE

    import lumora.prepare as lp

    adata = _pbmc_session.copy()
    lp.dataset(
        adata,
        sample="donor",
        condition="disease",
        celltype_major="lineage",
        celltype_minor="cell_type",
        reference=REFERENCE,
        tissue="blood",
    )
    lp.deg(adata)
    lp.markers(adata)
    return adata


@pytest.fixture
def pbmc_prepared(_pbmc_prepared_session):
    """The PBMC data after ``lumora.prepare.dataset``, ``deg`` and ``markers``; a fresh copy."""
    return _pbmc_prepared_session.copy()
