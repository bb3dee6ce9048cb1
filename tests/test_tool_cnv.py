"""The CNV heatmap tool: cell selection, grouping and heatmap settings, the optional gain-region
summary, the planted gains found and boxed, and the caller's dataset left as it was."""

import base64
import io

import numpy as np
import pandas as pd
import pytest
from PIL import Image
from support.dataset import CNV_READY, PLANTED_GAINS, make_dataset

from lumora import figkit, supp
from lumora.toolhub import CNVComputeConfig, CNVDataKeys, CNVHeatmapStyle, plot_cnv_heatmap

KEYS = [
    "taxo_level",
    "subset_n_cells",
    "subset_applied",
    "groupby_requested",
    "groupby_used",
    "Ns_min",
    "show_cna_spots",
    "N_cells_min",
    "cnv_obsm_key",
    "cnv_uns_key",
    "img_base64",
    "images",
    "warnings",
]
HEATMAP_KEYWORDS = [
    "groupby",
    "N_cells_min",
    "title",
    "title_fs",
    "title_y_pos",
    "label_fs",
    "tick_fs",
    "Ns_min",
    "show_cna_spots",
    "figsize",
    "swap_axes",
    "var_group_rotation",
    "cmap",
    "vmax",
    "cnv_obsm_key",
    "cnv_uns_key",
    "show_ticks",
    "xlabel",
    "xtick_rot",
    "xtick_ha",
    "show",
]


@pytest.fixture(scope="module")
def cnv_ready():
    return make_dataset(**CNV_READY)


@pytest.fixture
def adata_cnv(cnv_ready):
    return cnv_ready.copy()


class Recorder:
    """Stands in for the drawing functions: records what they were given, returns what it is told."""

    def __init__(self, gain_result=None):
        self.gain_result = gain_result
        self.heatmaps, self.summaries = [], []

    def plot_cnv(self, adata_s, **kwargs):
        self.heatmaps.append((adata_s, kwargs))
        return "HEATMAP", (self.gain_result if kwargs["show_cna_spots"] else None)

    def plot_cnv_hit(self, gain_result, adata_s, **kwargs):
        self.summaries.append((gain_result, kwargs))
        return "SUMMARY", {}


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(figkit, "plot_cnv", rec.plot_cnv)
    monkeypatch.setattr(figkit, "plot_cnv_hit", rec.plot_cnv_hit)
    return rec


def counts(adata, column, value):
    return int((adata.obs[column] == value).sum())


# (compute fields, targets) -> (taxo_level, subset: cells column/value or None, groupby_used, Ns_min,
#                               show_cna_spots, N_cells_min (None: mean sample size / 4))
SETTINGS = [
    ({}, None, ("major", None, "celltype_major", 0.5, False, 100.0)),
    ({"target_cells": ["Z cell"]}, None, ("major", None, "celltype_major", 0.5, False, 100.0)),
    (
        {"target_cells": ["Epithelial cell"]},
        None,
        ("major", ("celltype_major", "Epithelial cell"), "sample_for_deg", 0.5, False, 100.0),
    ),
    (
        {"target_cells": ["Macrophage"], "n_cells_min_default": 10},
        {"taxo_level": "minor"},
        ("minor", ("celltype_minor", "Macrophage"), "sample_for_deg", 0.5, False, 10.0),
    ),
    ({"target_cells": ["Macrophage"]}, {"taxo_level": "cluster"}, ("major", None, "celltype_major", 0.5, False, 100.0)),
    (
        {"taxo_level": "ploidy", "target_cells": ["Aneuploid"]},
        None,
        ("ploidy", ("ploidy_dec", "Aneuploid"), "sample_for_deg", 0.5, False, 100.0),
    ),
    (
        {"taxo_level": "cluster", "target_cells": ["Macrophage"]},
        None,
        ("cluster", None, "celltype_major", 0.5, False, 100.0),
    ),
    ({"groupby": "sample"}, None, ("major", None, "sample_for_deg", 4.0, True, None)),
    (
        {"groupby": "condition", "Ns_min_default": 2.0, "n_cells_min_default": 7},
        None,
        ("major", None, "condition_for_deg", 4.0, True, None),
    ),
    (
        {"groupby": "cluster", "Ns_min_default": 2.0, "show_cna_spots": True, "n_cells_min_default": 7},
        None,
        ("major", None, "cluster", 2.0, True, 7.0),
    ),
]


@pytest.mark.parametrize("fields, targets, expected", SETTINGS)
def test_selection_grouping_and_settings(adata_cnv, recorder, fields, targets, expected):
    taxo_level, subset, groupby_used, Ns_min, spots, N_cells_min = expected
    result = plot_cnv_heatmap(adata_cnv, targets=targets, compute_cfg=CNVComputeConfig(**fields), show=False)

    assert list(result) == KEYS
    n_cells = adata_cnv.n_obs if subset is None else counts(adata_cnv, *subset)
    ((adata_s, kwargs),) = recorder.heatmaps
    if N_cells_min is None:
        N_cells_min = adata_s.obs[groupby_used].value_counts().mean() / 4.0
    assert {k: result[k] for k in KEYS[:10]} == {
        "taxo_level": taxo_level,
        "subset_n_cells": n_cells,
        "subset_applied": subset is not None,
        "groupby_requested": fields.get("groupby", "not specified"),
        "groupby_used": groupby_used,
        "Ns_min": Ns_min,
        "show_cna_spots": spots,
        "N_cells_min": pytest.approx(N_cells_min),
        "cnv_obsm_key": "X_cnv",
        "cnv_uns_key": "cnv",
    }
    assert type(result["Ns_min"]) is float and type(result["N_cells_min"]) is float
    assert result["img_base64"] == "HEATMAP" and result["images"] is result["img_base64"]
    assert list(kwargs) == HEATMAP_KEYWORDS and kwargs["groupby"] == "cell_group" and kwargs["show"] is False
    assert adata_s.n_obs == n_cells
    if subset is not None:
        assert (adata_s.obs[subset[0]] == subset[1]).all()
    if not groupby_used.startswith("celltype_"):
        # labels as they stand in the column: no abbreviation, no prefix
        assert (adata_s.obs["cell_group"] == adata_s.obs[groupby_used].astype(str)).all()
    assert "cell_group" not in adata_cnv.obs


def test_defaults_draw_short_names_and_condition_prefixed_aneuploid_groups(adata_cnv, recorder):
    plot_cnv_heatmap(adata_cnv, show=False)
    ((adata_s, kwargs),) = recorder.heatmaps
    style = CNVHeatmapStyle()
    assert kwargs == {
        "groupby": "cell_group",
        "N_cells_min": 100.0,
        "title": style.title,
        "title_fs": style.title_fontsize,
        "title_y_pos": style.title_y_pos,
        "label_fs": style.label_fontsize,
        "tick_fs": style.tick_fontsize,
        "Ns_min": 0.5,
        "show_cna_spots": False,
        "figsize": style.figsize,
        "swap_axes": style.swap_axes,
        "var_group_rotation": style.var_group_rotation,
        "cmap": style.cmap,
        "vmax": style.vmax,
        "cnv_obsm_key": "X_cnv",
        "cnv_uns_key": "cnv",
        "show_ticks": style.show_ticks,
        "xlabel": style.xlabel,
        "xtick_rot": style.xtick_rotation,
        "xtick_ha": style.xtick_ha,
        "show": False,
    }
    short = supp.get_abbreviations_uni()
    obs = adata_cnv.obs
    major = obs["celltype_major"].astype(str).replace(short)
    aneuploid = (obs["ploidy_dec"] == "Aneuploid").to_numpy()
    expected = major.where(~aneuploid, "Aneuploid " + obs["condition"].astype(str) + " " + major)
    assert adata_s.obs["cell_group"].tolist() == expected.tolist()
    assert any(label != full for label, full in zip(major, obs["celltype_major"].astype(str), strict=False))


def test_full_names_without_a_rename_map(adata_cnv, recorder, monkeypatch):
    def unavailable():
        raise RuntimeError("no abbreviations here")

    plot_cnv_heatmap(
        adata_cnv, rename_dict={}, compute_cfg=CNVComputeConfig(add_condition_prefix_to_aneuploid=False), show=False
    )
    monkeypatch.setattr(supp, "get_abbreviations_uni", unavailable)
    plot_cnv_heatmap(adata_cnv, compute_cfg=CNVComputeConfig(add_condition_prefix_to_aneuploid=False), show=False)
    full = adata_cnv.obs["celltype_major"].astype(str).tolist()
    assert [a.obs["cell_group"].tolist() for a, _ in recorder.heatmaps] == [full, full]


def test_missing_cell_type_column_labels_every_cell_unknown(adata_cnv, recorder):
    del adata_cnv.obs["celltype_subset"]
    result = plot_cnv_heatmap(adata_cnv, compute_cfg=CNVComputeConfig(groupby="celltype_subset"), show=False)
    ((adata_s, _),) = recorder.heatmaps
    assert result["groupby_used"] == "celltype_subset" and set(adata_s.obs["cell_group"]) == {"Unknown"}


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"compute_cfg": CNVComputeConfig(taxo_level=None)}, TypeError, "taxo_level"),
        ({"rename_dict": pd.Series(dtype=object)}, TypeError, "rename_dict"),
        ({"compute_cfg": CNVComputeConfig(groupby=None)}, TypeError, "groupby"),
        ({"compute_cfg": CNVComputeConfig(n_cells_min_default=10**6)}, ValueError, "no cell group holds at least"),
        ({"keys": CNVDataKeys(cnv_obsm_key="X_missing")}, KeyError, "X_missing"),
    ],
)
def test_refused_inputs_raise(adata_cnv, kwargs, error, match):
    with pytest.raises(error, match=match):
        plot_cnv_heatmap(adata_cnv, show=False, **kwargs)
    assert "cell_group" not in adata_cnv.obs


def gain_result(scores):
    return {"spots": {"1q21": np.arange(3)}, "cnv_peaks_pos": pd.DataFrame({"1q21": scores}, index=["S2", "S4"])}


# (groupby, record's show_cna_spots, detected scores or None) -> summary drawn
SUMMARY_CASES = [
    ("sample", False, [1.5, 0.0], True),
    ("celltype_major", False, [1.5, 0.0], False),  # the regions are not searched for a cell-type grouping
    ("celltype_major", True, [1.5, 0.0], True),
    ("sample", False, None, False),  # the detection did not run
    ("sample", False, [0.0, 0.0], False),  # no region with a positive total: the heatmap alone
]


@pytest.mark.parametrize("groupby, spots, scores, drawn", SUMMARY_CASES)
def test_summary_figure_only_with_gains_to_summarise(adata_cnv, recorder, groupby, spots, scores, drawn):
    recorder.gain_result = None if scores is None else gain_result(scores)
    cfg = CNVComputeConfig(groupby=groupby, show_cna_spots=spots, show_cna_summary=True)
    result = plot_cnv_heatmap(adata_cnv, compute_cfg=cfg, style=CNVHeatmapStyle(summary_cmap="Greens"), show=False)
    if not drawn:
        assert result["img_base64"] == "HEATMAP" and recorder.summaries == []
        return
    assert result["img_base64"] == {"CNV_heatmap": "HEATMAP", "CNA_spots_summary": "SUMMARY"}
    assert list(result["img_base64"]) == ["CNV_heatmap", "CNA_spots_summary"]
    assert result["images"] is result["img_base64"]
    ((given, kwargs),) = recorder.summaries
    assert given is recorder.gain_result
    assert kwargs == {
        "title": None,
        "title_fs": 12,
        "label_fs": 12,
        "tick_fs": 11,
        "wspace": 0.1,
        "dpi": 80,
        "ylabel": "Cytogenetic band",
        "bin_size": 0.22,
        "cmap": "Greens",
        "show": False,
    }


def png(b64):
    image = Image.open(io.BytesIO(base64.b64decode(b64)))
    assert image.format == "PNG"
    return image


def planted_spots(adata, chrom, prefix):
    var = adata.var
    band = var["cytogenetic_band"].astype(str)
    on_arm = (var["chr"].astype(str) == "chr" + chrom).to_numpy() & band.str.startswith(chrom + prefix).to_numpy()
    return set(var["spot_no"].to_numpy()[on_arm].tolist())


@pytest.mark.parametrize("groupby", ["sample", "condition"])
def test_planted_gains_are_boxed_and_summarised(adata_cnv, monkeypatch, groupby):
    pristine = adata_cnv.copy()
    detected = []
    real_plot_cnv = figkit.plot_cnv

    def keep_result(*args, **kwargs):
        out = real_plot_cnv(*args, **kwargs)
        detected.append(out[1])
        return out

    monkeypatch.setattr(figkit, "plot_cnv", keep_result)
    cfg = CNVComputeConfig(groupby=groupby, show_cna_summary=True)
    result = plot_cnv_heatmap(adata_cnv, compute_cfg=cfg, show=False)

    assert list(result["img_base64"]) == ["CNV_heatmap", "CNA_spots_summary"]
    heatmap = png(result["img_base64"]["CNV_heatmap"])
    assert heatmap.width > 1000 and heatmap.height > 600
    png(result["img_base64"]["CNA_spots_summary"])

    (regions,) = detected
    boxed = set(np.concatenate(list(regions["spots"].values())).tolist())
    scores = regions["cnv_peaks_pos"]
    lut = adata_cnv.uns["lut_sample_to_cond"]
    tumour_samples = [s for s in lut if lut[s] != "Normal"]
    # the detection tests every tumour sample, whatever the heatmap's group-size floor
    assert set(tumour_samples) <= set(scores.index)
    for chrom, prefix, _which in PLANTED_GAINS:
        spots = planted_spots(adata_cnv, chrom, prefix)
        assert len(spots & boxed) >= 0.5 * len(spots), (chrom, prefix)
    # the summary's regions carry the band labels and the gains of the tested samples
    assert (scores.sum(axis=0) > 0).all()

    assert adata_cnv.obs.equals(pristine.obs) and list(adata_cnv.obsm) == list(pristine.obsm)
    assert (adata_cnv.obsm["X_cnv"] != pristine.obsm["X_cnv"]).nnz == 0
    assert list(adata_cnv.uns) == list(pristine.uns)


def test_groups_left_out_for_their_size_are_named(adata_cnv, capsys):
    sizes = adata_cnv.obs["celltype_major"].value_counts()
    floor = int(sizes.iloc[0]) - 1  # every type but the largest is too small
    cfg = CNVComputeConfig(groupby="celltype_major", n_cells_min_default=floor, add_condition_prefix_to_aneuploid=False)
    result = plot_cnv_heatmap(adata_cnv, compute_cfg=cfg, rename_dict={}, show=False)
    (warning,) = result["warnings"]
    assert warning.startswith(f"groups with fewer than N_cells_min={floor} cells are left out of the heatmap: ")
    for name, n in sizes.iloc[1:].items():
        if n:
            assert f"{name} ({n})" in warning
    assert sizes.index[0] not in warning
    # returned, and shown by the assistant: not printed by the library as well
    assert "WARNING: groups with fewer than" not in capsys.readouterr().out


def test_summary_names_carrier_samples_too_small_to_score(cnv_ready, capsys):
    obs = cnv_ready.obs
    tumour = (obs["celltype_for_cci"] == "Aneuploid Epithelial cell").to_numpy()
    counts = obs["sample"][tumour].value_counts()
    small = str(counts[counts > 0].index[-1])  # the tumour sample with fewest tumour cells
    in_small = np.flatnonzero(tumour & (obs["sample"] == small).to_numpy())
    keep = np.ones(cnv_ready.n_obs, dtype=bool)
    keep[in_small[40:]] = False  # 40 tumour cells left, with the same gains as before
    adata = cnv_ready[keep].copy()

    cfg = CNVComputeConfig(groupby="sample", show_cna_summary=True)
    result = plot_cnv_heatmap(adata, compute_cfg=cfg, show=False)
    assert list(result["img_base64"]) == ["CNV_heatmap", "CNA_spots_summary"]
    (line,) = [w for w in result["warnings"] if "gain score" in w]
    assert line.startswith("samples with fewer than 50 tumour cells (N_cells_min) get no gain score")
    assert line.endswith(": %s (40)" % small)
    assert "WARNING: " + line not in capsys.readouterr().out  # the assistant shows the result's warnings
