"""Cell names of a dataset opened with ``lumora.read`` held as Arrow strings: the same names, a few bytes each,
never turned into a Python object per cell by opening or by the assistant, and saved as anndata saves them."""

import warnings

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import lumora
from lumora._open import names_anndata_can_write
from lumora._text import arrow_text, names_unique

N = 300


def _dataset(names):
    obs = pd.DataFrame({"celltype": pd.Categorical(np.array(["T", "B", "NK"])[np.arange(N) % 3]),
                        "score": np.linspace(0, 1, N)}, index=names)
    return ad.AnnData(sp.random(N, 8, density=0.3, format="csr", dtype=np.float32, random_state=0), obs=obs,
                      var=pd.DataFrame(index=[f"g{i}" for i in range(8)]))


# names of every kind the files carry: Hangul, "/", spaces, an empty one
NAMES = ["", "자연살해 세포/NK", " a b ", "x" * 200] + [f"S1_ACGT{i:06d}-1" for i in range(N - 4)]


@pytest.fixture(params=["h5ad", "zarr"])
def stored(request, tmp_path, monkeypatch):
    monkeypatch.setattr("lumora._open._TEXT_ROWS", 64)  # several slices even on a small dataset
    path = tmp_path / f"d.{request.param}"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # anndata's note on the zarr format it writes
        getattr(_dataset(NAMES), f"write_{request.param}")(path)
    return path


def _engine_built(index) -> bool:
    return "_engine" in getattr(index, "_cache", {})


def test_names_held_compactly_and_unchanged(stored):
    adata = lumora.read(stored)
    reference = ad.read_h5ad(stored) if stored.suffix == ".h5ad" else ad.read_zarr(stored)
    assert arrow_text(adata.obs_names) is not None, adata.obs_names.dtype
    assert adata.obs_names.tolist() == reference.obs_names.tolist() == NAMES
    pd.testing.assert_frame_equal(adata.obs.reset_index(drop=True), reference.obs.reset_index(drop=True))
    # uniqueness was counted on the Arrow array and kept: pandas built no hash table of Python strings for it
    assert adata.obs_names.is_unique and not _engine_built(adata.obs_names)


def test_the_assistant_keeps_the_arrow_names_and_saves_them_exactly(fake_llm, tmp_path):
    from support.dataset import make_dataset

    from lumora.lumora_main import lumora as assistant

    prepared = make_dataset(n_cells=N)
    prepared.obs_names = NAMES
    prepared.write_h5ad(tmp_path / "prepared.h5ad")
    adata = lumora.read(tmp_path / "prepared.h5ad")
    names = adata.obs_names
    bot = assistant("sk-test", "gpt-5", adata)
    # already text and unique: the names rule leaves them as they are, counted without Python objects
    assert bot.adata.obs_names is names and not _engine_built(names)
    bot.write_h5ad(str(tmp_path / "saved.h5ad"))
    assert ad.read_h5ad(tmp_path / "saved.h5ad").obs_names.tolist() == NAMES
    assert bot.adata.obs_names is names


def test_names_round_trip_through_a_save(stored, tmp_path):
    adata = lumora.read(stored)
    before = adata.obs_names
    with names_anndata_can_write(adata):
        adata.write_h5ad(tmp_path / "saved.h5ad")
    assert adata.obs_names is before  # compact again after the write
    saved = ad.read_h5ad(tmp_path / "saved.h5ad")
    assert saved.obs_names.tolist() == NAMES
    # stored as anndata stores the names of a dataset it read itself
    _dataset(NAMES).write_h5ad(tmp_path / "plain.h5ad")
    import h5py

    with h5py.File(tmp_path / "saved.h5ad") as a, h5py.File(tmp_path / "plain.h5ad") as b:
        assert dict(a["obs/_index"].attrs) == dict(b["obs/_index"].attrs)


@pytest.mark.parametrize("names, unique", [(["a", "b", "c"], True), (["a", "b", "a"], False),
                                           (["a", None, None], False), (["a", None, "b"], True)])
def test_uniqueness_counted_as_pandas_counts(names, unique):
    from lumora._text import compact_text_dtype

    index = pd.Index(names, dtype=compact_text_dtype())
    assert names_unique(index) is unique == pd.Index(names, dtype=object).is_unique


def test_repeated_names_warn_as_anndata_warns(tmp_path):
    path = tmp_path / "d.h5ad"
    _dataset(["same"] * N).write_h5ad(path)
    with pytest.warns(UserWarning, match=r"Observation names are not unique"):
        adata = lumora.read(path)
    assert not adata.obs_names.is_unique
