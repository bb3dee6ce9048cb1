"""Stored results read under the names as written (``lumora.prepare.stored_result``), and every
``lumora.prepare`` function taking a name in either form, on scanpy's PBMC labels holding "/"."""

import numpy as np
import pandas as pd
import pytest
from support.pbmc import PLANTED_UP

import lumora.prepare as lp
from lumora._names import stored_name

TREG, MONO = "CD4+/CD25 T Reg", "CD14+ Monocyte"
MYELOID, ASTHMA, DONOR = "Myeloid / DC", "asthma / COPD", "A/1"
VS_REST = ASTHMA + "_vs_rest"


def _renamed(values, names):
    return pd.Categorical(values.astype(str).replace(names))


@pytest.fixture(scope="module")
def _slashed(_pbmc_session):
    adata = _pbmc_session.copy()
    obs = adata.obs
    obs["lineage"] = _renamed(obs["lineage"], {"Myeloid cell": MYELOID})
    obs["disease"] = _renamed(obs["disease"], {"asthma": ASTHMA})
    obs["donor"] = _renamed(obs["donor"], {"A1": DONOR})
    lp.dataset(
        adata,
        sample="donor",
        condition="disease",
        celltype_major="lineage",
        celltype_minor="bulk_labels",
        reference="healthy",
    )
    lp.deg(adata, celltypes=[TREG, MONO])
    return adata


@pytest.fixture
def slashed(_slashed):
    return _slashed.copy()


def test_stored_result_reads_each_level_by_the_name_as_written_or_as_stored(slashed):
    table = slashed.uns["DEG"][stored_name(TREG)][stored_name(VS_REST)]
    assert set(lp.stored_result(slashed, "DEG")) == {TREG, MONO}
    assert set(lp.stored_result(slashed, "DEG", TREG)) == {VS_REST, "healthy_vs_rest"}
    for path in [(TREG, VS_REST), (stored_name(TREG), stored_name(VS_REST)), (TREG, stored_name(VS_REST))]:
        assert lp.stored_result(slashed, "DEG", *path) is table
    assert lp.stored_result(slashed.uns, "lut_sample_to_cond")[DONOR] == ASTHMA
    # an entry not keyed by names comes as it is stored
    assert lp.stored_result(slashed, "analysis_parameters") is slashed.uns["analysis_parameters"]


@pytest.mark.parametrize(
    "path, said",
    [
        (("GSEA",), "no 'GSEA' entry. lumora.prepare.gsea_from_gseapy(adata, ...) makes it."),
        (("DEG", "CD8+ T"), "adata.uns['DEG'] has no 'CD8+ T'; it holds "),
        # a cell type of the dataset says why it has none
        (("DEG", "CD34+"), "has no 'CD34+' (a cell type of the dataset, with no DEG computed for it: its cells are "),
        (("DEG", TREG, "asthma_vs_rest"), f"adata.uns['DEG'][{TREG!r}] has no 'asthma_vs_rest'; it holds "),
        (("DEG", TREG, VS_REST, "IFITM1"), "holds a DataFrame, not a map of names"),
    ],
)
def test_stored_result_names_what_is_missing_and_what_is_there(slashed, path, said):
    with pytest.raises(KeyError) as error:
        lp.stored_result(slashed, *path)
    message = error.value.args[0]
    assert said in message
    if "it holds" in message:
        assert repr(TREG if len(path) == 2 else VS_REST) in message and "%2F" not in message


def _prerank_table():
    return pd.DataFrame(
        {
            "Term": ["Interferon response"],
            "ES": [0.5],
            "NES": [1.5],
            "NOM p-val": [0.01],
            "FDR q-val": [0.02],
            "FWER p-val": [0.03],
            "Lead_genes": ["IFITM1;IRF7"],
        }
    )


def _liana_table():
    return pd.DataFrame(
        {
            "source": [TREG],
            "target": [MONO],
            "ligand_complex": ["MIF"],
            "receptor_complex": ["CD74"],
            "lr_means": [1.0],
            "cellphone_pvals": [0.01],
        }
    )


def test_every_prepare_function_takes_names_in_their_stored_form(slashed, capsys):
    uns = slashed.uns
    # the keys a loop over adata.uns hands over are the stored ones
    lp.gsea_from_gseapy(
        slashed,
        {"GSEA": {ct: {comp: _prerank_table() for comp in comps} for ct, comps in uns["DEG"].items()}},
        {"Interferon response": list(PLANTED_UP)},
    )
    assert set(uns["GSEA"]) == set(uns["DEG"]) and set(uns["GSEA"][stored_name(TREG)]) == set(
        uns["DEG"][stored_name(TREG)]
    )
    samples, conditions = list(lp.stored_result(slashed, "lut_sample_to_cond")), ["healthy", ASTHMA]
    lp.cci_from_liana(
        slashed, {stored_name(c): _liana_table() for c in conditions}, {stored_name(s): _liana_table() for s in samples}
    )
    assert set(lp.stored_result(slashed, "CCI")) == set(conditions)
    assert set(lp.stored_result(slashed, "CCI_sample")) == set(samples)

    lp.deg(slashed, celltypes=stored_name(TREG))
    assert f"replaced .uns['DEG'][{TREG!r}]" in capsys.readouterr().out
    assert set(uns["DEG"]) == {stored_name(TREG), stored_name(MONO)}

    lp.dataset(
        slashed,
        sample="donor",
        condition="disease",
        celltype_major="lineage",
        celltype_minor="bulk_labels",
        reference=stored_name(ASTHMA),
    )
    assert uns["analysis_parameters"]["DEG_REF_GROUP"] == ASTHMA

    positioned = slashed.copy()
    positioned.var = pd.DataFrame(
        {
            "chromosome": "chr1",
            "start": np.arange(slashed.n_vars) * 1000,
            "end": np.arange(slashed.n_vars) * 1000 + 500,
        },
        index=slashed.var_names,
    )
    positioned.obsm["X_cnv"] = np.zeros((slashed.n_obs, 1))
    positioned.uns["cnv"] = {"chr_pos": {"chr1": 0}}
    slashed.obs["calls"] = (slashed.obs["celltype_major"] == MYELOID).to_numpy()
    lp.cnv_from_infercnvpy(
        slashed, positioned, window_size=slashed.n_vars, step=10, tumor_origin=stored_name(MYELOID), ploidy="calls"
    )
    assert slashed.obs["tumor_origin_ind"].sum() == (slashed.obs["celltype_major"] == MYELOID).sum() > 0


def test_a_name_given_in_both_forms_is_refused(slashed):
    comps = {VS_REST: _prerank_table()}
    with pytest.raises(ValueError, match=r"both name 'CD4\+/CD25 T Reg'"):
        lp.gsea_from_gseapy(
            slashed, {"GSEA": {TREG: comps, stored_name(TREG): comps}}, {"Interferon response": list(PLANTED_UP)}
        )
    assert "GSEA" not in slashed.uns


def test_a_long_name_is_shown_short_in_the_message(slashed):
    with pytest.raises(KeyError) as error:
        lp.stored_result(slashed, "DEG", "x" * 2**20)
    message = error.value.args[0]
    assert "(1,048,576 characters)" in message and len(message) < 1000
    with pytest.raises(KeyError, match=r"\(1,048,576 characters\)"):
        lp.stored_result(slashed, "y" * 2**20)
