"""Storage-safe conversion, the transaction store in the dataset, and the Word report."""

import base64
import copy
import dataclasses
import io
import re
from types import SimpleNamespace

import anndata
import docx
import numpy as np
import pandas as pd
import pytest
from PIL import Image as PILImage

from lumora.lumora_hist import transaction_history
from lumora.lumora_main import lumora, results, store


def _png():
    buf = io.BytesIO()
    PILImage.new("RGB", (12, 8), (200, 10, 10)).save(buf, format="PNG")
    return base64.b64encode(buf.getvalue()).decode("ascii")


PNG = _png()


def _dataset():
    return anndata.AnnData(np.zeros((3, 2), dtype=np.float32))


class Assistant:
    """The store methods bound as the assistant class binds them, with recording stubs."""

    generate_and_display_explanation = results.generate_and_display_explanation
    explain_analysis_result = results.explain_analysis_result
    save_transaction = store.save_transaction
    check_saved_queries = store.check_saved_queries
    check_saved = store.check_saved

    def __init__(self, entries=(), rem_router=True, selector=None):
        self.adata = _dataset()
        self.data_context = "\n\n[DATA CONTEXT]\nsmall dataset"
        self.rem_router = rem_router
        self.t_hist = transaction_history(max_buf_len=40)
        for entry in reversed(list(entries)):
            self.t_hist.add(entry, False)
        self.model_calls = []
        self.selector_calls = []
        self.selector = selector

    def ask_inner(self, user_query, **kwargs):
        self.model_calls.append((user_query, kwargs))
        return SimpleNamespace(content="Explained.", usage={"input_tokens": 1, "output_tokens": 1, "total_tokens": 2})

    def processing_recurrent_request(
        self, router_spec, res_to_save, total_usage=0, verbose=False, select_tx_only=False
    ):
        self.selector_calls.append((router_spec, total_usage, verbose, select_tx_only))
        if isinstance(self.selector, Exception):
            raise self.selector
        return self.selector


def _entry(query, explanation="Known.", image=PNG, **extra):
    entry = {
        "query": query,
        "router_res": {"flags": {"save": True}},
        "plot_func": "plot_umap",
        "plot_params": {"targets": None},
        "plot_result": {"data": "umap", "img_base64": image},
    }
    if explanation is not None:
        entry["explanation"] = explanation
        entry["report"] = None
    entry.update(extra)
    return entry


@pytest.fixture(autouse=True)
def quiet_notebook(monkeypatch):
    shown = []
    monkeypatch.setattr(results, "display", shown.append)
    monkeypatch.setattr(results, "render_velta_explanation", shown.append)
    monkeypatch.setattr(store, "display", shown.append)
    return shown


# ---------------------------------------------------------------------------
# storage-safe conversion
# ---------------------------------------------------------------------------


@dataclasses.dataclass
class _Inner:
    n: int = 1
    none: object = None


@dataclasses.dataclass
class _Outer:
    inner: _Inner = dataclasses.field(default_factory=_Inner)
    genes: tuple = ("CD3E", "CD8A")


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.int64(3), 3),
        (np.float32(0.5), 0.5),
        (np.bool_(True), True),
        ((), []),
        ((1, (2, 3)), [1, [2, 3]]),
        ({7}, [7]),
        ({1: np.int64(3), "a": (1, 2)}, {"1": 3, "a": [1, 2]}),
        ({1: "x", "1": "y"}, {"1": "y"}),
        ({("a", "b"): 1}, {"('a', 'b')": 1}),
        (_Outer(), {"inner": {"n": 1, "none": None}, "genes": ["CD3E", "CD8A"]}),
        (frozenset({1}), "frozenset({1})"),
        (b"raw", "b'raw'"),
    ],
)
def test_conversion_rules(value, expected):
    converted = store.to_h5_safe(value)
    assert converted == expected
    assert type(converted) is type(expected)
    if isinstance(expected, dict):
        assert all(type(v) is type(expected[k]) for k, v in converted.items())


def test_conversion_keeps_plain_values_and_arrays_as_they_are():
    array = np.arange(4)
    f64 = np.float64(2.5)
    for value in (None, True, 0, 1.5, "text", f64, array):
        assert store.to_h5_safe(value) is value
    assert store.to_h5_safe({"a": [array]})["a"][0] is array
    nested = current = {}
    for level in range(10):
        current["k"] = {"level": (level,)}
        current = current["k"]
    before = repr(nested)
    assert store.to_h5_safe(nested)["k"]["k"]["k"]["level"] == [2]
    assert repr(nested) == before


def test_tables_are_stored_as_tables_with_text_labels():
    frame = pd.DataFrame({1: [0.5, np.nan], "gene": ["CD3E", None], "n": [1, 2]}, index=[10, 20])
    frame.index.name = "gene"  # clashes with a column: the writer would refuse it
    stored = store.to_h5_safe({"table_summaries": {"NK/T": frame}, "s": pd.Series([1, 2], index=["a", "b"])})
    table = stored["table_summaries"]["NK/T"]
    assert isinstance(table, pd.DataFrame)
    assert list(table.columns) == ["1", "gene", "n"] and list(table.index) == ["10", "20"]
    assert table["1"].tolist()[0] == 0.5 and table["n"].tolist() == [1, 2]
    assert table["gene"].tolist()[0] == "CD3E" and pd.isna(table["gene"].tolist()[1])
    assert frame.columns[0] == 1  # the input is not changed
    series = stored["s"]
    assert (
        isinstance(series, pd.DataFrame) and list(series.index) == ["a", "b"] and series.iloc[:, 0].tolist() == [1, 2]
    )


def test_values_that_contain_themselves_become_markers():
    loop = {"name": "x"}
    loop["self"] = loop
    converted = store.to_h5_safe(loop)
    assert converted == {"name": "x", "self": "<cycle: dict>"}

    class Node:
        pass

    node = Node()
    node.child = Node()
    node.child.parent = node
    assert store.to_h5_safe(node) == {"child": {"parent": "<cycle: Node>"}}

    shared = [1, 2]
    assert store.to_h5_safe({"a": shared, "b": shared}) == {"a": [1, 2], "b": [1, 2]}


# ---------------------------------------------------------------------------
# saving
# ---------------------------------------------------------------------------


def test_nothing_to_store_in_an_empty_history(capsys):
    bot = Assistant()
    bot.save_transaction({}, {}, selected_tx_id=0)
    assert capsys.readouterr().out == "ℹ️ INFO: No transaction(s) to store.\n"
    assert "lumora_tx" not in bot.adata.uns


@pytest.mark.parametrize(
    "selected, stored_query",
    [(0, "newest"), (2, "oldest"), (2.9, "oldest"), (3, None), (-1, None)],
)
def test_selected_position_picks_the_entry(selected, stored_query, capsys):
    bot = Assistant([_entry("newest"), _entry("middle"), _entry("oldest")])
    bot.save_transaction({}, {}, selected_tx_id=selected)
    out = capsys.readouterr().out
    if stored_query is None:
        assert out == "❌ ERROR: Failed to produce valid response while saving.\n"
        assert "lumora_tx" not in bot.adata.uns
    else:
        assert list(bot.adata.uns["lumora_tx"]) == [stored_query]
    assert bot.selector_calls == []


def test_selected_position_must_be_a_number():
    with pytest.raises(TypeError, match="selected_tx_id"):
        Assistant([_entry("q")]).save_transaction({}, {}, selected_tx_id="0")


@pytest.mark.parametrize(
    "selector, printed, stored",
    [
        ({"error": False, "selected_tx_id": 1}, "", ["older"]),
        ({"error": False, "selected_tx_id": 1.0}, "", ["older"]),
        ({"error": True, "error_message": "No such request."}, "No such request.\n", None),
        (KeyError("router_res"), "❌ ERROR: Failed to produce valid response while saving. Please try again.\n", None),
        (
            {"error": False, "selected_tx_id": "1"},
            "❌ ERROR: Failed to produce valid response while saving. Please try again.\n",
            None,
        ),
    ],
)
def test_selector_chooses_when_no_position_is_given(selector, printed, stored, capsys):
    bot = Assistant([_entry("newer"), _entry("older")], rem_router=False, selector=selector)
    bot.save_transaction({"spec": 1}, {"query": "now"}, verbose=True)
    assert bot.selector_calls == [({"spec": 1}, 0, True, True)]
    out = capsys.readouterr().out
    if stored is None:
        assert out == printed and "lumora_tx" not in bot.adata.uns
    else:
        assert list(bot.adata.uns["lumora_tx"]) == stored


REPLACED = "ℹ️ INFO: This query was saved before; its earlier stored answer was replaced.\n"


def test_same_query_saved_again_replaces_in_place_and_says_so(capsys):
    first, second = _entry("A", explanation="old"), _entry("B")
    bot = Assistant([first, second])
    bot.save_transaction({}, {}, selected_tx_id=0)
    bot.save_transaction({}, {}, selected_tx_id=1)
    assert REPLACED not in capsys.readouterr().out
    first["explanation"] = "new"
    bot.save_transaction({}, {}, selected_tx_id=0)
    saved = bot.adata.uns["lumora_tx"]
    assert list(saved) == ["A", "B"] and saved["A"]["explanation"] == "new"
    out = capsys.readouterr().out
    assert out.startswith(REPLACED) and out.count(REPLACED) == 1
    assert out.split("ℹ️ INFO: saved queries\n")[-1] == "   1: plot_umap, A .. \n   2: plot_umap, B .. \n"

    # a second assistant on the same dataset replaces the first one's answer: said as well
    other = Assistant([_entry("A", explanation="other")])
    other.adata = bot.adata
    other.save_transaction({}, {}, selected_tx_id=0)
    assert capsys.readouterr().out.startswith(REPLACED)
    assert saved["A"]["explanation"] == "other" and list(saved) == ["A", "B"]


@pytest.mark.parametrize("rem_router", [True, False])
def test_router_result_is_dropped_from_the_stored_copy_only(rem_router):
    entry = _entry("q")
    bot = Assistant([entry], rem_router=rem_router)
    bot.save_transaction({}, {}, selected_tx_id=0)
    assert ("router_res" in bot.adata.uns["lumora_tx"]["q"]) is not rem_router
    assert "router_res" in entry


def test_missing_explanation_is_made_once_without_rendering(quiet_notebook, capsys):
    entry = _entry("Show UMAP", explanation=None)
    bot = Assistant([entry])
    bot.save_transaction({}, {}, selected_tx_id=0)
    assert len(bot.model_calls) == 1
    assert quiet_notebook == []  # nothing rendered, no link
    assert capsys.readouterr().out.startswith("✅ Generating an explanation .. done (")
    assert entry["explanation"] == "Explained." and isinstance(entry["report"], io.BytesIO)
    assert bot.adata.uns["lumora_tx"]["Show UMAP"]["explanation"] == "Explained."
    bot.save_transaction({}, {}, selected_tx_id=0)
    assert len(bot.model_calls) == 1  # the history entry kept its explanation


def test_entries_with_nothing_to_explain_are_stored_without_a_call():
    no_image = _entry("no image", explanation=None, image=None)
    no_result = {"query": "no result", "plot_func": "plot_sankey"}
    bot = Assistant([no_image, no_result])
    bot.save_transaction({}, {}, selected_tx_id=0)
    bot.save_transaction({}, {}, selected_tx_id=1)
    saved = bot.adata.uns["lumora_tx"]
    assert saved["no image"]["explanation"] is None and saved["no image"]["report"] is None
    assert saved["no result"]["explanation"] is None and "explanation" not in no_result
    assert bot.model_calls == []


def test_listing(capsys):
    bot = Assistant()
    bot.check_saved_queries()
    assert capsys.readouterr().out == "ℹ️ INFO: No saved queries found\n"
    bot.adata.uns["lumora_tx"] = {}
    bot.check_saved()
    assert capsys.readouterr().out == "ℹ️ INFO: saved queries\n"
    long_query = "x" * 120
    bot.adata.uns["lumora_tx"] = {"k": {"query": long_query, "plot_func": "plot_cci_dots"}}
    bot.check_saved()
    assert capsys.readouterr().out == "ℹ️ INFO: saved queries\n   1: plot_cci_dots, " + "x" * 50 + " .. \n"


# ---------------------------------------------------------------------------
# report
# ---------------------------------------------------------------------------


def _reopen_report(shown):
    link = shown[-1].data
    assert 'download="lumora_report.docx"' in link
    payload = re.search(r'base64,([^"]+)"', link).group(1)
    return docx.Document(io.BytesIO(base64.b64decode(payload)))


def test_report_needs_stored_transactions(capsys, quiet_notebook):
    adata = _dataset()
    store.generate_lumora_report(adata)
    adata.uns["lumora_tx"] = {}
    store.generate_lumora_report(adata)
    assert capsys.readouterr().out == "ℹ️ INFO: No transaction(s) found.\n" * 2
    assert quiet_notebook == []


def test_report_has_one_section_per_stored_transaction_in_store_order(quiet_notebook):
    adata = _dataset()
    adata.uns["lumora_tx"] = {
        "b": {"query": "b", "explanation": "First text.", "plot_result": {"img_base64": [PNG, PNG]}},
        "a": {"query": "a", "explanation": None, "plot_result": {"data": "table"}},
        "c": {"query": "c", "explanation": "Third text."},
    }
    before = repr(adata.uns["lumora_tx"])
    store.generate_lumora_report(adata)
    doc = _reopen_report(quiet_notebook)
    texts = [p.text for p in doc.paragraphs if p.text]
    assert texts == ["Section 1", "First text.", "Section 2", "Section 3", "Third text."]
    assert len(doc.inline_shapes) == 2
    assert repr(adata.uns["lumora_tx"]) == before


def test_report_shows_stored_text_as_it_was_said(tmp_path, quiet_notebook):
    entry = _entry("show T/NK", explanation="CD8 T/NK cells\x00 expand.", image={"T/NK": PNG, "B%2F": PNG})
    bot = Assistant([entry])
    bot.save_transaction({}, {}, selected_tx_id=0)
    bot.adata.write_h5ad(tmp_path / "report.h5ad")
    store.generate_lumora_report(anndata.read_h5ad(tmp_path / "report.h5ad"))
    doc = _reopen_report(quiet_notebook)
    # a Word part cannot hold NUL: it is left out of the text, not the text replaced
    texts = [p.text for p in doc.paragraphs if p.text]
    assert texts[:2] == ["Section 1", "CD8 T/NK cells expand."]
    # figure names above their figures, in the order the reader gives them back
    assert sorted(texts[2:]) == ["B%2F", "T/NK"]
    assert len(doc.inline_shapes) == 2


# ---------------------------------------------------------------------------
# the store on disk
# ---------------------------------------------------------------------------


def test_store_survives_writing_and_reading_the_dataset(tmp_path, quiet_notebook, capsys):
    table = pd.DataFrame(
        {"gene": ["CD3E", "NKG7"], "pval": [0.01, 0.2], "note": ["x", None]}, index=["NK/T_1", "NK/T_2"]
    )
    # names that are no HDF5 member names, or that anndata reserves, and column types the
    # writer refuses would each fail the whole write
    odd_names = pd.DataFrame(
        {
            "": [1],
            ".": [2],
            "_index": [3],
            "text": pd.array(["x"], dtype="string"),
            "share": pd.array([None], dtype="Float64"),
            "day": pd.to_datetime(["2024-01-02"]),
        },
        index=pd.Index(["r"], name=""),
    )
    slash = _entry(
        "Compare NK/T cells vs. B/plasma %2F", plot_func="plot_box_for_gene_expression_with_signif_difference"
    )
    slash["plot_result"]["table_summaries"] = {"NK/T": table, "odd": odd_names}
    slash["plot_params"] = {
        "targets": {"obs_col": "celltype_minor", "value": "NK/T"},
        "genes": ["CD3E", None],
        "mixed": [1, "a", {"k": None}],
        "cfg": _Outer(),
        "ragged": [[1], [2, 3]],
    }
    korean = _entry("T 세포의 UMAP을 보여줘", explanation=None, image=[PNG, PNG])
    bot = Assistant([slash, korean], rem_router=False)
    bot.save_transaction({}, {}, selected_tx_id=1)
    bot.save_transaction({}, {}, selected_tx_id=0)

    path = tmp_path / "stored.h5ad"
    bot.adata.write_h5ad(path)
    reloaded = anndata.read_h5ad(path)
    saved = reloaded.uns["lumora_tx"]
    assert set(saved) == {"T 세포의 UMAP을 보여줘", "Compare NK%2FT cells vs. B%2Fplasma %252F"}

    record = saved["Compare NK%2FT cells vs. B%2Fplasma %252F"]
    assert record["query"] == "Compare NK/T cells vs. B/plasma %2F"
    assert record["report"] is None and record["explanation"] == "Known."
    back = record["plot_result"]["table_summaries"]["NK%2FT"]
    assert isinstance(back, pd.DataFrame)
    assert list(back.index) == ["NK/T_1", "NK/T_2"] and list(back.columns) == ["gene", "pval", "note"]
    assert back["gene"].tolist() == ["CD3E", "NKG7"] and back["pval"].tolist() == [0.01, 0.2]
    assert back["note"].tolist()[0] == "x" and pd.isna(back["note"].tolist()[1])
    odd = record["plot_result"]["table_summaries"]["odd"]
    assert isinstance(odd, pd.DataFrame) and list(odd.index) == ["r"]
    assert odd.iloc[0, :4].tolist() == [1, 2, 3, "x"] and np.isnan(odd["share"].iloc[0])
    assert odd["day"].iloc[0] == "2024-01-02 00:00:00"
    params = record["plot_params"]
    assert params["targets"]["value"] == "NK/T"
    assert store.decode_stored(params["genes"]) == ["CD3E", None]
    assert params["mixed"] == {"0": 1, "1": "a", "2": {"k": None}}
    assert params["cfg"]["genes"].tolist() == ["CD3E", "CD8A"] and params["cfg"]["inner"]["none"] is None
    assert [list(v) for v in params["ragged"].values()] == [[1], [2, 3]]
    assert record["router_res"]["flags"]["save"] is True

    ko = saved["T 세포의 UMAP을 보여줘"]
    assert ko["explanation"] == "Explained." and ko["query"] == "T 세포의 UMAP을 보여줘"

    capsys.readouterr()
    bot.adata = reloaded
    bot.check_saved()
    assert capsys.readouterr().out.splitlines() == [
        "ℹ️ INFO: saved queries",
        "   1: plot_umap, T 세포의 UMAP을 보여줘 .. ",
        "   2: plot_box_for_gene_expression_with_signif_difference, Compare NK/T cells vs. B/plasma %2F .. ",
    ]
    store.generate_lumora_report(reloaded)
    doc = _reopen_report(quiet_notebook)
    assert [p.text for p in doc.paragraphs if p.text.startswith("Section")] == ["Section 1", "Section 2"]
    assert len(doc.inline_shapes) == 3

    # saving into a reloaded store adds to it
    bot.t_hist.add(_entry("later"), False)
    bot.save_transaction({}, {}, selected_tx_id=0)
    assert len(bot.adata.uns["lumora_tx"]) == 3
    bot.adata.write_h5ad(path)


# ---------------------------------------------------------------------------
# values a conversation carries that the writer refuses or changes
# ---------------------------------------------------------------------------

HOSTILE = {
    "nul text": "before\x00after",
    "nul\x00key": 1,
    "": "empty key",
    ".": "dot key",
    "100% / NK/T": "escapes",
    "big": 2**70,
    "very negative": -(2**64),
    "int64 max": 2**63 - 1,
    "days": np.array(["2024-01-02", "NaT", "2024-03-04T05:06"], dtype="datetime64[ns]"),
    "texts with none": ["CD3E", None, "CD8A"],
    "only none": [None, None],
    "ints with none": [1, None, 2**40],
    "flags with none": [True, None, False],
    "texts with nul": ["a\x00b", "c"],
    "ints with a big one": [1, 2**65],
    "table": pd.DataFrame({"NK/T": [1], "50%": [2.5], "a\x00b": ["x"], "": [3], "_index": [4]}),
}


def _same(got, want):
    if isinstance(want, dict):
        assert isinstance(got, dict) and set(got) == set(want)
        for key in want:
            _same(got[key], want[key])
    elif isinstance(want, np.ndarray):
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype
    elif isinstance(want, pd.DataFrame):
        assert list(got.columns) == list(want.columns)
        assert got.iloc[0, [0, 1, 3, 4]].tolist() == want.iloc[0, [0, 1, 3, 4]].tolist()
    else:
        assert got == want and type(got) is type(want)


def test_hostile_values_survive_writing_and_reading_reversibly(tmp_path):
    adata = _dataset()
    adata.uns["lumora_tx"] = {"q": store._encode_for_h5ad(store.to_h5_safe(HOSTILE))}
    adata.write_h5ad(tmp_path / "hostile.h5ad")
    back = store.decode_stored(anndata.read_h5ad(tmp_path / "hostile.h5ad").uns["lumora_tx"]["q"])
    want = dict(HOSTILE)
    # lists the writer cannot hold as one array stay maps of their positions
    want["texts with nul"] = {"0": "a\x00b", "1": "c"}
    want["ints with a big one"] = {"0": 1, "1": 2**65}
    _same(back, want)
    # the text column keeps its NUL through the table's own text handling
    assert back["table"]["a\x00b"].tolist() == ["x"]


def test_a_query_holding_nul_is_stored_and_listed(tmp_path, capsys):
    bot = Assistant([_entry("show\x00umap")])
    bot.save_transaction({}, {}, selected_tx_id=0)
    bot.adata.write_h5ad(tmp_path / "nul.h5ad")
    bot.adata = anndata.read_h5ad(tmp_path / "nul.h5ad")
    capsys.readouterr()
    bot.check_saved()
    assert capsys.readouterr().out.splitlines()[1] == "   1: plot_umap, show\x00umap .. "
    assert list(bot.adata.uns["lumora_tx"]) == ["show%00umap"]


def test_a_long_list_with_missing_entries_is_stored_as_one_entry(tmp_path):
    genes = [None if i % 7 == 0 else f"G{i}" for i in range(5000)]
    encoded = store._encode_for_h5ad(store.to_h5_safe({"genes": genes}))
    assert isinstance(encoded["genes"], pd.Categorical)
    adata = _dataset()
    adata.uns["lumora_tx"] = {"q": encoded}
    adata.write_h5ad(tmp_path / "genes.h5ad")
    assert store.decode_stored(anndata.read_h5ad(tmp_path / "genes.h5ad").uns["lumora_tx"]["q"])["genes"] == genes


@pytest.mark.parametrize(
    "column, expected",
    [
        ([1, 2, 3], "int64"),
        ([1, None, 3], "Int64"),
        ([1.5, 2, np.int64(3)], "float64"),
        ([0.5, None], "float64"),
        ([True, False], "boolean"),
        ([1, "a"], "object"),
    ],
)
def test_object_columns_of_numbers_are_stored_as_numbers(column, expected):
    stored = store.to_h5_safe(pd.DataFrame({"c": pd.Series(column, dtype=object)}))
    assert str(stored["c"].dtype) == expected


def test_a_saved_population_result_keeps_its_counts_as_numbers(adata, tmp_path):
    from lumora.toolhub import plot_celltype_population

    result = plot_celltype_population(adata, show=False)
    counts = result["table_summaries"]["counts"]
    assert counts.drop(columns="Group").dtypes.eq(object).all()  # as the tool builds them
    bot = Assistant(
        [_entry("How are the cell types distributed?", plot_func="plot_celltype_population", plot_result=result)]
    )
    bot.save_transaction({}, {}, selected_tx_id=0)
    bot.adata.write_h5ad(tmp_path / "population.h5ad")
    saved = anndata.read_h5ad(tmp_path / "population.h5ad").uns["lumora_tx"]["How are the cell types distributed?"]
    back = saved["plot_result"]["table_summaries"]["counts"]
    numbers = back.drop(columns="Group")
    assert all(np.issubdtype(dtype, np.integer) for dtype in numbers.dtypes)
    assert int(numbers.to_numpy().sum()) == adata.n_obs
    assert back.loc[counts.index[0], counts.columns[1]] == counts.iloc[0, 1]


def test_text_holding_nul_in_stored_tables_round_trips(tmp_path):
    table = pd.DataFrame(
        {
            "note": ["a\x00b", "50% of NK/T"],
            "kind": pd.Categorical(["x\x00", None]),
            "_index": ["p\x00", "."],
            "n": [1, 2],
        },
        index=pd.Index(["row\x00 1", ""], name="cell\x00type"),
    )
    entry = _entry("show the table")
    entry["plot_result"]["table_summaries"] = {"t": table}
    entry["plot_params"] = {"labels": np.array(["T\x00NK", "B"])}
    bot = Assistant([entry])
    bot.save_transaction({}, {}, selected_tx_id=0)
    path = str(tmp_path / "nul.h5ad")
    lumora.write_h5ad(bot, path)
    record = store.decode_stored(anndata.read_h5ad(path).uns["lumora_tx"]["show the table"])
    back = record["plot_result"]["table_summaries"]["t"]
    assert list(back.columns) == ["note", "kind", "_index", "n"]
    assert back["note"].tolist() == ["a\x00b", "50% of NK/T"] and back["_index"].tolist() == ["p\x00", "."]
    assert back["kind"].tolist()[0] == "x\x00" and pd.isna(back["kind"].tolist()[1])
    assert list(back.index) == ["row\x00 1", ""] and back.index.name == "cell\x00type"
    assert back["n"].tolist() == [1, 2]
    # an array of texts holding NUL comes back as the map of its positions
    assert record["plot_params"]["labels"] == {"0": "T\x00NK", "1": "B"}


# ---------------------------------------------------------------------------
# writing the dataset replaces the file only once the write has succeeded
# ---------------------------------------------------------------------------


def _fail_while_writing_uns(exc):
    """The real writer, stopped with ``exc`` once it reaches .uns (the data matrix and tables already written)."""
    from anndata._io import h5ad

    real = h5ad.write_elem

    def write_elem(group, key, *args, **kwargs):
        if key == "uns":
            raise exc
        return real(group, key, *args, **kwargs)

    return h5ad, write_elem


@pytest.mark.parametrize("failure", ["unwritable value", "disk full", "interrupted"])
def test_a_failed_write_leaves_the_old_file_as_it_was(tmp_path, monkeypatch, failure):
    path = tmp_path / "data.h5ad"
    old = Assistant([_entry("kept")])
    old.save_transaction({}, {}, selected_tx_id=0)
    lumora.write_h5ad(old, str(path))
    before = path.read_bytes()

    bot = Assistant([_entry("new")])
    bot.adata.uns["other"] = list(range(5))
    expected = {"unwritable value": Exception, "disk full": OSError, "interrupted": KeyboardInterrupt}[failure]
    if failure == "unwritable value":
        bot.adata.uns["other"] = object()  # the writer refuses it after writing everything before it
    else:
        module, failing = _fail_while_writing_uns(expected("No space left on device"))
        monkeypatch.setattr(module, "write_elem", failing)
    with pytest.raises(expected):
        lumora.write_h5ad(bot, str(path))
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["data.h5ad"]


def test_a_write_replaces_the_file_keeping_its_permissions_and_links(tmp_path):
    path = tmp_path / "data.h5ad"
    path.write_bytes(b"an older file")
    path.chmod(0o640)
    link = tmp_path / "link.h5ad"
    link.symlink_to(path)
    bot = Assistant([_entry("q")])
    bot.save_transaction({}, {}, selected_tx_id=0)
    lumora.write_h5ad(bot, str(link))
    assert link.is_symlink() and (path.stat().st_mode & 0o777) == 0o640
    assert list(anndata.read_h5ad(path).uns["lumora_tx"]) == ["q"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.h5ad", "link.h5ad"]


# ---------------------------------------------------------------------------
# the saved order outlives writing and reading the dataset
# ---------------------------------------------------------------------------


def _listed(bot, capsys):
    capsys.readouterr()
    bot.check_saved()
    return [line.split(", ", 1)[1][:-4] for line in capsys.readouterr().out.splitlines()[1:]]


def _report_texts(adata, shown):
    store.generate_lumora_report(adata)
    return [p.text for p in _reopen_report(shown).paragraphs if p.text and not p.text.startswith("Section")]


def test_saved_order_survives_writing_and_reading(tmp_path, capsys, quiet_notebook):
    queries = ["zeta cells", "Alpha cells", "mid cells", "beta cells"]
    bot = Assistant([_entry(q, explanation="About " + q) for q in reversed(queries)])
    for position in range(len(queries)):
        bot.save_transaction({}, {}, selected_tx_id=len(queries) - 1 - position)
    assert _listed(bot, capsys) == queries
    assert _report_texts(bot.adata, quiet_notebook) == ["About " + q for q in queries]

    path = str(tmp_path / "ordered.h5ad")
    lumora.write_h5ad(bot, path)
    bot.adata = anndata.read_h5ad(path)
    assert _listed(bot, capsys) == queries
    assert _report_texts(bot.adata, quiet_notebook) == ["About " + q for q in queries]

    # saving into the read-back store: a new query goes last, a query saved again keeps its place
    bot.t_hist.add(_entry("Alpha cells", explanation="Again"), False)
    bot.t_hist.add(_entry("another", explanation="About another"), False)
    bot.save_transaction({}, {}, selected_tx_id=0)
    bot.save_transaction({}, {}, selected_tx_id=1)
    lumora.write_h5ad(bot, path)
    bot.adata = anndata.read_h5ad(path)
    assert _listed(bot, capsys) == queries + ["another"]
    assert _report_texts(bot.adata, quiet_notebook)[1] == "Again"
    # the place is bookkeeping of the store, not part of the record given back
    assert "%order" not in store.decode_stored(bot.adata.uns["lumora_tx"]["another"])


def test_a_store_written_without_places_stays_readable(tmp_path, capsys):
    adata = _dataset()
    adata.uns["lumora_tx"] = {q: {"query": q, "plot_func": "plot_umap", "explanation": None} for q in ("b", "a")}
    adata.write_h5ad(tmp_path / "old.h5ad")
    bot = Assistant([_entry("0 new")])
    bot.adata = anndata.read_h5ad(tmp_path / "old.h5ad")
    assert _listed(bot, capsys) == ["a", "b"]  # the reader's order is all such a file keeps
    bot.save_transaction({}, {}, selected_tx_id=0)
    lumora.write_h5ad(bot, str(tmp_path / "old.h5ad"))
    bot.adata = anndata.read_h5ad(tmp_path / "old.h5ad")
    assert _listed(bot, capsys) == ["a", "b", "0 new"]


# ---------------------------------------------------------------------------
# entries in the store that this system did not write
# ---------------------------------------------------------------------------

# (what is stored, the consumers that skip it with a warning line)
MALFORMED = {
    "record without plot_func": ({"odd": {"query": "odd", "explanation": "x"}}, {"listing", "saving", "ask"}),
    "record without explanation": ({"odd": {"query": "odd", "plot_func": "plot_umap"}}, {"report"}),
    "record without query": ({"odd": {"plot_func": "plot_umap", "explanation": "x"}}, {"listing", "saving", "ask"}),
    "record that is text": ({"odd": "not a record"}, {"listing", "saving", "report", "ask"}),
    "record that is a list": ({"odd": [1, 2]}, {"listing", "saving", "report", "ask"}),
}
STORE_NOT_A_MAP = ["a", "list"]


def _consume(consumer, adata, request):
    """Run one consumer of the store (listing, saving, report, a question with the save flag) over ``adata``."""
    if consumer == "report":
        store.generate_lumora_report(adata)
        return
    if consumer == "ask":
        from lumora.lumora_main import LLMResult
        from lumora.lumora_main import assistant as A

        real = lumora("sk-test", "gpt-5", request.getfixturevalue("adata"))
        real.adata.uns["lumora_tx"] = adata.uns["lumora_tx"]
        flags = {**dict.fromkeys(A.ROUTER_SCHEMA["properties"]["flags"]["required"], False), "save": True}
        routed = {
            "flags": flags,
            "selected_tool": "plot_umap",
            "target_celltype": "none",
            "query_item": "none",
            "target_analysis": "umap",
            "plot_type_to_draw": "umap",
            "reference_plot_type": "none",
        }
        real._json_enforced_call = lambda *a, **k: LLMResult(copy.deepcopy(routed), {"total_tokens": 1})
        real.check_router_res_validity = lambda spec: True
        new = _entry("new")
        new.pop("router_res")
        real.processing_initial_request = lambda spec, res, **k: {
            "error": False,
            "res": {**res, **new},
            "total_usage": 1,
        }
        assert real.ask("new")["explanation"] == "Known."
        return
    bot = Assistant([_entry("new")])
    bot.adata = adata
    if consumer == "saving":
        bot.save_transaction({}, {}, selected_tx_id=0)
    else:
        bot.check_saved()


@pytest.mark.parametrize("consumer", ["listing", "saving", "report", "ask"])
@pytest.mark.parametrize("case", list(MALFORMED) + ["store that is a list"])
def test_entries_not_written_by_the_system_are_skipped_with_a_warning(case, consumer, capsys, quiet_notebook, request):
    adata = _dataset()
    if case == "store that is a list":
        adata.uns["lumora_tx"] = list(STORE_NOT_A_MAP)
        warned = {"listing", "saving", "report", "ask"}
    else:
        foreign, warned = MALFORMED[case]
        adata.uns["lumora_tx"] = {
            "good": {"query": "good", "plot_func": "plot_umap", "explanation": "Fine."},
            **copy.deepcopy(foreign),
        }
    _consume(consumer, adata, request)
    out = capsys.readouterr().out
    warnings = [line for line in out.splitlines() if line.startswith("⚠️ WARNING")]
    assert len(warnings) == (consumer in warned)
    if case == "store that is a list":
        not_a_store = "⚠️ WARNING: adata.uns['lumora_tx'] holds a list, not the map of saved transactions."
        assert warnings[0] == not_a_store + (" Nothing was saved." if consumer in ("saving", "ask") else "")
        assert adata.uns["lumora_tx"] == STORE_NOT_A_MAP
        return
    if warnings:
        assert warnings[0].startswith("⚠️ WARNING: Skipped the stored entry 'odd': ")
    if consumer in ("listing", "saving", "ask"):
        assert "   1: plot_umap, good .. " in out
    if consumer in ("saving", "ask"):
        assert "new" in adata.uns["lumora_tx"] and "plot_umap, new .. " in out
    if consumer == "report":
        kept = [p.text for p in _reopen_report(quiet_notebook).paragraphs if p.text]
        assert "Fine." in kept
