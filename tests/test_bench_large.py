"""The large benchmark's zarr store written straight from its builder equals the one copied from its h5ad file."""

import json
import pathlib
import sys

import anndata as ad
import numpy as np
import pytest
import zarr
from anndata.tests.helpers import assert_equal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))
import bench_large

N_CELLS = 3_500  # three whole repeats of the builder and a part of one


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """Both stores at small sizes: repeats of 1,000 cells, chunks of 16,384 elements (a repeat's counts fill
    several, and its end falls inside one), writes of two chunks, the dense arrays in chunks of 1,500 rows."""
    folder = tmp_path_factory.mktemp("large")
    with pytest.MonkeyPatch.context() as mp:
        for name, value in [
            ("CHUNK_CELLS", 1_000),
            ("N_GENES", 300),
            ("ZARR_ROWS", 1_500),
            ("ZARR_CHUNK", 1 << 14),
            ("WRITE_CHUNKS", 2),
            ("WRITES_IN_FLIGHT", 3),
        ]:
            mp.setattr(bench_large, name, value)
        # Writing the builder's many stored results is most of the time at this size: a few of each kind.
        uns = bench_large._large_uns
        mp.setattr(
            bench_large,
            "_large_uns",
            lambda t: {
                k: v
                for k, v in uns(t).items()
                if k in ("analysis_parameters", "cnv", "usr_param", "lut_sample_to_cond", "CCI")
            },
        )
        direct = folder / "direct.zarr"
        bench_large.write_zarr_direct(direct, N_CELLS)
        h5ad = bench_large.large_path(folder, N_CELLS)
        bench_large.write_dataset(h5ad, N_CELLS)
        copied = bench_large.zarr_path(h5ad)
        bench_large.write_zarr(h5ad, copied)
    return direct, copied


def _metadata(store: pathlib.Path) -> dict:
    return {str(p.relative_to(store)): json.loads(p.read_text()) for p in store.rglob(".z*")}


def test_the_direct_store_equals_the_copied_one(stores):
    direct, copied = stores
    a, b = ad.read_zarr(direct), ad.read_zarr(copied)
    assert a.n_obs == N_CELLS and a.obs_names.is_unique
    assert_equal(a, b, exact=True)
    # the same format, compressor, chunks, dtypes, shapes and encoding of every element
    assert _metadata(direct) == _metadata(copied)
    assert not list(direct.parent.glob("*.partial"))


def test_the_direct_store_opens_every_way(stores):
    from anndata.experimental import read_lazy

    import lumora

    direct, copied = stores
    expected = ad.read_zarr(copied)
    rows = slice(950, 2_100)  # across the repeats' seams
    for adata in (lumora.read(direct), read_lazy(direct)):
        assert adata.shape == expected.shape
        x = adata[rows].X
        x = x.compute() if hasattr(x, "compute") else x
        x = x.to_memory() if hasattr(x, "to_memory") else x
        np.testing.assert_array_equal(x.toarray(), expected[rows].X.toarray())


def test_counts_past_32_bits_get_a_64_bit_indptr(stores, tmp_path, monkeypatch):
    """From 2**31 counts (some 2.9 million cells, where appending to the h5ad file stops) the offsets need 64
    bits; here the limit is lowered to what a few thousand cells hold."""
    _, copied = stores
    for name, value in [
        ("CHUNK_CELLS", 1_000),
        ("N_GENES", 300),
        ("ZARR_ROWS", 1_500),
        ("ZARR_CHUNK", 1 << 14),
        ("INDPTR32_LIMIT", 300_000),
        ("_large_uns", lambda t: {}),
    ]:
        monkeypatch.setattr(bench_large, name, value)
    bench_large.write_zarr_direct(tmp_path / "wide.zarr", N_CELLS)
    stored = zarr.open_group(tmp_path / "wide.zarr", mode="r")
    assert stored["X/indptr"].dtype == np.int64  # 418,100 counts
    assert stored["obsm/X_cnv/indptr"].dtype == np.int32  # 261,314 values
    wide, expected = ad.read_zarr(tmp_path / "wide.zarr"), ad.read_zarr(copied)
    assert (wide.X != expected.X).nnz == 0


@pytest.mark.parametrize(
    ("argv", "needed"),
    [
        (["--mode", "read-zarr", "lazy-zarr", "--backed-only"], ["read-zarr", "lazy-zarr"]),
        (["--mode", "read-zarr"], ["read-zarr", "memory"]),  # the in-memory reference reads the h5ad file
        (["--open", "read-zarr"], ["read-zarr"]),
        (["--open"], ["memory", "backed", "read", "lazy", "read-zarr", "lazy-zarr"]),
        (["--aggregate"], ["backed"]),
    ],
)
def test_the_modes_a_run_opens(argv, needed):
    args = bench_large.parser().parse_args(argv)
    assert bench_large.needed_modes(args, first=True) == needed


def test_only_the_store_refuses_modes_that_need_the_h5ad_file(tmp_path, monkeypatch):
    monkeypatch.setattr(bench_large, "write_dataset", lambda *a: pytest.fail("the h5ad file was written"))
    bench_large.zarr_path(bench_large.large_path(tmp_path, 2_000)).mkdir()
    with pytest.raises(SystemExit, match="need one: memory, backed;"):
        bench_large.main(["--cells", "2000", "--dir", str(tmp_path), "--open", "memory", "backed", "read-zarr"])


@pytest.mark.parametrize(
    ("runs", "time", "peak"),
    [
        ([(3.0, 300, ""), (1.0, 100, ""), (2.0, 250, "")], 2.0, 250),
        ([(1.0, 100, ""), (9.0, -1, "MemoryError")], 9.0, -1),  # a failed run is never hidden by the others
    ],
)
def test_repeated_runs_report_their_medians(runs, time, peak):
    got = bench_large.median_of([{"time": t, "peak_extra": p, "error": e} for t, p, e in runs])
    assert (got["time"], got["peak_extra"]) == (time, peak)
