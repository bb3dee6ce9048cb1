"""DEG ranking and volcano plots: layout, significance rules, labels and label placement."""

import subprocess
import sys
import textwrap

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from support.guards import HANG_GUARD

import lumora.deg as deg
from lumora.deg import plot_deg, plot_volcano


@pytest.fixture
def shown(monkeypatch):
    """Figures passed to pyplot.show, in order."""
    figures = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: figures.append(plt.gcf()))
    return figures


def _deg_table(fc, pval, names=None):
    names = names or [f"G{i}" for i in range(len(fc))]
    return pd.DataFrame({"log2_FC": fc, "pval": pval, "pval_adj": pval}, index=names)


def _texts(ax):
    return [t.get_text() for t in ax.texts]


# --- DEG ranking plot ---------------------------------------------------------


def test_deg_grid_and_panels(shown):
    tables = {
        "T1": _deg_table([2.0, -1.0, 3.0, 0.5], [0.001, 0.01, 0.05, 0.2]),
        "T2": _deg_table([1.0, 2.0], [0.3, 0.9]),  # nothing significant
        "T3": _deg_table([1.0, 4.0, np.nan], [1e-12, 0.02, np.nan]),
    }
    assert plot_deg(tables, reference="log2_FC", ncols=2.0) is None
    (fig,) = shown
    assert tuple(fig.get_size_inches()) == (12, 8) and fig.dpi == 100
    p1, p2, p3, p4 = fig.axes

    assert p1.get_title() == "T1" and p1.get_ylabel() == "log2_FC" and p1.get_xlabel() == "Genes"
    np.testing.assert_array_equal(p1.lines[0].get_ydata(), [3.0, 2.0, -1.0])  # cut-off inclusive
    assert _texts(p1) == ["  G2", "(1.3) ", "  G0", "(3.0) ", "  G1", "(2.0) "]
    lo, hi = p1.get_ylim()
    assert (lo, hi) == pytest.approx((-1.0 - 0.4 * 4, 3.0 + 0.5 * 4))

    assert p2.get_title() == "" and not p2.lines and p2.axison  # empty, framed, visible
    assert p3.get_title() == "T3" and p3.get_ylabel() == "log2_FC"
    assert [t for t in _texts(p3) if t.startswith("  ")] == ["  G1", "  G0"]  # missing p never shown
    assert "(12.0) " in _texts(p3)
    assert not p4.axison


def test_deg_pvalue_branch_limits_and_titles(shown):
    tables = {
        "A": _deg_table([1.0, 2.0, 3.0], [0.0, 1e-5, 0.04]),
        "B": _deg_table([1.0] * 40, np.linspace(1e-6, 0.01, 40)),
    }
    stats = {"A": {"UP": 130, "DOWN": 92}, "B": {"UP": 12.7}}
    plot_deg(tables, reference="pval_adj", n_genes_to_show=25, ncols=1, deg_stat_dct=stats, show_log_pv=False)
    a, b = shown[0].axes
    assert a.get_title() == "A (UP: 130, DOWN: 92)" and b.get_title() == "B (UP: 12)"
    y = a.lines[0].get_ydata()
    np.testing.assert_allclose(y, [300.0, 5.0, -np.log10(0.04)])  # p of 0 clipped, not infinite
    assert np.all(np.isfinite(a.get_ylim()))
    assert _texts(a) == ["  G0", "  G1", "  G2"]
    assert len(b.lines[0].get_ydata()) == 25 and np.all(np.diff(b.lines[0].get_ydata()) <= 0)
    assert a.get_ylabel() == b.get_ylabel() == "pval_adj"


def test_deg_missing_fold_change_column(shown):
    tables = {"A": _deg_table([1.0], [0.5]).drop(columns="log2_FC")}
    with pytest.raises(KeyError):
        plot_deg(tables)  # default "logFC" is not a column of these tables
    assert not shown


# --- volcano plot -------------------------------------------------------------


@pytest.fixture
def volcano_table():
    return pd.DataFrame(
        {
            "gene": ["zero", "tiny", "edge_fc", "edge_p", "small_fc", "nan_p", "nan_fc", "plain"],
            "log2_FC": [2.0, -3.0, 1.0, 4.0, 0.99, 5.0, np.nan, 0.1],
            "pval_adj": [0.0, 1e-300, 0.01, 0.05, 1e-4, np.nan, 1e-8, 0.5],
        }
    )


@pytest.fixture
def spy(monkeypatch):
    calls = []
    monkeypatch.setattr(deg, "ADJUST_TEXT", True)
    monkeypatch.setattr(deg, "adjust_text", lambda *a, **k: calls.append((a, k)), raising=False)
    return calls


def test_volcano_significance_and_labels(volcano_table, shown, spy):
    before = volcano_table.copy()
    assert plot_volcano(volcano_table, logFC_col="log2_FC", gene_col="gene", top_n_labels=2) is None
    (fig,) = shown
    ax = fig.axes[0]
    plain, marked = ax.collections
    assert len(plain.get_offsets()) == 5 and len(marked.get_offsets()) == 3
    assert sorted(map(tuple, marked.get_offsets().tolist())) == [(-3.0, 300.0), (1.0, 2.0), (2.0, 300.0)]
    assert _texts(ax) == ["zero", "tiny"]  # ranked on the unclipped p-values
    assert [t.get_position() for t in ax.texts] == [(2.0, 300.0), (-3.0, 300.0)]
    assert ax.get_xlabel() == "log2 Fold Change" and ax.get_ylabel() == "-log10(p-value)"
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Not significant", "Significant"]
    assert [line.get_linestyle() for line in ax.lines] == ["--"] * 3

    ((args, kwargs),) = spy
    assert args[0] == list(ax.texts) and args[1:] == ([2.0, -3.0], [300.0, 300.0])
    assert kwargs == {
        "ax": ax,
        "expand": (1.2, 1.4),
        "arrowprops": {"arrowstyle": "-", "lw": 0.5},
        "force_text": 0.5,
        "force_static": 0.2,
        "iter_lim": 1000,
    }
    pd.testing.assert_frame_equal(volcano_table, before)


@pytest.mark.parametrize(
    "flag, top_n, texts, called",
    [
        (False, 20, ["zero", "tiny", "edge_fc"], False),
        (True, 0, [], False),
        (True, -3, [], False),
    ],
)
def test_volcano_label_switches(volcano_table, shown, spy, monkeypatch, flag, top_n, texts, called):
    monkeypatch.setattr(deg, "ADJUST_TEXT", flag)
    plot_volcano(volcano_table, "log2_FC", gene_col="gene", top_n_labels=top_n, xlim=(-6, 6), ylim=(0, 320))
    ax = shown[0].axes[0]
    assert _texts(ax) == texts and bool(spy) == called
    assert ax.get_xlim() == (-6, 6) and ax.get_ylim() == (0, 320)
    assert all(t.get_ha() == "center" and t.get_va() == "bottom" for t in ax.texts)


def test_volcano_index_labels_and_real_placement(shown):
    table = pd.DataFrame({"log2_FC": np.linspace(-4, 4, 30), "pval_adj": np.logspace(-20, -1, 30)})
    plot_volcano(table, logFC_col="log2_FC", top_n_labels=5)
    ax = shown[0].axes[0]
    assert sorted(_texts(ax), key=int) == ["0", "1", "2", "3", "4"]
    assert len(plt.get_fignums()) == 1


def test_volcano_missing_column_opens_no_figure(volcano_table, shown):
    with pytest.raises(KeyError):
        plot_volcano(volcano_table)  # default "logFC"
    assert plt.get_fignums() == [] and not shown


def test_module_probe_for_label_placement():
    script = textwrap.dedent(
        """
        import importlib.abc, sys

        def fresh():
            for name in [m for m in sys.modules if m.startswith("lumora.deg")]:
                del sys.modules[name]
            import lumora.deg as deg
            return deg

        sys.modules["adjustText"] = None
        deg = fresh()
        assert deg.ADJUST_TEXT is False and not hasattr(deg, "adjust_text")

        class Broken(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "adjustText":
                    raise RuntimeError("broken install")

        del sys.modules["adjustText"]
        sys.meta_path.insert(0, Broken())
        deg = fresh()
        assert deg.ADJUST_TEXT is False and not hasattr(deg, "adjust_text")

        sys.meta_path.pop(0)
        deg = fresh()
        import adjustText
        assert deg.ADJUST_TEXT is True and deg.adjust_text is adjustText.adjust_text
        names = [n for n in vars(deg) if n in ("pd", "np", "sm", "multipletests", "ttest_ind", "stats", "plt")]
        assert names == ["pd", "np", "sm", "multipletests", "ttest_ind", "stats", "plt"], names
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=HANG_GUARD)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
