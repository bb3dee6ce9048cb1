"""zarr stores in either format, for tests that write one and then reach into its files.

anndata writes zarr format 2 or 3 depending on its release (0.12 writes 2 unless
``settings.zarr_write_format`` says 3; 0.14 has no such setting and writes what zarr's
``default_zarr_format`` says, 3 unless set), and format 3 names its chunk files otherwise
(``c/0`` beside ``zarr.json``, where format 2 has ``0`` beside ``.zarray``) and may put
many chunks in one shard file.  :func:`chunk_files` reads an array's own metadata to find
its files, so a test damages "the second chunk of X/data" in any format.
"""

from __future__ import annotations

import contextlib
import itertools
import json
import math
from pathlib import Path

import pytest


def zarr_major() -> int:
    import zarr

    return int(zarr.__version__.split(".")[0])


@contextlib.contextmanager
def writing_zarr_format(fmt: int):
    """anndata's ``write_zarr`` writes zarr format ``fmt`` inside; a skip where this stack cannot write it."""
    import anndata

    if fmt == 3 and zarr_major() < 3:
        pytest.skip("zarr format 3 needs zarr 3, and this stack has zarr 2")
    if hasattr(anndata.settings, "zarr_write_format"):
        with anndata.settings.override(zarr_write_format=fmt):
            yield
    elif zarr_major() >= 3:
        import zarr

        with zarr.config.set({"default_zarr_format": fmt}):
            yield
    elif fmt == 2:
        yield
    else:  # pragma: no cover - no anndata release pairs these
        pytest.skip("this anndata cannot be told which zarr format to write")


def node_format(folder) -> int | None:
    """The zarr format of the group or array stored in ``folder``, None where there is none."""
    folder = Path(folder)
    if (folder / ".zarray").is_file() or (folder / ".zgroup").is_file():
        return 2
    if (folder / "zarr.json").is_file():
        return 3
    return None


def is_array(folder) -> bool:
    folder = Path(folder)
    if (folder / ".zarray").is_file():
        return True
    meta = folder / "zarr.json"
    return meta.is_file() and json.loads(meta.read_text()).get("node_type") == "array"


def chunk_files(folder) -> list[Path]:
    """The files an array stored in ``folder`` keeps its chunks in (its shards, when sharded), in C order
    over its grid of chunks, present or not, as its metadata names them."""
    folder = Path(folder)
    if (folder / ".zarray").is_file():
        meta = json.loads((folder / ".zarray").read_text())
        grid = [math.ceil(n / c) for n, c in zip(meta["shape"], meta["chunks"], strict=False)]
        separator = meta.get("dimension_separator") or "."

        def key(index):
            return separator.join(map(str, index)) or "0"
    else:
        meta = json.loads((folder / "zarr.json").read_text())
        if meta.get("node_type") != "array":
            raise ValueError(f"{folder} holds no zarr array")
        # the regular grid's chunk shape is that of the shards for a sharded array: a shard is one file
        outer = meta["chunk_grid"]["configuration"]["chunk_shape"]
        grid = [math.ceil(n / c) for n, c in zip(meta["shape"], outer, strict=False)]
        encoding = meta.get("chunk_key_encoding", {"name": "default"})
        name = encoding["name"]
        separator = encoding.get("configuration", {}).get("separator", "/" if name == "default" else ".")

        def key(index):
            if name == "default":
                return separator.join(["c", *map(str, index)])
            return separator.join(map(str, index)) or "0"

    return [folder.joinpath(*key(index).split("/")) for index in itertools.product(*map(range, grid))]


def is_sharded(folder) -> bool:
    meta = Path(folder) / "zarr.json"
    if not meta.is_file():
        return False
    codecs = json.loads(meta.read_text()).get("codecs", [])
    return any(codec.get("name") == "sharding_indexed" for codec in codecs)


def text_array(store, name: str) -> str:
    """The name of the array holding the text element ``name`` of a zarr ``store``: ``name`` itself, or its
    ``values`` where anndata wrote pandas 3's text as a "nullable-string-array" group of values and a mask."""
    folder = Path(store).joinpath(*name.split("/"))
    return name if is_array(folder) else f"{name}/values"


def rechunk_array(store, name: str, n_chunks: int) -> Path:
    """The array ``name`` of the zarr ``store`` written again in chunks of ``len / n_chunks`` (rounded up) along its
    first axis, its attributes and fill value kept, as a large store's are; the array's folder."""
    import zarr

    parent, _, leaf = name.rpartition("/")
    # opened from its files: a consolidated listing kept in a subgroup would lose the new array
    root = zarr.open_group(store, mode="r+", use_consolidated=False)
    group = root[parent] if parent else root
    array = group[leaf]
    values, attrs, dtype, fill = array[:], dict(array.attrs), array.dtype, array.fill_value
    del group[leaf]
    chunks = (-(-values.shape[0] // n_chunks), *values.shape[1:])
    new = group.create_array(leaf, shape=values.shape, dtype=dtype, chunks=chunks, fill_value=fill)
    new[:] = values
    new.attrs.update(attrs)
    zarr.consolidate_metadata(store)  # anndata opens a store by its consolidated metadata
    folder = Path(store).joinpath(*name.split("/"))
    assert len(chunk_files(folder)) > 1
    return folder


def claim_shape(folder, length: int) -> None:
    """The metadata of the one-dimensional array in ``folder`` rewritten to claim ``length`` values in chunks
    (shards) of one, its chunk files left as they are; the store's consolidated metadata is rewritten to match."""
    import zarr

    folder = Path(folder)
    if (folder / ".zarray").is_file():
        meta = json.loads((folder / ".zarray").read_text())
        meta["shape"], meta["chunks"] = [length], [1]
        (folder / ".zarray").write_text(json.dumps(meta))
    else:
        meta = json.loads((folder / "zarr.json").read_text())
        meta["shape"] = [length]
        meta["chunk_grid"]["configuration"]["chunk_shape"] = [1]
        for codec in meta.get("codecs", []):
            if codec.get("name") == "sharding_indexed":
                codec["configuration"]["chunk_shape"] = [1]
        (folder / "zarr.json").write_text(json.dumps(meta))
    store = next(p for p in folder.parents if p.suffix == ".zarr")
    zarr.consolidate_metadata(store)
