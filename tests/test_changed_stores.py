"""A dataset is read as the file or store that was opened.

Damage found at opening (a truncated file, a store missing chunks zarr would read as zeros, a damaged element, no
matrix) is refused by ``lumora.read`` in one line naming the path and the element.  A file or store changed after
opening (written over in place by anndata with HDF5's file locking off, a chunk deleted, the store deleted or
rewritten) is refused by the tools before they read and by the assistant's save before and after it writes, with
the cause, and nothing is written.
"""

import json
import os
import re
import shutil
import subprocess
import sys

import anndata as ad
import numpy as np
import pytest
import zarr
from support.dataset import make_dataset
from support.planted import PLANTED_DE
from support.shared import shared_folder, what_umap_and_violin_read, write_zarr_store
from support.zarr_stores import (
    chunk_files,
    claim_shape,
    is_array,
    is_sharded,
    node_format,
    rechunk_array,
    text_array,
    writing_zarr_format,
)

import lumora
from lumora._identity import DamagedStore, StoreChanged
from lumora._open import UnsupportedDataset
from lumora.toolhub import TOOL_FUNCS

pytest.importorskip("dask")

UMAP_GENES = ("plot_umap", {"items_to_plot": PLANTED_DE["up"][:1]})
VIOLIN = ("plot_violin_for_gene_expression_with_signif_difference", {"target_genes": PLANTED_DE["up"][:2]})
WHEN = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9}"
DAMAGED = "the {} is damaged or was not completely written. Write it again from its source."


@pytest.fixture(scope="module")
def datasets():
    """Two datasets of the same shape with other counts: the opened one, and the one written over it."""
    return what_umap_and_violin_read(make_dataset()), what_umap_and_violin_read(make_dataset(seed=1))


# The layouts a store comes in: zarr format 2 (chunk files "0", "1", ... beside ".zarray"), format 3 (chunk files
# "c/0", ... beside "zarr.json") and format 3 with several chunks to a shard file (as anndata 0.14 writes it).
LAYOUTS = ["zarr 2", "zarr 3", "zarr 3 sharded"]


@pytest.fixture(scope="module")
def zarr_stores(datasets, tmp_path_factory):
    """``zarr_stores(layout)``: the two datasets as chunked zarr stores in that layout, written once per layout in
    the session (a prepared dataset's many results are slow to write to zarr), copied for each test."""
    made = {}

    def write(folder, layout):
        if layout.endswith("sharded"):  # the unsharded store of the format, its matrix sharded
            for store in stores(layout.removesuffix(" sharded")):
                _rechunk_matrix(_copy_store(store, folder / store.name), layout=layout)
        else:
            for i, adata in enumerate(datasets):
                _chunked_zarr(adata, folder / f"{i}.zarr", layout=layout)

    def stores(layout):
        if layout not in made:
            folder = shared_folder(
                tmp_path_factory, f"changed {layout}".replace(" ", "_"), lambda folder: write(folder, layout)
            )
            made[layout] = [folder / f"{i}.zarr" for i in range(len(datasets))]
        return made[layout]

    return stores


def _copy_store(store, path):
    shutil.copytree(store, path)
    return path


def _chunked_zarr(adata, path, n_chunks=4, layout="zarr 3"):
    """``adata`` as a zarr store in ``layout`` whose matrix arrays each hold ``n_chunks`` chunk files, as a large
    store's do."""
    with writing_zarr_format(int(layout.split()[1])):
        write_zarr_store(adata, path)
    return _rechunk_matrix(path, n_chunks, layout)


def _rechunk_matrix(path, n_chunks=4, layout="zarr 3"):
    """The arrays of the store's matrix written again in ``n_chunks`` chunk files each (shards of two chunks each,
    sharded)."""
    fmt, sharded = int(layout.split()[1]), layout.endswith("sharded")
    X = zarr.open_group(path, mode="r+")["X"]
    for part in ("data", "indices", "indptr"):
        values = X[part][:]
        del X[part]
        step = -(-values.size // n_chunks)
        grid = {"chunks": (-(-step // 2),), "shards": (2 * -(-step // 2),)} if sharded else {"chunks": (step,)}
        X.create_array(part, shape=values.shape, dtype=values.dtype, **grid)[:] = values
    zarr.consolidate_metadata(path)  # anndata opens a store by its consolidated metadata
    assert node_format(path / "X" / "data") == fmt and is_sharded(path / "X" / "data") == sharded
    assert len(chunk_files(path / "X" / "data")) == n_chunks
    return path


def _rel(path, store):
    return path.relative_to(store).as_posix()


def _tool(adata, call):
    name, kwargs = call
    return TOOL_FUNCS[name](adata, show=False, **kwargs)


# ---------------------------------------------------------------------------
# opening
# ---------------------------------------------------------------------------


def _missing_chunk(part, index):
    def damage(path):
        chunk = chunk_files(path / "X" / part)[index]
        os.remove(chunk)
        return (
            f"{path}: X/{part} lacks 1 of its 4 chunks (the first: {_rel(chunk, path)}), which would read as "
            "zeros: the store is incomplete. Copy or write it again from its source."
        )

    return damage


def _truncated(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 3])
    return re.compile(
        re.escape(f"{path} cannot be opened as an .h5ad file (OSError: ")
        + r"[^\n]*truncated file"
        + r"[^\n]*"
        + re.escape("): " + DAMAGED.format("file"))
        + "$"
    )


def _no_matrix(path):
    import h5py

    with h5py.File(path, "r+") as f:
        del f["X"]
    return (
        f"{path} holds no matrix X, which the tools read the expression from. Open a dataset written with its "
        "matrix (adata.X set when it was written)."
    )


#: A blosc header (zarr 2's codec) over garbage: numcodecs decodes by the sizes the header claims, so decoding these
#: bytes read past their end and crashed the process in one of three tries.
_GARBAGE_CHUNK = bytes.fromhex(
    "0201210435b4b05c20790f27afad1c7d698a2f1f02000dc6259ed2d118a882fb"
    "04651b9e36fd7b593b5eaeb64a3912d7388880af6700ef73ae9b49372fe9ca24"
)


def _damaged_obs_chunk(path):
    array = next(p for p in (path / "obs").iterdir() if is_array(p) and chunk_files(p)[0].is_file())
    chunk = chunk_files(array)[0]
    chunk.write_bytes(_GARBAGE_CHUNK)
    detail = r"[^\n]*"
    if (array / ".zarray").is_file():  # blosc's chunk: refused by its header, before anything decodes it
        key = chunk.relative_to(array).as_posix()
        claimed = int.from_bytes(_GARBAGE_CHUNK[12:16], "little")
        detail = re.escape(f"chunk obs/{array.name}/{key} holds 64 bytes where its blosc header gives {claimed}")
    return re.compile(
        re.escape(f"{path}: obs cannot be read (") + detail + re.escape("): " + DAMAGED.format("store")) + "$"
    )


_ZARR_DAMAGE = [
    (_missing_chunk("data", 2), "data chunk missing"),
    (_missing_chunk("indices", 0), "indices chunk missing"),
    (_missing_chunk("indptr", 1), "indptr chunk missing"),
    (_damaged_obs_chunk, "obs chunk damaged"),
]


@pytest.mark.parametrize(
    "fmt, damage, error",
    [
        *(
            pytest.param(layout, damage, DamagedStore, id=f"{layout} {name}")
            for layout in LAYOUTS
            for damage, name in _ZARR_DAMAGE
        ),
        pytest.param("h5ad", _truncated, DamagedStore, id="truncated h5ad"),
        pytest.param("h5ad", _no_matrix, UnsupportedDataset, id="h5ad without X"),
    ],
)
@pytest.mark.parametrize("dask", [False, True], ids=["read", "read dask"])
def test_opening_refuses_damage_naming_the_path_and_element(zarr_stores, datasets, tmp_path, fmt, damage, error, dask):
    memory, _ = datasets
    if fmt == "h5ad":
        path = tmp_path / "data.h5ad"
        memory.write_h5ad(path)
    else:
        path = _copy_store(zarr_stores(fmt)[0], tmp_path / "data.zarr")
    expected = damage(path)
    with pytest.raises(error) as caught:
        lumora.read(path, dask=dask)
    message = str(caught.value)
    assert "\n" not in message
    if isinstance(expected, str):
        assert message == expected
    else:
        assert expected.match(message), message


def _categories(adata):
    return next(c for c in adata.obs.columns if hasattr(adata.obs[c], "cat") and len(adata.obs[c].cat.categories) > 4)


@pytest.mark.parametrize("layout", LAYOUTS[:2])
def test_a_store_missing_a_chunk_of_names_labels_or_an_embedding_is_refused(zarr_stores, datasets, tmp_path, layout):
    memory = datasets[0]
    column = _categories(memory)
    source = _copy_store(zarr_stores(layout)[0], tmp_path / "source.zarr")
    # pandas 3's text is written as a group of values and a mask: its values are what a lost chunk empties
    arrays = {
        text_array(source, "obs/_index"): "empty names",
        text_array(source, f"obs/{column}/categories"): "empty labels",
        "obsm/X_umap": "zeros",
    }
    for name in arrays:
        rechunk_array(source, name, 4)
    opened = lumora.read(source)  # chunked so, intact: read as written
    assert list(opened.obs_names) == list(memory.obs_names)
    assert (opened.obsm["X_umap"] == memory.obsm["X_umap"]).all()
    assert list(opened.obs[column].cat.categories) == list(memory.obs[column].cat.categories)
    for name, reads_as in arrays.items():
        path = _copy_store(source, tmp_path / f"{name.replace('/', '_')}.zarr")
        chunks = chunk_files(path.joinpath(*name.split("/")))
        chunk = chunks[1]
        os.remove(chunk)
        with pytest.raises(DamagedStore) as caught:
            lumora.read(path)
        assert str(caught.value) == (
            f"{path}: {name} lacks 1 of its {len(chunks)} chunks (the first: {_rel(chunk, path)}), which would read as "
            f"{reads_as}: the store is incomplete. Copy or write it again from its source."
        )


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", ["X/data", "X/indices", "obs/_index"])
def test_a_store_claiming_more_chunks_than_its_files_is_refused_at_once(
    zarr_stores, tmp_path, monkeypatch, layout, name
):
    from zarr.core.metadata import ArrayV2Metadata, ArrayV3Metadata

    path = _copy_store(zarr_stores(layout)[0], tmp_path / "data.zarr")
    name = text_array(path, name)
    claim_shape(path.joinpath(*name.split("/")), 10**12)
    # opening takes time after the files stored, never after the chunks claimed: a walk over the claimed grid
    # (10**12 keys) would not end, so it is stopped well before that
    for meta in (ArrayV2Metadata, ArrayV3Metadata):
        encode, calls = meta.encode_chunk_key, [0]

        def counted(self, coords, encode=encode, calls=calls):
            calls[0] += 1
            if calls[0] > 10**6:
                raise AssertionError("opening went over the chunks the metadata claims")
            return encode(self, coords)

        monkeypatch.setattr(meta, "encode_chunk_key", counted)
    with pytest.raises(DamagedStore) as caught:
        lumora.read(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: {name} lacks ") and f" of its {10**12} chunks" in message, message


def _indices_declared_int8(path):
    folder = path / "X" / "indices"
    if (folder / ".zarray").is_file():
        meta = json.loads((folder / ".zarray").read_text())
        meta["dtype"] = "|i1"
        (folder / ".zarray").write_text(json.dumps(meta))
    else:
        meta = json.loads((folder / "zarr.json").read_text())
        meta["data_type"] = "int8"
        (folder / "zarr.json").write_text(json.dumps(meta))
    zarr.consolidate_metadata(path)
    return f"{path}: X/indices is stored as int8, which cannot number its "


def _shape_unlike_obs(path):
    X = zarr.open_group(path, mode="r+")["X"]
    n, m = X.attrs["shape"]
    X.attrs["shape"] = [n, m + 7]
    zarr.consolidate_metadata(path)
    return f"{path}: X is {n} × {m + 7} by its shape, where .obs has {n} cells and .var {m} genes"


@pytest.mark.parametrize("layout", LAYOUTS[:2])
@pytest.mark.parametrize("damage", [_indices_declared_int8, _shape_unlike_obs], ids=["indices int8", "shape"])
def test_a_matrix_unlike_its_declared_form_is_refused_at_opening(zarr_stores, tmp_path, layout, damage):
    path = _copy_store(zarr_stores(layout)[0], tmp_path / "data.zarr")
    start = damage(path)
    with pytest.raises(DamagedStore) as caught:
        lumora.read(path)
    assert str(caught.value).startswith(start) and str(caught.value).endswith(DAMAGED.format("store")), caught.value


@pytest.mark.parametrize("layout", LAYOUTS[:2])
def test_a_column_longer_than_the_names_is_refused_before_it_is_read(zarr_stores, datasets, tmp_path, layout):
    # the names may be one array or, as pandas 3's text, a group of values and a mask: either way they count
    path = _copy_store(zarr_stores(layout)[0], tmp_path / "data.zarr")
    name = f"obs/{_categories(datasets[0])}/codes"
    claim_shape(path.joinpath(*name.split("/")), 10**12)
    with pytest.raises(DamagedStore) as caught:
        lumora.read(path)
    assert str(caught.value) == (
        f"{path}: {name} holds {10**12} values for the {datasets[0].n_obs} names of .obs: " + DAMAGED.format("store")
    )


@pytest.mark.parametrize("layout", LAYOUTS[:2])
def test_a_truncated_chunk_is_refused_naming_the_store_and_the_array(zarr_stores, tmp_path, layout):
    path = _copy_store(zarr_stores(layout)[0], tmp_path / "data.zarr")
    adata = lumora.read(path)
    chunk = chunk_files(path / "X" / "data")[1]
    chunk.write_bytes(chunk.read_bytes()[:40])
    # after opening: the chunk is not the one opened
    with pytest.raises(StoreChanged, match=re.escape(f"(the {_rel(chunk, path)} file's size went from ")):
        _tool(adata, VIOLIN)
    # before opening: refused where it is read
    with pytest.raises(DamagedStore) as caught:
        _tool(lumora.read(path), VIOLIN)
    message = str(caught.value)
    assert message.startswith(f"{path}: X cannot be read (") and message.endswith(DAMAGED.format("store")), message


@pytest.mark.parametrize("layout", LAYOUTS)
def test_leading_chunks_of_empty_rows_are_no_damage(tmp_path, layout):
    # zarr's writer leaves out chunks holding nothing but zeros: the row pointers of empty leading rows
    import scipy.sparse as sp

    X = sp.random(400, 30, density=0.2, format="csr", dtype=np.float32, random_state=0)
    X[:150] = 0
    X.eliminate_zeros()
    path = _chunked_zarr(ad.AnnData(X=X), tmp_path / "data.zarr", layout=layout)
    first, second = chunk_files(path / "X" / "indptr")[:2]
    assert not first.exists() and second.exists()
    assert (lumora.read(path).X[:200].toarray() == X[:200].toarray()).all()


# ---------------------------------------------------------------------------
# changed after opening
# ---------------------------------------------------------------------------


def _write_over_in_place(source, path):
    """anndata's writer puts ``source`` into the file at ``path``, the same inode, with HDF5's locking off."""
    inode = path.stat().st_ino
    env = {**os.environ, "HDF5_USE_FILE_LOCKING": "FALSE"}
    subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys, anndata; anndata.read_h5ad(sys.argv[1]).write_h5ad(sys.argv[2])",
            str(source),
            str(path),
        ],
        env=env,
        check=True,
    )
    assert path.stat().st_ino == inode


def _open_h5ad(path, kind):
    if kind == "backed":
        return ad.read_h5ad(path, backed="r"), f"anndata.read_h5ad({str(path)!r}, backed='r')"
    dask = kind == "read dask"
    return lumora.read(path, dask=dask), f"lumora.read({str(path)!r}{', dask=True' if dask else ''})"


def _changed(path, cause, doing, reopen):
    return re.compile(
        re.escape(f"{path} changed since it was opened (")
        + cause
        + re.escape(f"), so its matrix X may now be another dataset's; nothing was {doing}. Open it again: {reopen}")
        + "$"
    )


@pytest.mark.parametrize("kind", ["backed", "read", "read dask"])
def test_an_h5ad_written_over_in_place_is_refused_by_tools_and_saves(fake_llm, datasets, tmp_path, kind):
    from lumora.lumora_main import lumora as assistant

    memory, other = datasets
    path, source, target = tmp_path / "data.h5ad", tmp_path / "other.h5ad", tmp_path / "saved.h5ad"
    memory.write_h5ad(path)
    other.write_h5ad(source)
    target.write_bytes(b"the user's earlier file")
    adata, reopen = _open_h5ad(path, kind)
    bot = assistant("sk-test", "gpt-5", adata)
    _write_over_in_place(source, path)
    # a file written over keeps its inode: its size or modification time tell it, through the descriptor too
    cause = rf"its (size went from \d+ to \d+ bytes|modification time went from {WHEN} to {WHEN})"
    for call in (UMAP_GENES, VIOLIN):
        with pytest.raises(StoreChanged, match=_changed(path, cause, "read", reopen)):
            _tool(bot.adata, call)
    with pytest.raises(StoreChanged, match=_changed(path, cause, "saved", reopen)):
        bot.write_h5ad(str(target))
    assert target.read_bytes() == b"the user's earlier file"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.h5ad", "other.h5ad", "saved.h5ad"]


def test_a_save_refuses_a_file_written_over_while_it_is_copied(fake_llm, datasets, tmp_path, monkeypatch):
    from lumora.lumora_main import backed_save
    from lumora.lumora_main import lumora as assistant

    memory, other = datasets
    path, source, target = tmp_path / "data.h5ad", tmp_path / "other.h5ad", tmp_path / "saved.h5ad"
    memory.write_h5ad(path)
    other.write_h5ad(source)
    bot = assistant("sk-test", "gpt-5", ad.read_h5ad(path, backed="r"))
    copy = backed_save._copy_through

    def copy_then_written_over(h5file, into):
        copy(h5file, into)
        _write_over_in_place(source, path)

    monkeypatch.setattr(backed_save, "_copy_through", copy_then_written_over)
    with pytest.raises(StoreChanged, match="nothing was saved"):
        bot.write_h5ad(str(target))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.h5ad", "other.h5ad"]


def _delete_chunk(path, other):
    chunk = chunk_files(path / "X" / "data")[1]
    os.remove(chunk)
    # the directory the chunk file was in: X/data in format 2, X/data/c in format 3
    return rf"the {re.escape(_rel(chunk.parent, path))} directory's modification time went from {WHEN} to {WHEN}"


def _delete_store(path, other):
    shutil.rmtree(path)
    return "it is no longer there"


def _rewrite_store(path, other):
    shutil.rmtree(path)
    _copy_store(other, path)
    return rf"the X(/\w+)* directory's modification time went from {WHEN} to {WHEN}"


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize(
    "change", [_delete_chunk, _delete_store, _rewrite_store], ids=["chunk deleted", "store deleted", "store rewritten"]
)
@pytest.mark.parametrize("dask", [False, True], ids=["read", "read dask"])
def test_a_zarr_store_changed_after_opening_is_refused(fake_llm, zarr_stores, tmp_path, change, dask, layout):
    from lumora.lumora_main import lumora as assistant

    stores = zarr_stores(layout)
    path, target = _copy_store(stores[0], tmp_path / "data.zarr"), tmp_path / "saved.h5ad"
    bot = assistant("sk-test", "gpt-5", lumora.read(path, dask=dask))
    _tool(bot.adata, VIOLIN)  # unchanged: read as opened
    cause = change(path, stores[1])
    expected = _changed(path, cause, "read", f"lumora.read({str(path)!r}{', dask=True' if dask else ''})")
    for call in (UMAP_GENES, VIOLIN):
        with pytest.raises(StoreChanged, match=expected):
            _tool(bot.adata, call)
    with pytest.raises(StoreChanged, match="nothing was saved"):
        bot.write_h5ad(str(target))
    assert not target.exists() and not [p for p in tmp_path.iterdir() if p.name.startswith(".lumora")]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_values_changed_under_the_same_size_and_time_are_refused(zarr_stores, tmp_path, layout):
    # a file system that keeps coarse modification times: the checksum of the matrix's ends tells the change
    path = _copy_store(zarr_stores(layout)[0], tmp_path / "data.zarr")
    adata = lumora.read(path)
    chunk = chunk_files(path / "X" / "indptr")[-1]
    times = os.stat(chunk).st_atime_ns, os.stat(chunk).st_mtime_ns
    # every directory from X down to the chunk file's (X/indptr/c in format 3)
    dirs = {d: os.stat(d).st_mtime_ns for d in (chunk.parent, *chunk.parent.parents) if d.is_relative_to(path / "X")}
    array = zarr.open_array(path / "X" / "indptr", mode="r+")
    array[-1:] = array[-1:] + 1
    os.utime(chunk, ns=times)
    for d, mtime in dirs.items():
        os.utime(d, ns=(mtime, mtime))
    # (where the chunk's compressed size changed with its values, the size tells it first)
    size = rf"the {re.escape(_rel(chunk, path))} file's size went from \d+ to \d+ bytes"
    with pytest.raises(StoreChanged, match=rf"\((the stored values of X/indptr differ|{size})\)"):
        _tool(adata, VIOLIN)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("part", ["data", "indices"])
def test_a_chunk_in_the_middle_written_over_in_place_is_refused(zarr_stores, tmp_path, layout, part):
    # cp over the chunk file: the same inode, its directory untouched, and neither end of the array changed
    stores = zarr_stores(layout)
    path = _copy_store(stores[0], tmp_path / "data.zarr")
    adata = lumora.read(path)
    _tool(adata, VIOLIN)
    chunk = chunk_files(path / "X" / part)[1]
    inode = chunk.stat().st_ino
    shutil.copyfile(chunk_files(stores[1] / "X" / part)[1], chunk)
    assert chunk.stat().st_ino == inode
    cause = rf"the {re.escape(_rel(chunk, path))} file's (size went from \d+ to \d+ bytes|modification time went from {WHEN} to {WHEN})"
    with pytest.raises(StoreChanged, match=_changed(path, cause, "read", f"lumora.read({str(path)!r})")):
        _tool(adata, VIOLIN)


def test_a_dataset_saved_over_its_own_file_stays_usable(fake_llm, datasets, tmp_path):
    from lumora.lumora_main import lumora as assistant

    memory, _ = datasets
    path = tmp_path / "data.h5ad"
    memory.write_h5ad(path)
    bot = assistant("sk-test", "gpt-5", lumora.read(path, dask=True))
    bot.write_h5ad(str(path))  # the file under the name is new, with this dataset's matrix
    _tool(bot.adata, VIOLIN)
    bot.write_h5ad(str(path))
    saved = ad.read_h5ad(path)
    assert (saved.X != memory.X).nnz == 0
