"""Names as users and upstream tools write them ("/", "%", "+", spaces, Hangul, 200 characters, KEGG- and
Reactome-style set names): kept whole by every lumora.prepare function, answered by every tool through the
assistant, and the same after lumora's write_h5ad and after a plain write_h5ad + scanpy.read_h5ad. Names no file
or figure can carry are refused by name, with nothing written."""

import anndata
import numpy as np
import pandas as pd
import pytest
from support.zarr_stores import node_format, writing_zarr_format

import lumora.prepare as lp
from lumora._names import given_name, named_entry, stored_name
from lumora.lumora_main import store

# ------------------------------------------------------------------ the stored form and back

NAMES = [
    "CD4+/CD25 T Reg",
    "CD4+/CD45RA+/CD25- Naive T",
    "Glycolysis / Gluconeogenesis",
    "R-HSA-909733: Interferon alpha/beta signaling",
    "50% O2",
    "A1 %2F lot",
    "%25",
    "%",
    "%2E",
    "..",
    "T | NK--like",
    "자연살해 세포 / NK",
    "x" * 200,
    " leading and trailing ",
    "",
    ".",
    "a\x00b",
    "/",
    # a zarr store makes keys file names: it nests at "\\" and keeps its own files under these names
    "a\\b",
    "\\",
    ".zattrs",
    ".zgroup",
    ".zarray",
    ".zmetadata",
    "zarr.json",
    ".ZATTRS",
    "%5C",
    "a%2Eb",
]


@pytest.mark.parametrize("name", NAMES)
def test_a_name_is_stored_in_a_form_the_writer_keeps_and_read_back_as_written(name):
    key = stored_name(name)
    assert "/" not in key and "\\" not in key and "\x00" not in key and key not in ("", ".", "..")
    assert key.lower() not in (".zattrs", ".zgroup", ".zarray", ".zmetadata", "zarr.json")
    assert given_name(key) == name
    # the transaction store escapes its keys with the same function
    assert store._escape_key(name) == key and store._unescape_key(key) == name


@pytest.mark.parametrize("old_key", ["CD14+ Monocyte", "healthy_vs_rest", "50% O2_vs_rest", "100%", "CD4+ CD25 T Reg"])
def test_keys_stored_before_the_escaping_read_as_they_are(old_key):
    assert given_name(old_key) == old_key


# what earlier releases stored: existing files must read back the same, and the forms stay
EARLIER_FORMS = [
    ("CD4+/CD25 T Reg", "CD4+%2FCD25 T Reg"),
    ("50% O2", "50%25 O2"),
    ("a\x00b", "a%00b"),
    ("", "%"),
    (".", "%2E"),
    ("A1 %2F lot", "A1 %252F lot"),
    ("%2E", "%252E"),
    ("CD14+ Monocyte", "CD14+ Monocyte"),
]


@pytest.mark.parametrize("name, key", EARLIER_FORMS)
def test_the_forms_earlier_releases_stored_are_kept(name, key):
    assert stored_name(name) == key and given_name(key) == name


@pytest.mark.parametrize("old_key", ["..", "a\\b", ".zattrs", "zarr.json"])
def test_keys_an_earlier_release_left_unescaped_on_h5ad_read_as_they_are(old_key):
    assert given_name(old_key) == old_key


@pytest.mark.parametrize("fmt", ["h5ad", "zarr v2", "zarr v3"])
def test_every_name_survives_the_h5ad_and_zarr_writers(fmt, tmp_path):
    from lumora._names import storable_entry

    sets = {name: ["LYZ", str(i)] for i, name in enumerate(NAMES)}
    adata = anndata.AnnData(np.zeros((2, 2), dtype=np.float32))
    adata.uns["Pathways_DB"] = storable_entry("Pathways_DB", sets)
    adata.uns["DEG_stat"] = storable_entry("DEG_stat", {name: {name + "_vs_rest": {"N_DEG_up": 1}} for name in NAMES})
    if fmt == "h5ad":
        adata.write_h5ad(tmp_path / "names.h5ad")
        back = anndata.read_h5ad(tmp_path / "names.h5ad")
    else:
        with writing_zarr_format(int(fmt[-1])):
            adata.write_zarr(tmp_path / "names.zarr")
        assert node_format(tmp_path / "names.zarr" / "uns") == int(fmt[-1])
        back = anndata.read_zarr(tmp_path / "names.zarr")
    pathways = named_entry(back.uns, "Pathways_DB")
    assert set(pathways) == set(NAMES)
    assert all(list(pathways[name]) == genes for name, genes in sets.items())
    stats = named_entry(back.uns, "DEG_stat")
    assert all(set(stats[name]) == {name + "_vs_rest"} for name in NAMES)


def test_gene_sets_an_earlier_writer_nested_at_slash_read_whole_again():
    # what anndata made of {"Glycolysis / Gluconeogenesis": genes}: a group per piece
    uns = {"Pathways_DB": {"Glycolysis ": {" Gluconeogenesis": np.array(["HK1", "PKM"])}, "Cytotoxicity": ["GZMB"]}}
    pathways = named_entry(uns, "Pathways_DB")
    assert set(pathways) == {"Glycolysis / Gluconeogenesis", "Cytotoxicity"}
    assert list(pathways["Glycolysis / Gluconeogenesis"]) == ["HK1", "PKM"]


# ------------------------------------------------------------------ refusals

BAD = [
    ("", "is empty"),
    ("   ", "is only spaces"),
    (".", 'is "."'),
    ("T\x00cell", "holds NUL"),
    ("T cell \ud83d", "half of a surrogate pair"),
]


@pytest.mark.parametrize(
    "role, column",
    [("sample", "donor"), ("condition", "disease"), ("celltype_major", "lineage"), ("celltype_minor", "cell_type")],
)
@pytest.mark.parametrize("bad, why", BAD)
def test_dataset_refuses_names_no_file_or_figure_can_carry(pbmc, role, column, bad, why):
    # objects: text held in Arrow (pandas 3's with pyarrow) cannot hold half a surrogate pair at all
    labels = pbmc.obs[column].astype(str).astype(object)
    labels[labels == labels.iloc[0]] = bad
    pbmc.obs[column] = pd.Categorical(labels)
    obs_before, uns_before = list(pbmc.obs.columns), dict(pbmc.uns)
    with pytest.raises(ValueError) as error:
        lp.dataset(
            pbmc,
            sample="donor",
            condition="disease",
            celltype_major="lineage",
            celltype_minor="cell_type",
            reference="healthy",
        )
    message = str(error.value)
    assert f"adata.obs[{column!r}]" in message and repr(bad) in message and why in message
    assert "Rename" in message
    assert list(pbmc.obs.columns) == obs_before and dict(pbmc.uns) == uns_before


def _liana_table(source, target, ligand="CD74", receptor="CXCR4"):
    return pd.DataFrame(
        {
            "source": [source],
            "target": [target],
            "ligand_complex": [ligand],
            "receptor_complex": [receptor],
            "lr_means": [1.0],
            "cellphone_pvals": [0.01],
        }
    )


@pytest.mark.parametrize("label, held", [("T | NK", "'|'"), ("Myeloid--DC", "'--'")])
def test_cci_refuses_cell_types_that_would_split_interaction_ids(pbmc_prepared, label, held):
    obs = pbmc_prepared.obs
    first = obs["celltype_for_cci"].cat.categories[0]
    obs["celltype_for_cci"] = obs["celltype_for_cci"].cat.rename_categories({first: label})
    other = obs["celltype_for_cci"].cat.categories[1]
    table = _liana_table(label, other)
    per_cond = dict.fromkeys(obs["condition"].cat.categories, table)
    per_sample = dict.fromkeys(obs["sample"].cat.categories, table)
    with pytest.raises(ValueError) as error:
        lp.cci_from_liana(pbmc_prepared, per_cond, per_sample)
    message = str(error.value)
    assert repr(label) in message and "adata.obs['celltype_for_cci']" in message and "Rename" in message
    assert "CCI" not in pbmc_prepared.uns and "CCI_sample" not in pbmc_prepared.uns


def test_cci_refuses_a_ligand_holding_the_id_separator(pbmc_prepared):
    obs = pbmc_prepared.obs
    a, b = obs["celltype_for_cci"].cat.categories[:2]
    table = _liana_table(a, b, ligand="HLA--X")
    with pytest.raises(ValueError, match="HLA--X"):
        lp.cci_from_liana(
            pbmc_prepared,
            dict.fromkeys(obs["condition"].cat.categories, table),
            dict.fromkeys(obs["sample"].cat.categories, table),
        )
    assert "CCI" not in pbmc_prepared.uns


@pytest.mark.parametrize("bad", ["", " ", ".", "Set\x00A"])
def test_gsea_refuses_gene_set_names_no_file_can_hold(pbmc_prepared, bad):
    with pytest.raises(ValueError) as error:
        lp.gsea_from_gseapy(pbmc_prepared, {}, {bad: ["LYZ", "S100A8"], "Monocyte": ["LYZ"]})
    assert repr(bad) in str(error.value) and "gene-set names" in str(error.value)
    assert "Pathways_DB" not in pbmc_prepared.uns


def test_deg_refuses_labels_renamed_after_dataset(pbmc_prepared):
    obs = pbmc_prepared.obs
    first = obs["celltype_for_deg"].cat.categories[0]
    obs["celltype_for_deg"] = obs["celltype_for_deg"].cat.rename_categories({first: "  "})
    before = dict(pbmc_prepared.uns["DEG"])
    with pytest.raises(ValueError, match=r"celltype_for_deg.*only spaces"):
        lp.deg(pbmc_prepared)
    assert dict(pbmc_prepared.uns["DEG"]) == before


def test_shipped_pbmc_labels_are_kept_whole_by_a_second_call_and_a_plain_save(pbmc, tmp_path):
    import scanpy as sc

    treg, naive = "CD4+/CD25 T Reg", "CD8+/CD45RA+ Naive Cytotoxic"
    lp.dataset(
        pbmc,
        sample="donor",
        condition="disease",
        celltype_major="lineage",
        celltype_minor="bulk_labels",
        reference="healthy",
    )
    lp.deg(pbmc, celltypes=[treg])
    lp.deg(pbmc, celltypes=[naive])  # keeps the first by name, escapes nothing twice
    lp.markers(pbmc, n_genes=3)
    assert set(pbmc.uns["DEG"]) == {stored_name(treg), stored_name(naive)}
    pbmc.write_h5ad(tmp_path / "plain.h5ad")
    back = sc.read_h5ad(tmp_path / "plain.h5ad")
    assert set(named_entry(back.uns, "DEG")) == {treg, naive}
    assert set(named_entry(back.uns, "DEG")[treg]) == {"asthma_vs_rest", "healthy_vs_rest"}
    assert treg in named_entry(back.uns, "Celltype_marker_DB")["subset_to_minor_map"]
