"""The embedding tool's drawing: scanpy's ``embedding``, with the point layer splatted into pixels for many cells.

Below the threshold (:func:`lumora.figkit._raster.rasterise_above`, one
point per pixel of a panel), and for a dataset held in memory whatever its
size, the figure is scanpy's, unchanged.  Above it
scanpy draws a stand-in of a few cells: those at the extremes of the
coordinates (the axis limits), of each continuous colour (the colour bar's
range, percentile limits resolved over every cell first) and one of each
category and of the missing value (the legend).  Its scatters are then
replaced by an image of every cell composited chunk by chunk into the axes'
pixels as Agg would draw its marker: each covering the pixels its disc
overlaps where it falls, over the cells drawn before it, in scanpy's draw order
(with ``sort_order``, its default, a continuous colour ascending and a
category's cells over the missing ones; without it, row order).  Markers
fainter than a pixel thus blend as the scatter blends them.
"""

from __future__ import annotations

import anndata
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import scanpy as sc
from matplotlib import colors as mcolors
from matplotlib.collections import PathCollection

from lumora._chunks import columns_copy, obsm_in_memory
from lumora._text import anndata_name_checks
from lumora.figkit._raster import (
    axes_grid_shape,
    composited_in_draw_order,
    marker_diameter_px,
    outline_rgba,
    rasterise_above,
    show_grid,
)

__all__ = ["draw_embedding", "drawn_dataset"]

# Rows splatted at a time: the per-chunk copies (coordinates cast, codes, masks) stay a few tens of MB.
_CHUNK_ROWS = 1 << 20


def drawn_dataset(adata_t, keys, coords, genes, idx, *, rows=None, X=None, uns=None):
    """The dataset the embedding draws: ``.obs``, the embedding and the drawn genes' columns.

    Made here for every path, under one set of anndata's name checks.  ``rows`` None: the whole dataset,
    embedded in place.  ``genes`` are its requested genes before it was embedded, at positions ``idx`` of
    ``.var`` (by position: other genes' names may repeat, which name-based lookups refuse).  The caller's
    matrix is not copied: only the drawn genes' columns are read, log-normalised unless the dataset is so
    already, and its ``.raw`` gives the same genes.  ``coords`` None reads the stored embedding.

    Otherwise the cells at ``rows`` of a subset embedded anew: ``coords`` theirs, ``X`` their log-normalised
    columns of the genes at ``idx`` (None: none drawn) and ``uns`` the entries the embedding made; ``.obs`` is
    sliced as anndata slices a dataset, so unused categories and their colours go as they go in memory.
    """
    colours = {k: v for k, v in adata_t.uns.items() if isinstance(k, str) and k.endswith("_colors")}
    raw = None
    if rows is None:
        columns = set(map(str, adata_t.obs.columns))
        if any(gene in columns for gene in genes):
            # a gene named as the cluster column the embedding has just added draws that column instead
            kept = [k for k, gene in enumerate(genes) if gene not in columns]
            genes, idx = [genes[k] for k in kept], idx[kept]
        uns = colours
        X = columns_copy(adata_t.X, idx, log_normalised="log1p" not in adata_t.uns) if genes else None
        if genes and "log1p" not in adata_t.uns:
            uns["log1p"] = {"base": None}
        elif "log1p" in adata_t.uns:
            uns["log1p"] = dict(adata_t.uns["log1p"])
        if coords is None:
            stored = adata_t.obsm[keys["embed_key"]]
            # a two-dimensional drawing reads the first two coordinates only
            coords = obsm_in_memory(stored, columns=range(min(2, stored.shape[1])))
        if adata_t.raw is not None:
            raw = adata_t.raw[:, [g for g in genes if g in adata_t.raw.var_names]]
    # The whole dataset's names are the caller's, counted when its dataset was made: anndata does not count
    # their repeats again (hashing every name, and repeating the caller's warning about them).
    with anndata_name_checks(adata_t.obs.index, count_repeats=rows is not None):
        if rows is None:
            obs = adata_t.obs.copy(deep=False)  # scanpy replaces columns it changes; the cells are not copied
        else:
            shell = anndata.AnnData(obs=adata_t.obs, uns=colours)[rows].copy()
            obs, uns = shell.obs, {**shell.uns, **uns}
        drawn = anndata.AnnData(
            X=X, obs=obs, var=adata_t.var.iloc[idx].copy(), obsm={keys["embed_key"]: coords}, uns=uns
        )
        if raw is not None:
            raw = anndata.AnnData(X=raw.X.copy(), obs=pd.DataFrame(index=drawn.obs_names), var=raw.var.copy())
    if raw is not None:
        drawn.raw = raw
    return drawn


def draw_embedding(
    adata,
    *,
    basis: str,
    color: list,
    vmin=None,
    vmax=None,
    figsize=(4, 4),
    add_outline=False,
    na_color="lightgray",
    rasterise: bool = True,
    **kwargs,
) -> bool:
    """``sc.pl.embedding(adata, basis=basis, color=color, ..., show=False)``, the point layers rasterised on request.

    When ``rasterise`` is true, the point layers are drawn as pixels above the threshold.  Returns whether
    they were rasterised.
    """
    if not rasterise or adata.n_obs <= rasterise_above(figsize):
        sc.pl.embedding(
            adata,
            basis=basis,
            color=color,
            vmin=vmin,
            vmax=vmax,
            add_outline=add_outline,
            na_color=na_color,
            show=False,
            **kwargs,
        )
        return False
    key = basis if basis in adata.obsm else "X_" + basis
    coords = np.asarray(adata.obsm[key])[:, :2]
    use_raw = adata.raw is not None
    values = [_colour_values(adata, item, use_raw) for item in color]
    vmins = _per_panel(vmin, values)
    vmaxs = _per_panel(vmax, values)
    rows = _stand_in_rows(coords, values)
    stand_in = _stand_in(adata, key, rows)
    sc.pl.embedding(
        stand_in,
        basis=key,
        color=color,
        vmin=vmins,
        vmax=vmaxs,
        add_outline=add_outline,
        na_color=na_color,
        show=False,
        **kwargs,
    )
    for item in color:  # the palettes scanpy stores in the dataset it draws, as a full drawing leaves them
        if f"{item}_colors" in stand_in.uns:
            adata.uns[f"{item}_colors"] = stand_in.uns[f"{item}_colors"]
    fig = plt.gcf()
    panels = [ax for ax in fig.axes if _stand_in_scatters(ax, rows.size)]
    if len(panels) != len(color):  # pragma: no cover - scanpy draws one panel per colour
        raise RuntimeError(f"expected {len(color)} embedding panels, found {len(panels)}")
    for ax, item, vals in zip(panels, color, values, strict=False):
        palette = _palette(stand_in, item, vals)
        _rasterise_panel(
            ax,
            coords,
            vals,
            palette,
            na_color,
            rows.size,
            kwargs.get("size", 120000 / adata.n_obs),
            kwargs.get("sort_order", True),
            kwargs.get("marker", "."),
        )
    return True


def _colour_values(adata, item, use_raw):
    """What scanpy colours ``item`` by: a Categorical for a category (text of a bool), else float values."""
    if item in adata.obs.columns:
        vals = adata.obs[item].array
        if isinstance(vals, pd.Categorical):
            return vals
        vals = adata.obs[item].to_numpy()
    else:
        # a gene's column, read directly: AnnData.obs_vector is deprecated in newer anndata
        source = adata.raw if use_raw else adata
        at = np.flatnonzero(source.var_names == item)  # the first of a repeated name
        if not at.size:
            raise KeyError(f"{item!r} is neither a column of .obs nor a gene name")
        if isinstance(source.X, np.ndarray):
            vals = source.X[:, int(at[0])]  # a view: no second column of every cell
        else:
            column = source.X[:, [int(at[0])]]
            vals = np.asarray(column.toarray() if hasattr(column, "toarray") else column).ravel()
    if isinstance(vals, pd.Categorical):
        return vals
    vals = np.asarray(vals)
    if vals.dtype == bool:
        return pd.Categorical(vals.astype(str))
    if vals.dtype.kind in "OUS":
        return pd.Categorical(vals)
    return vals


def _per_panel(bound, values):
    """A colour bound per panel, as scanpy reads it, with percentiles and functions evaluated over every cell."""
    given = bound if isinstance(bound, (list, tuple)) else [bound]
    out = []
    for i, vals in enumerate(values):
        v = given[0] if len(given) == 1 else (given[i] if i < len(given) else None)
        if isinstance(vals, pd.Categorical) or v is None:
            out.append(None)
        elif isinstance(v, str) and v.startswith("p"):
            out.append(np.nanpercentile(vals, q=float(v[1:])))
        elif callable(v):
            out.append(v(vals))
        else:
            out.append(v)
    return out


def _stand_in_rows(coords, values) -> np.ndarray:
    """Rows whose drawing gives the full drawing's limits, colour ranges and legends.

    Found chunk by chunk, so the search holds a chunk's temporaries rather than several arrays of every cell.
    """
    n = coords.shape[0]
    # per key, the (value, row) kept: lowest/highest of each coordinate and colour; first of each category
    best: dict = {}

    def keep(key, value, row, better):
        if key not in best or better(value, best[key][0]):
            best[key] = (value, row)

    lower, higher = (lambda v, old: v < old), (lambda v, old: v > old)
    for a in range(0, n, _CHUNK_ROWS):
        part = np.asarray(coords[a : a + _CHUNK_ROWS])
        ok = np.flatnonzero(np.isfinite(part).all(axis=1))
        if ok.size:
            for d in range(2):
                col = part[ok, d]
                i, j = ok[np.argmin(col)], ok[np.argmax(col)]
                keep(("lo", d), part[i, d], a + i, lower)
                keep(("hi", d), part[j, d], a + j, higher)
        for k, vals in enumerate(values):
            if isinstance(vals, pd.Categorical):
                # one cell of each present category, and of -1 (missing): the first, as rows come in order
                codes, first = np.unique(np.asarray(vals.codes[a : a + _CHUNK_ROWS]), return_index=True)
                for code, i in zip(codes.tolist(), first.tolist(), strict=False):
                    best.setdefault(("code", k, code), (None, a + i))
            else:
                v = np.asarray(vals[a : a + _CHUNK_ROWS])
                missing = np.isnan(v)
                ok = np.flatnonzero(~missing)
                if ok.size:
                    i, j = ok[np.argmin(v[ok])], ok[np.argmax(v[ok])]
                    keep(("vlo", k), v[i], a + i, lower)
                    keep(("vhi", k), v[j], a + j, higher)
                if missing.any():
                    best.setdefault(("nan", k), (None, a + int(np.flatnonzero(missing)[0])))
    return np.unique(np.asarray([row for _, row in best.values()], dtype=np.int64))


def _stand_in(adata, key, rows):
    """The rows ``rows`` of ``adata`` as a dataset scanpy draws (``.obs`` keeps every category).

    A few cells: anndata checks their names as it checks any dataset's, which costs nothing at that size.
    """
    X = None if adata.X is None else adata.X[rows]
    out = anndata.AnnData(
        X=X,
        obs=adata.obs.iloc[rows].copy(),
        var=adata.var.copy(),
        obsm={key: np.asarray(adata.obsm[key])[rows]},
        uns=dict(adata.uns),
    )
    if adata.raw is not None:
        out.raw = anndata.AnnData(X=adata.raw.X[rows], obs=pd.DataFrame(index=out.obs_names), var=adata.raw.var.copy())
    return out


def _stand_in_scatters(ax, n_rows: int) -> list:
    return [c for c in ax.collections if isinstance(c, PathCollection) and len(c.get_offsets()) == n_rows]


def _palette(stand_in, item, vals):
    if not isinstance(vals, pd.Categorical):
        return None
    colours = list(stand_in.uns.get(f"{item}_colors", []))
    return np.array([mcolors.to_rgba(c) for c in colours[: len(vals.categories)]], dtype=np.float32)


def _rasterise_panel(
    ax, coords, vals, palette, na_color, n_stand_in: int, size: float, sort_order: bool = True, marker="."
) -> None:
    scatters = _stand_in_scatters(ax, n_stand_in)
    points = scatters[-1]
    outlined = len(scatters) == 3  # scanpy's outline: a black and a white scatter under the points
    zorder, alpha = points.get_zorder(), points.get_alpha()
    cmap, norm = points.get_cmap(), points.norm
    for c in scatters:
        c.remove()
    shape = axes_grid_shape(ax)
    (x0, x1), (y0, y1) = sorted(ax.get_xlim()), sorted(ax.get_ylim())
    extent = (x0, x1, y0, y1)
    opacity = 1.0 if alpha is None else alpha
    diameter = marker_diameter_px(size, marker)
    # Every cell composited over those drawn before it, covering the pixels its marker overlaps where it
    # falls, in scanpy's order: sorted, a continuous colour ascending (missing values first, ties in reverse
    # row order) and a category's cells over the missing ones; unsorted, row order.
    if palette is not None:
        codes = np.asarray(vals.codes)
        table = np.vstack([palette[:, :3], np.asarray(mcolors.to_rgb(na_color), dtype=np.float32)[None, :]])

        def colour_of(rows):
            code = codes[rows]
            return table[np.where(code >= 0, code, len(table) - 1)]

        order = _draw_order(codes < 0) if sort_order else None
    else:

        def colour_of(rows):
            shown = np.asarray(vals[rows], dtype=np.float64)
            out = np.empty((rows.size, 3))
            known = ~np.isnan(shown)
            out[known] = cmap(norm(shown[known]))[:, :3]
            out[~known] = cmap.get_bad()[:3]
            return out

        order = np.argsort(-np.asarray(vals), kind="stable")[::-1] if sort_order else None
    colour = composited_in_draw_order(coords, colour_of, extent, shape, diameter, opacity, order)
    if outlined:
        show_grid(
            ax,
            outline_rgba(size_pt2=size, marker=marker, coords=coords, extent=extent, shape=shape),
            extent,
            zorder=scatters[0].get_zorder(),
        )
    show_grid(ax, colour, extent, zorder=zorder)


def _draw_order(first) -> np.ndarray:
    """Rows marked ``first`` then the others, each in row order: a stable sort on the mark."""
    index = np.int32 if first.size < 2**31 else np.int64
    return np.concatenate([np.flatnonzero(first), np.flatnonzero(~first)]).astype(index, copy=False)
