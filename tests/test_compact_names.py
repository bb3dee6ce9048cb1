"""Cell names of a dataset opened with ``lumora.read``, where pandas holds text in Arrow (pandas 3 with
pyarrow): the same names and columns as anndata reads, a few bytes each, never turned into a Python object
per cell by opening or by the assistant, and saved as anndata saves them."""

import contextlib
import warnings

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import zarr

import lumora
from lumora._text import arrow_text, text_held_in_arrow

pytestmark = pytest.mark.skipif(not text_held_in_arrow(), reason="pandas holds text as Python objects here")

N = 300

# names of every kind the files carry: Hangul, "/", spaces, an empty one
NAMES = ["", "자연살해 세포/NK", " a b ", "x" * 200] + [f"S1_ACGT{i:06d}-1" for i in range(N - 4)]


def _dataset(names):
    # a text column (a label per cell, so that it is not saved as categories) with missing labels, in the first
    # slice read and in a later one
    note = np.array([["kept ", "자연/살해 ", ""][i % 3] + str(i) for i in range(N)], dtype=object)
    note[[5, 250]] = np.nan
    obs = pd.DataFrame(
        {
            "celltype": pd.Categorical(np.array(["T", "B", "NK"])[np.arange(N) % 3]),
            "score": np.linspace(0, 1, N),
            "note": pd.array(note, dtype="str"),
        },
        index=names,
    )
    return ad.AnnData(
        sp.random(N, 8, density=0.3, format="csr", dtype=np.float32, random_state=0),
        obs=obs,
        var=pd.DataFrame(index=[f"g{i}" for i in range(8)]),
    )


def _write(adata, path, nullable: bool, zarr_format=None):
    """Written as anndata writes pandas 3 text (a nullable text array of values and a mask), or as a plain
    text array, as older anndata and other writers do; a zarr store in ``zarr_format`` (default zarr's)."""
    formats = zarr.config.set({"default_zarr_format": zarr_format}) if zarr_format else contextlib.nullcontext()
    with warnings.catch_warnings(), ad.settings.override(allow_write_nullable_strings=nullable), formats:
        warnings.simplefilter("ignore")  # anndata's note on the zarr format it writes
        # text columns kept as text: a column with missing labels would be saved as categories
        getattr(adata, "write_zarr" if path.suffix == ".zarr" else "write_h5ad")(
            path, convert_strings_to_categoricals=False
        )


def _text_as_str(frame):
    """anndata reads a plain text column of a zarr store as Python objects (and of an h5ad file as text):
    ``lumora.read`` holds both as pandas' text."""
    return frame.astype({c: "str" for c in frame.columns if frame[c].dtype == object})


@pytest.fixture(
    params=[("h5ad", True), ("zarr", True), ("zarr2", True), ("h5ad", False), ("zarr", False), ("zarr2", False)],
    ids=["h5ad-nullable", "zarr-nullable", "zarr2-nullable", "h5ad-plain", "zarr-plain", "zarr2-plain"],
)
def stored(request, tmp_path, monkeypatch):
    monkeypatch.setattr("lumora._open._TEXT_ROWS", 64)  # several slices even on a small dataset
    suffix, nullable = request.param
    suffix, zarr_format = ("zarr", 2) if suffix == "zarr2" else (suffix, None)
    dataset = _dataset(NAMES)
    if not nullable:
        # a plain text array holds no missing label
        dataset.obs["note"] = pd.array(
            [f"missing {i}" if pd.isna(v) else v for i, v in enumerate(dataset.obs["note"])], dtype="str"
        )
    path = tmp_path / f"d.{suffix}"
    _write(dataset, path, nullable, zarr_format)
    return path


def _engine_built(index) -> bool:
    return "_engine" in getattr(index, "_cache", {})


def test_names_and_text_held_compactly_and_as_anndata_reads_them(stored):
    adata = lumora.read(stored)
    reference = ad.read_h5ad(stored) if stored.suffix == ".h5ad" else ad.read_zarr(stored)
    # one piece each: a selection of cells from an array in pieces joins them first, a copy of every name
    assert arrow_text(adata.obs_names).num_chunks == arrow_text(adata.obs["note"]).num_chunks == 1
    assert adata.obs_names.tolist() == NAMES
    pd.testing.assert_index_equal(adata.obs_names, reference.obs_names)
    pd.testing.assert_frame_equal(adata.obs, _text_as_str(reference.obs))
    # uniqueness was counted on the Arrow array and kept: pandas built no hash table of Python strings for it
    assert adata.obs_names.is_unique and not _engine_built(adata.obs_names)


def test_names_round_trip_through_a_save_as_anndata_stores_them(stored, tmp_path):
    adata = lumora.read(stored)
    reference = ad.read_h5ad(stored) if stored.suffix == ".h5ad" else ad.read_zarr(stored)
    adata.write_h5ad(tmp_path / "saved.h5ad")
    reference.write_h5ad(tmp_path / "plain.h5ad")
    saved = ad.read_h5ad(tmp_path / "saved.h5ad")
    assert saved.obs_names.tolist() == NAMES
    pd.testing.assert_frame_equal(saved.obs, _text_as_str(reference.obs))
    import h5py

    with h5py.File(tmp_path / "saved.h5ad") as a, h5py.File(tmp_path / "plain.h5ad") as b:
        # a text column anndata reads as Python objects (a zarr store's plain text array) is saved as pandas' text
        # is, as a column of an h5ad file would be
        for key in ("obs/_index",) + (("obs/note",) if reference.obs["note"].dtype != object else ()):
            assert dict(a[key].attrs) == dict(b[key].attrs), key


def _text_array(folder, zarr_format, values, chunk):
    from anndata.io import write_elem

    group = zarr.open_group(folder, mode="w", zarr_format=zarr_format)
    write_elem(group, "names", np.array(values, dtype=object), dataset_kwargs={"chunks": (chunk,)})
    return zarr.open_group(folder, mode="r")["names"]


@pytest.mark.parametrize("in_a_loop", [False, True], ids=["plain", "in-a-running-loop"])
@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("damage", ["none", "chunk missing", "chunk damaged"])
def test_zarr_text_decoded_in_one_thread_as_zarr_decodes_it(damage, zarr_format, in_a_loop, tmp_path, monkeypatch):
    """zarr decodes on a pool of threads, whose arenas glibc keeps: text is decoded by zarr in the reading thread
    instead (in one thread of lumora's where the reading thread runs an event loop, as a notebook's does), the
    same labels; a chunk without a file is the fill value zarr gives, and a damaged one is refused as zarr
    refuses it."""
    import asyncio

    from lumora import _open

    monkeypatch.setattr("lumora._open._TEXT_ROWS", 64)
    names = _text_array(tmp_path / "d.zarr", zarr_format, NAMES, chunk=50)
    # format 2: the third chunk's file; format 3: the file of the one shard that holds every chunk
    chunk_file = tmp_path / "d.zarr" / "names" / ("2" if zarr_format == 2 else "c/0")
    if damage == "chunk missing":
        chunk_file.unlink()
    elif damage == "chunk damaged":
        chunk_file.write_bytes(chunk_file.read_bytes()[:40] + b"\0" * 100)

    def read():
        if not in_a_loop:
            return _open._read_text(names)

        async def inside():
            return _open._read_text(names)

        return asyncio.run(inside())

    def by_zarr():
        with monkeypatch.context() as m:
            m.setattr(_open, "_read_in_one_thread", lambda elem: contextlib.nullcontext())
            return read()

    if damage == "chunk damaged":
        with pytest.raises(Exception) as in_one_thread:
            read()
        with pytest.raises(type(in_one_thread.value)):
            by_zarr()
        return
    got = read().tolist()
    assert got == by_zarr().tolist()
    assert got == NAMES if damage == "none" else got != NAMES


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


UNIQUENESS = [
    (["a", "b", "c"], True),
    (["a", "b", "a"], False),
    (["a", None, None], False),
    (["a", None, "b"], True),
    (["", "a", ""], False),
    (["ab", "ba", "a", "b", ""], True),
    (["자연", "자연 ", "자연/NK"], True),
    ([], True),
]


@pytest.mark.parametrize("collide", [False, True], ids=["hashed", "every-hash-colliding"])
@pytest.mark.parametrize("names, unique", UNIQUENESS)
def test_uniqueness_counted_as_pandas_counts(names, unique, collide, monkeypatch):
    from lumora import _text

    if collide:  # labels are compared as text where hashes agree: a collision is no repeat
        monkeypatch.setattr(_text, "_label_hashes", lambda values: np.zeros(len(values), dtype=np.uint64))
    monkeypatch.setattr(_text, "_HASH_ROWS", 2)  # labels hashed in several slices
    index = pd.Index(names, dtype="str")
    assert _text.names_unique(index) is unique == pd.Index(names, dtype=object).is_unique
    assert _text.duplicated_names(index) is index[index.notna()].astype(object).has_duplicates


def test_repeats_found_among_many_names():
    from lumora._text import duplicated_names

    rng = np.random.default_rng(0)
    names = [f"c{i}_ACGT-{rng.integers(3)}" for i in range(20_000)]
    assert not duplicated_names(pd.Index(names, dtype="str"))
    names[17_000] = names[3]
    assert duplicated_names(pd.Index(names, dtype="str"))


def test_repeated_names_warn_as_anndata_warns(tmp_path):
    path = tmp_path / "d.h5ad"
    _write(_dataset(["same"] * N), path, nullable=True)
    with pytest.warns(UserWarning, match=r"Observation names are not unique"):
        adata = lumora.read(path)
    assert not adata.obs_names.is_unique


@pytest.fixture(scope="module")
def prepared_file(tmp_path_factory):
    from support.dataset import make_dataset

    path = tmp_path_factory.mktemp("names") / "prepared.h5ad"
    make_dataset(n_cells=N * 2).write_h5ad(path)
    return path


CD8 = "CD8+ T cell"
CALLS = [
    ("prepare.deg", {}),
    ("prepare.check", {}),
    ("plot_degs_gene_ranking", {"target_cells": [CD8]}),
    ("plot_umap", {"items_to_plot": ["condition", "celltype_minor", "CD3E"]}),
    ("plot_markers_and_expression_dot", {"target_cell": CD8, "deg_key": "DEG"}),
    ("plot_violin_for_gene_expression_with_signif_difference", {"target_genes": ["CD3E", "MS4A1"]}),
    ("plot_box_for_gene_expression_with_signif_difference", {"target_genes": ["CD3E", "MS4A1"]}),
    ("plot_celltype_population", {}),
    ("plot_cnv_heatmap", {}),
]


@pytest.mark.parametrize("call, kwargs", CALLS, ids=[c for c, _ in CALLS])
def test_prepare_and_the_tools_never_hash_the_names(prepared_file, call, kwargs):
    """pandas' hash table of the names, once built, stays with them: some 115 bytes a cell for Arrow text
    (a Python object per name and the table), over a gigabyte at ten million cells."""
    import matplotlib.pyplot as plt

    from lumora import prepare, toolhub

    adata = lumora.read(prepared_file)
    fn = getattr(prepare, call.split(".")[1]) if call.startswith("prepare.") else getattr(toolhub, call)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fn(adata, **kwargs)
    plt.close("all")
    assert not _engine_built(adata.obs_names)
