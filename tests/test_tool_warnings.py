"""What a tool warns about stays with its answer, and a figure's outline travels beside it, not in its PNG.

A warning printed while a tool runs is kept in the answer's result, in the answer stored in the
dataset and in the Word report; the outline a model without images is told comes from beside
the figure, while the PNG stays the plain rendering."""

import base64
import io

import anndata
import pytest
from docx import Document
from PIL import Image
from support.fake_llm import Reply
from test_scenarios import downloaded, notebook, routed  # noqa: F401

from lumora.lumora_main import lumora
from lumora.lumora_main.flows import _reduced_result
from lumora.toolhub import plot_cci_dots

EPI = "Epithelial cell"
# The builder's epithelial cells of two samples fall short of this many: those samples are left out.
MARKER_ARGS = {"target_cell": EPI, "find_cfg": {"surfaceome_only": False}, "plot_cfg": {"N_cells_per_group_min": 20}}
MARKER_Q = "Show the marker expression of epithelial cells, explain, save it and make the report"


def _report_paragraphs(link_html):
    name, payload = downloaded(link_html)
    assert name == "lumora_report.docx"
    return [(p.style.name, p.text) for p in Document(io.BytesIO(payload)).paragraphs]


def test_a_tools_warning_stays_in_the_answer_the_store_and_the_report(
    fake_llm,
    adata,
    notebook,
    capsys,
    monkeypatch,
    tmp_path,
):
    monkeypatch.setenv("LUMORA_SEND_FIGURES", "0")  # the explanation is asked from the figure's outline
    bot = lumora("sk-test", "gpt-5", adata)
    fake_llm.push(
        routed(
            ["plot", "explain_data", "save", "reportgen"],
            "plot_markers_and_expression_dot",
            target_analysis="marker",
            plot_type="marker_expression_dot",
            target_celltype=EPI,
        ),
        Reply.json(MARKER_ARGS),
        Reply("Two samples are too small to show."),
    )
    record = bot.ask(MARKER_Q)

    printed = [line for line in capsys.readouterr().out.splitlines() if line.startswith("⚠️ WARNING: ")]
    (line,) = printed
    warning = line[len("⚠️ WARNING: ") :]
    assert "left out of the marker plot: S1 (" in warning
    assert record["plot_result"]["warning_message"] == warning

    # The PNG is the plain rendering; its outline is beside it and is what the model was told.
    png = Image.open(io.BytesIO(base64.b64decode(record["plot_result"]["img_base64"])))
    assert "Description" not in png.text
    outline = record["figure_outlines"]
    assert outline.startswith('Panel 1: title "Epithelial cell marker expression pattern"; x axis: ')
    assert "y axis: S5, S3, S6, S4" in outline and "S1" not in outline  # the samples left out are not drawn
    assert "[FIGURE]\n" + outline in fake_llm.requests[-1].text

    (stored,) = bot.adata.uns["lumora_tx"].values()
    assert stored["plot_result"]["warning_message"] == warning
    paragraphs = _report_paragraphs(notebook.of("HTML")[-1])
    at = paragraphs.index(("Heading 2", "Warnings"))
    assert paragraphs[at + 1] == ("List Bullet", warning)

    # Written and read back, a new assistant's report still says it.
    path = tmp_path / "saved.h5ad"
    bot.write_h5ad(str(path))
    fresh = lumora("sk-test", "gpt-5", anndata.read_h5ad(path))
    notebook.clear()
    fake_llm.push(routed(["reportgen"]))
    fresh.ask("Make the report")
    assert ("List Bullet", warning) in _report_paragraphs(notebook.of("HTML")[-1])


@pytest.mark.parametrize(
    "warnings, kept",
    [
        (["left out: S1 (3)", "", None, "left out: S1 (3)", "no CCIs"], "left out: S1 (3)\nno CCIs"),
        ("one text", "one text"),
        ([], None),
        ([None], None),  # the embedding tool's list when nothing is to be said
        ({"not": "a list"}, None),
    ],
)
def test_the_kept_warning_is_what_was_printed(warnings, kept):
    result = _reduced_result({"img_base64": "x", "warnings": warnings, "extra": 1})
    assert result.get("warning_message") == kept and set(result) <= {"img_base64", "warning_message"}


def test_cci_tables_left_empty_by_the_selection_are_named_in_the_warnings(adata, capsys):
    res = plot_cci_dots(adata, target_cells=["Nonexistent"], show=False)
    conditions = list(adata.uns["CCI"])
    assert res["warnings"] == [f"{c}: no CCIs found for target cells: ['Nonexistent']" for c in conditions]
    # what is printed stays as it was
    assert capsys.readouterr().out.count("WARNING: no CCIs found for target cells: ['Nonexistent']") == len(conditions)


def test_the_cnv_tools_warning_is_shown_once(fake_llm, adata, notebook, capsys):
    sizes = adata.obs["celltype_major"].value_counts()
    floor = int(sizes.iloc[0]) - 1  # every type but the largest is left out
    args = {
        "compute_cfg": {
            "groupby": "celltype_major",
            "n_cells_min_default": floor,
            "add_condition_prefix_to_aneuploid": False,
        }
    }
    bot = lumora("sk-test", "gpt-5", adata)
    fake_llm.push(
        routed(["plot"], "plot_cnv_heatmap", target_analysis="cnv", plot_type="cnv_heatmap"), Reply.json(args)
    )
    record = bot.ask("Show the CNV heatmap by major cell type")
    out = capsys.readouterr().out
    assert out.count(f"groups with fewer than N_cells_min={floor} cells are left out of the heatmap: ") == 1
    assert f"⚠️ WARNING: groups with fewer than N_cells_min={floor}" in out
    assert "left out of the heatmap" in record["plot_result"]["warning_message"]
