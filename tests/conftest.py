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
