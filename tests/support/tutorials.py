"""The model's side of the documentation's tutorials, for the site's build and for the tests that run them.

A tutorial is a notebook a user copies and runs: nothing in it refers to this harness. Its model
requests reach the fake server through the environment alone, as a user's reach the provider:
``OPENAI_BASE_URL`` and ``OPENAI_API_KEY`` for the cloud model, and, for the tutorial about a
server of one's own, ``LUMORA_BASE_URL`` (that tutorial reads it into a variable the user edits).
:class:`TutorialModels` starts the servers with every question the named tutorials ask scripted,
and gives each tutorial the environment to run in::

    models = TutorialModels(["pbmc"]).start()
    env = models.environment("pbmc")  # for the kernel that runs the notebook
    ...
    assert models.pending == 0  # every scripted reply was asked for
    models.stop()
"""

from __future__ import annotations

from pathlib import Path

from .scripted import ScriptedModel, plan

__all__ = ["TUTORIALS", "TUTORIAL_DIR", "OWN_SERVER_MODEL", "TutorialModels"]

TUTORIAL_DIR = Path(__file__).resolve().parents[2] / "docs" / "tutorials"
#: The tutorials, by file name without ``.ipynb``.
TUTORIALS = ("pbmc", "plotting", "larger-than-memory", "own-server")
#: The model the own-server tutorial names, as the server knows it.
OWN_SERVER_MODEL = "qwen2.5:7b-instruct"
# Environment variables through which a notebook could reach a model other than the scripted one.
_MODEL_SETTINGS = (
    "OPENAI_BASE_URL",
    "OPENAI_API_KEY",
    "OPENAI_ORG_ID",
    "OPENAI_PROJECT_ID",
    "GOOGLE_GEMINI_BASE_URL",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
    "LUMORA_BASE_URL",
)


def _pbmc(model: ScriptedModel) -> None:
    mono, nk = "CD14+ Monocyte", "CD56+ NK"
    genes = ["IFITM1", "IFITM3", "IRF7"]
    model.answer(
        "Show the UMAP coloured by condition and cell type, and explain it",
        plan("plot_umap", flags=("plot", "explain_data"), target_analysis="umap", plot_type="umap"),
        {"items_to_plot": ["condition", "celltype_minor"]},
        "The conditions mix in every cluster: the donors differ little outside the interferon genes.",
    )
    model.answer(
        "Cell-type composition per sample",
        plan("plot_celltype_population", target_analysis="population", plot_type="population_stackedbar"),
        {"compute_cfg": {"taxo_level": "minor"}},
    )
    model.answer(
        "Sankey of the major and minor cell types",
        plan("plot_sankey", target_analysis="sankey", plot_type="sankey"),
        {"obs_columns": ["celltype_major", "celltype_minor"]},
    )
    model.answer(
        "Rank the DEGs of CD14+ monocytes",
        plan("plot_degs_gene_ranking", target_analysis="deg", plot_type="degs_gene_ranking", target_celltype=mono),
        {"target_cells": [mono]},
    )
    model.answer(
        "Which gene sets are enriched in CD14+ monocytes?",
        plan("plot_gsea_go", target_analysis="gsea", plot_type="gsea_bar", target_celltype=mono),
        {"target_cells": [mono]},
    )
    model.answer(
        "Show the interactions between monocytes and NK cells as dots",
        plan("plot_cci_dots", target_analysis="cci", plot_type="ccidot"),
        {"target_cells": [mono, nk]},
    )
    model.answer(
        "CNV 히트맵을 보여줘",
        plan("plot_cnv_heatmap", target_analysis="cnv", plot_type="cnv_heatmap"),
        {"compute_cfg": {"n_cells_min_default": 20}},
    )
    model.answer(
        "Show the marker expression of every cell subset as a dot plot",
        plan("plot_markers_and_expression_dot", target_analysis="marker", plot_type="marker_expression_dot"),
        {},
    )
    model.answer(
        "Violin plots of IFITM1, IFITM3 and IRF7 by condition, tested",
        plan("plot_violin_for_gene_expression_with_signif_difference", target_analysis="violin", plot_type="violin"),
        {"target_genes": genes},
    )
    model.answer(
        "IFITM1, IFITM3, IRF7 발현이 조건 간에 다른지 박스 그림으로 보여줘",
        plan("plot_box_for_gene_expression_with_signif_difference", target_analysis="deg", plot_type="box"),
        {"target_genes": genes, "test_cfg": {"ref_group": "healthy"}},
    )
    model.answer(
        "Which interactions change between conditions?",
        plan("plot_box_for_cci_with_signif_difference", target_analysis="cci", plot_type="box"),
        {"test_cfg": {"ref_group": "healthy"}},
    )
    model.answer(
        "Box plots of every cell type's proportion by condition, whatever the p-value",
        plan("plot_box_for_celltype_population_with_signif_difference", target_analysis="population", plot_type="box"),
        {"taxo_level": "minor", "test_cfg": {"pval_cutoff": 1.0, "log2_FC_cutoff": 0.0}},
    )


def _larger_than_memory(model: ScriptedModel) -> None:
    cd8 = "CD8+ T cell"
    for _ in range(3):  # the same questions, to the in-memory dataset, the one on disk and the dask one
        model.answer(
            "Rank the DEGs of CD8+ T cells",
            plan("plot_degs_gene_ranking", target_analysis="deg", plot_type="degs_gene_ranking", target_celltype=cd8),
            {"target_cells": [cd8]},
        )
        model.answer(
            "Do KRAS, SMAD4 and GATA6 differ between conditions? Box plots please.",
            plan("plot_box_for_gene_expression_with_signif_difference", target_analysis="deg", plot_type="box"),
            {"target_genes": ["KRAS", "SMAD4", "GATA6"], "test_cfg": {"ref_group": "Normal"}},
        )


def _own_server(model: ScriptedModel) -> None:
    model.answer(
        "Show the UMAP of T cells colored by condition and explain it",
        plan(
            "plot_umap",
            flags=("plot", "explain_data"),
            target_analysis="umap",
            plot_type="umap",
            target_celltype="T/NK cell",
        ),
        {"items_to_plot": ["condition"], "targets": {"obs_col": "celltype_major", "value": "T/NK cell"}},
        "T/NK cells of both conditions share the same clusters (a scripted explanation).",
    )


# The cloud model's scripts; the own-server tutorial has a server of its own.
_CLOUD_SCRIPTS = {"pbmc": _pbmc, "plotting": None, "larger-than-memory": _larger_than_memory}


class TutorialModels:
    """The scripted cloud model and the scripted server of one's own, for the tutorials named."""

    def __init__(self, names=TUTORIALS, *, api_key: str = "sk-docs-build"):
        unknown = sorted(set(names) - set(TUTORIALS))
        if unknown:
            raise ValueError(f"no tutorial named {unknown}")
        self.names = tuple(names)
        self.api_key = api_key
        self.cloud = ScriptedModel()
        # as most self-hosted servers are set up: Chat Completions only, a model that takes no images
        self.own = ScriptedModel(responses=False, images=False, models=(OWN_SERVER_MODEL,))
        for name in self.names:
            script = _own_server if name == "own-server" else _CLOUD_SCRIPTS[name]
            if script is not None:
                script(self.own if name == "own-server" else self.cloud)

    def start(self) -> TutorialModels:
        self.cloud.start(environment=False)
        self.own.start(environment=False)
        return self

    def stop(self) -> None:
        self.cloud.stop()
        self.own.stop()

    @property
    def pending(self) -> int:
        """Scripted replies no tutorial has asked for yet."""
        return self.cloud.pending + self.own.pending

    def environment(self, name: str, base=None) -> dict:
        """``base`` (a map of environment variables) with every model setting replaced by those a user
        of tutorial ``name`` sets: the cloud key and address, and the own server's address for its tutorial.
        """
        env = {k: v for k, v in (base or {}).items() if k not in _MODEL_SETTINGS}
        env["OPENAI_BASE_URL"] = self.cloud.base_url
        env["OPENAI_API_KEY"] = self.api_key
        if name == "own-server":
            env["LUMORA_BASE_URL"] = self.own.base_url
        return env
