"""Every ```python block of the README and of the documentation site's pages runs as written: the
README's blocks and the pages that continue its session in order in one namespace,
"processed.h5ad" being a written builder dataset and the model's part answered by the fake
server; the pages about a user's own data on scanpy's PBMC data. The tutorials are notebooks,
run by the site's build."""

import contextlib
import io
import re
from pathlib import Path

import pytest
from support.dataset import CNV_READY, PLANTED_DE, make_dataset
from support.fake_llm import Reply

from lumora.lumora_main import ROUTER_SCHEMA, lumora
from lumora.toolhub import FUNCTION_DEF_REGISTRY, TOOL_FUNCS

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
DOCS = ROOT / "docs"
DATASET_DOC = DOCS / "dataset.md"
# Pages whose blocks continue the README's session (its `lm`, `adata` and written files), in this order.
SESSION_PAGES = ["tools.md", "reproducible.md", "store-and-reports.md", "large-data.md"]
# Pages whose blocks start from a user's own data, prepared by lumora.prepare.
OWN_DATA_PAGES = ["index.md", "names.md"]


def python_blocks(path: Path) -> list:
    return re.findall(r"^```python\n(.*?)^```", path.read_text(encoding="utf-8"), flags=re.S | re.M)


@pytest.fixture(scope="module")
def _processed():
    # large enough for every block: the copy-number gain regions need a few hundred tumour cells
    return make_dataset(**CNV_READY)


@pytest.fixture
def processed(_processed):
    return _processed.copy()


def _router_answer(question: str) -> dict:
    """A UMAP of T cells, saved when the question ends "and save it"; for a report, no tool; DEGs when asked."""
    if "DEG" in question:
        answer = _router_answer("")
        answer.update(
            selected_tool="plot_degs_gene_ranking",
            target_analysis="deg",
            target_celltype="Dendritic",
            plot_type="degs_gene_ranking",
            plot_type_to_draw="degs_gene_ranking",
        )
        return answer
    report = "report" in question.lower()
    flags = dict.fromkeys(ROUTER_SCHEMA["properties"]["flags"]["properties"], False)
    flags.update(plot=not report, save=question.lower().endswith("save it"), reportgen=report)
    return {
        "kind": "plan",
        "flags": flags,
        "selected_tool": "none" if report else "plot_umap",
        "confidence": 9,
        "target_analysis": "none" if report else "umap",
        "target_celltype": "T cell",
        "query_item": "plot",
        "plot_type": "umap",
        "plot_type_to_draw": "umap",
        "reference_plot_type": "none",
        "questions": [],
    }


PLANNER_ANSWER = {"items_to_plot": ["condition"], "targets": {"obs_col": "celltype_major", "value": "T/NK cell"}}
DEG_PLANNER_ANSWER = {"target_cells": ["Dendritic"]}


def _scripted_session(fake_llm, monkeypatch) -> list:
    """The fake server answers as the model would for the pages' questions; returns the questions asked."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    asked = []
    real_ask = lumora.ask

    def ask(self, question, *args, **kwargs):
        asked.append(question)
        return real_ask(self, question, *args, **kwargs)

    monkeypatch.setattr(lumora, "ask", ask)
    planner_marker = FUNCTION_DEF_REGISTRY["plot_umap"].strip()[:60]
    deg_planner_marker = FUNCTION_DEF_REGISTRY["plot_degs_gene_ranking"].strip()[:60]

    def answer(req):
        if planner_marker in req.text:
            return Reply.json(PLANNER_ANSWER)
        if deg_planner_marker in req.text:
            return Reply.json(DEG_PLANNER_ANSWER)
        if "selected_tool" in req.text:
            return Reply.json(_router_answer(asked[-1]))
        return Reply(text="The T cells of the two conditions overlap.")  # an explanation

    fake_llm.handler = answer
    return asked


def _run(blocks, namespace) -> str:
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for path, block in blocks:
            exec(compile(block, str(path), "exec"), namespace)
    return out.getvalue()


def _no_warnings(printed: str):
    # the only warnings are those naming the PBMC cell types too small for differential expression
    lines = [
        line
        for line in printed.splitlines()
        if not line.startswith("WARNING: DEG of ") and not line.startswith("WARNING: markers: skipped")
    ]
    assert not any("WARNING" in line or "ERROR" in line for line in lines), printed


def test_readme_and_session_pages_run_as_written(fake_llm, processed, pbmc, tmp_path, monkeypatch):
    blocks = [(README, b) for b in python_blocks(README)]
    assert any('"processed.h5ad"' in b for _, b in blocks) and any('"my_data.h5ad"' in b for _, b in blocks)
    blocks += [(DOCS / page, b) for page in SESSION_PAGES for b in python_blocks(DOCS / page)]
    processed.write_h5ad(tmp_path / "processed.h5ad")
    pbmc.obs["cell_type"] = pbmc.obs["bulk_labels"]  # the user's own labels, as scanpy ships them ("/" included)
    pbmc.write_h5ad(tmp_path / "my_data.h5ad")  # the user's own data: counts and their column names
    monkeypatch.chdir(tmp_path)
    asked = _scripted_session(fake_llm, monkeypatch)

    namespace: dict = {}
    _no_warnings(_run(blocks, namespace))
    assert len(asked) == 6
    # the saved answer is in the dataset, in the written file and in the report
    stored = namespace["lm"].adata.uns["lumora_tx"]
    assert [r["plot_func"] for r in stored.values()] == ["plot_umap"]
    import anndata

    assert "lumora_tx" in anndata.read_h5ad(tmp_path / "processed_with_answers.h5ad").uns
    # the library block's results: the box plot found the planted genes
    assert namespace["res"]["features_plotted"] and set(namespace["res"]["features_plotted"]) <= set(PLANTED_DE["up"])
    assert namespace["regions"] and namespace["png_b64"]
    # an answer's code, run on the saved dataset, gives its figure again
    assert namespace["session"]["result"]["img_base64"]


@pytest.mark.parametrize("page", OWN_DATA_PAGES)
def test_pages_on_a_users_own_data_run_as_written(fake_llm, pbmc, page, monkeypatch):
    import lumora.prepare as lp

    _scripted_session(fake_llm, monkeypatch)
    pbmc.obs["cell_type"] = pbmc.obs["bulk_labels"]  # labels as scanpy ships them: 'CD4+/CD25 T Reg'
    if page != "index.md":  # the front page prepares the data itself
        lp.dataset(
            pbmc,
            sample="donor",
            condition="disease",
            celltype_major="lineage",
            celltype_minor="cell_type",
            reference="healthy",
            tissue="blood",
        )
        with contextlib.redirect_stdout(io.StringIO()):
            lp.deg(pbmc)
    blocks = [(DOCS / page, b) for b in python_blocks(DOCS / page)]
    assert blocks
    _no_warnings(_run(blocks, {"adata": pbmc}))


def test_every_python_block_of_the_site_is_run_by_a_test():
    """A page added with code must be added to one of the lists above (or to the dataset reference's tests)."""
    covered = set(SESSION_PAGES) | set(OWN_DATA_PAGES) | {"dataset.md"}
    with_code = {p.name for p in DOCS.glob("*.md") if python_blocks(p)}
    assert with_code <= covered, with_code - covered


def test_the_tools_page_names_every_tool():
    text = (DOCS / "tools.md").read_text(encoding="utf-8")
    table = text[text.index("# The twelve tools") :]
    rows = re.findall(r"^\| `(plot_\w+)` \| [^|]+ \| \"[^\"]+\" \|$", table, flags=re.M)
    assert sorted(rows) == sorted(TOOL_FUNCS) and len(rows) == 12


def test_dataset_reference_example_makes_tables_the_tools_read(processed):
    from lumora.toolhub import plot_degs_gene_ranking

    celltype = PLANTED_DE["celltype"]
    built = {key: table.copy() for key, table in processed.uns["DEG"][celltype].items()}
    del processed.uns["DEG"][celltype], processed.uns["DEG_stat"][celltype]
    (block,) = [b for b in python_blocks(DATASET_DOC) if "rank_genes_groups" in b]
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(block, str(DATASET_DOC), "exec"), {"adata": processed})

    made = processed.uns["DEG"][celltype]
    assert list(made) == list(built)
    for key, table in made.items():
        assert list(table.columns) == list(built[key].columns) and set(table.index) == set(built[key].index)
        assert table["score"].is_monotonic_decreasing
    assert set(processed.uns["DEG_stat"][celltype]["Tumor_vs_rest"]) == {"N_DEG_up", "N_cells_ref", "N_cells_test"}

    # the DEG tool reads them, and the planted genes lead the tumour's ranking
    result = plot_degs_gene_ranking(processed, target_cells=[celltype], show=False)
    assert result["warnings"] == []
    top = result["table_summaries"][celltype]["Tumor_vs_rest"].index[:10]
    assert set(PLANTED_DE["up"]) <= set(top)


def test_dataset_reference_prepare_examples_run_on_the_pbmc_data(pbmc):
    namespace = {"adata": pbmc}
    # the converters' examples need the upstream tools: tests/test_prepare_end_to_end.py runs them
    blocks = [b for b in python_blocks(DATASET_DOC) if "lp." in b and "_from_" not in b]
    assert len(blocks) >= 4
    with contextlib.redirect_stdout(io.StringIO()):
        for block in blocks:
            exec(compile(block, str(DATASET_DOC), "exec"), namespace)
    assert {"CD79A", "MS4A1"} <= set(pbmc.uns["Celltype_marker_DB"]["subset_markers_dict"]["CD19+ B"])
    missing = namespace["table"][namespace["table"]["status"] != "present"]
    assert set(missing["made_by"]) == {
        "lumora.prepare.cci_from_liana",
        "lumora.prepare.gsea_from_gseapy",
        "lumora.prepare.cnv_from_infercnvpy",
    }


def test_dataset_reference_recovers_the_pbmc_counts_from_log_values_and_totals():
    import numpy as np
    import scanpy as sc

    from lumora.prepare.dataset import counts_problem

    (block,) = [b for b in python_blocks(DATASET_DOC) if "pbmc68k_reduced()" in b]
    namespace: dict = {}
    exec(compile(block, str(DATASET_DOC), "exec"), namespace)
    pbmc, shipped = namespace["pbmc"], sc.datasets.pbmc68k_reduced()
    assert counts_problem(pbmc) is None and pbmc.shape == shipped.raw.shape
    # normalised as the shipped values were, the counts give those values back (stored to three decimals)
    assert pbmc.X.nnz == shipped.raw.X.nnz
    X = pbmc.X.tocsr().astype(np.float64)
    X = X.multiply(1e4 / shipped.obs["n_counts"].to_numpy()[:, None]).tocsr()
    X.data = np.log1p(X.data)
    assert abs(X - shipped.raw.X).max() <= 6e-4  # half the last decimal, and float32 rounding


def _pins_for(python: str) -> dict:
    from packaging.requirements import Requirement

    env = {"python_version": python, "python_full_version": python + ".0"}
    pins = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            req = Requirement(line)
            if req.marker is None or req.marker.evaluate(env):
                assert req.name.lower().replace("_", "-") not in pins, line  # one pin per Python
                pins[req.name.lower().replace("_", "-")] = next(iter(req.specifier)).version
    return pins


@pytest.mark.parametrize("python", ["3.11", "3.13"])
def test_the_constraints_file_pins_a_version_every_dependency_allows_on_each_tested_python(python):
    """`pip install -c constraints.txt .` (the README's own-environment command) must resolve on both."""
    import tomllib

    from packaging.requirements import Requirement

    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    wanted = list(project["dependencies"])
    for extra in ("test", "dask"):
        wanted += project["optional-dependencies"][extra]
    pins = _pins_for(python)
    env = {"python_version": python, "python_full_version": python + ".0"}
    for line in wanted:
        req = Requirement(line)
        if req.marker is not None and not req.marker.evaluate(env):
            continue
        name = req.name.lower().replace("_", "-")
        assert name in pins, f"{line}: no pin for Python {python}"
        assert req.specifier.contains(pins[name], prereleases=True), f"{line}: pinned {pins[name]} on {python}"


@pytest.mark.parametrize("python", ["3.11", "3.13"])
def test_the_constraints_file_pins_only_released_versions(python):
    """A development or pre-release pin is a build nobody released: a user's pip would not pick it."""
    from packaging.version import Version

    unreleased = {name: pin for name, pin in _pins_for(python).items() if Version(pin).is_prerelease}
    assert not unreleased, f"pre-release pins for Python {python}: {unreleased}"


def test_the_site_says_where_pandas_3_runs_and_what_python_3_13_users_do_for_the_upstream_tools():
    limits = (DOCS / "limits.md").read_text(encoding="utf-8")
    assert "does not run on pandas 3" not in limits and "It runs on pandas 3 only on Python 3.13" in limits
    install = (DOCS / "installation.md").read_text(encoding="utf-8")
    own_env = install[install.index("## Installing into your own environment") :]
    assert "python -m pip install -c constraints.txt ." in own_env and "3.13" in own_env
    upstream = install[install.index("## The upstream tools, and Python 3.13") :]
    assert "Python 3.11 environment" in upstream and "liana" in upstream and "infercnvpy" in upstream
    assert "GRCh38 (hg38)" in upstream


def test_readme_links_only_to_pages_that_exist():
    text = README.read_text(encoding="utf-8")
    links = re.findall(r"\]\((docs/[^)#]+)", text)
    assert len(links) >= 10
    assert [link for link in links if not (ROOT / link).is_file()] == []


def test_dataset_reference_states_the_shipped_band_table_and_the_genome_build():
    from lumora.prepare import load_cytobands

    text = DATASET_DOC.read_text(encoding="utf-8")
    bands = load_cytobands()
    assert f"{len(bands)} bands of chr1..chr22, chrX and chrY" in text
    assert {"chrX", "chrY"} <= set(bands["chromosome"])
    cnv = text[text.index("#### `cnv_from_infercnvpy`") :]
    assert "GRCh38 / hg38 coordinates" in cnv and "GRCh37 / hg19" in cnv
    cci = text[text.index("#### `cci_from_liana`") : text.index("#### `gsea_from_gseapy`")]
    assert 'sample_key="donor"' in cci


def test_pages_open_files_with_anndatas_reader():
    """scanpy 1.13 deprecates its ``read_h5ad`` (a FutureWarning on a page's first line): pages use anndata's."""
    for page in [README, *DOCS.glob("*.md")]:
        for block in python_blocks(page):
            assert not re.search(r"\b(sc|scanpy)\.read_h5ad\(", block), page.name
