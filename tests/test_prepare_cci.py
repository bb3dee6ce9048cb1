"""Interaction tables from liana's real CellPhoneDB-method results on scanpy's PBMC data."""

import numpy as np
import pandas as pd
import pytest
from support.upstream import liana_by_condition_and_sample, require

require("liana")

import lumora.prepare as lp  # noqa: E402


@pytest.fixture(scope="module")
def liana_runs(_pbmc_prepared_session):
    return liana_by_condition_and_sample(_pbmc_prepared_session)


def _detected(res, cutoff=0.05):
    return res[res["cellphone_pvals"] <= cutoff]


def test_stored_tables_keep_the_detected_interactions_with_complexes_joined_by_plus(pbmc_prepared, liana_runs):
    per_condition, by_sample = liana_runs
    lp.cci_from_liana(pbmc_prepared, per_condition, by_sample)
    cci, cci_sample = pbmc_prepared.uns["CCI"], pbmc_prepared.uns["CCI_sample"]
    assert sorted(cci) == sorted(per_condition)
    assert sorted(cci_sample) == sorted(pbmc_prepared.uns["lut_sample_to_cond"])

    for cond, res in per_condition.items():
        table, detected = cci[cond], _detected(res)
        assert len(table) == len(detected) > 0
        assert list(table.columns) == ["cell_A", "cell_B", "gene_A", "gene_B", "gene_pair", "cell_pair", "mean", "pval"]
        assert (table.index == table["gene_pair"] + "--" + table["cell_pair"]).all()
        assert not table["gene_A"].str.contains("_").any() and not table["gene_B"].str.contains("_").any()
        # each liana row is found again under its id with its own numbers
        ids = (
            detected["ligand_complex"].str.replace("_", "+")
            + "_"
            + detected["receptor_complex"].str.replace("_", "+")
            + "--"
            + detected["source"]
            + "|"
            + detected["target"]
        )
        stored = table.loc[ids.to_numpy()]
        np.testing.assert_allclose(stored["mean"], detected["lr_means"].astype(float))
        np.testing.assert_array_equal(stored["pval"], detected["cellphone_pvals"])
    # the consensus resource has complexes, and liana's "_" joins became "+"
    complexes = pd.concat(cci.values())["gene_B"]
    liana_complexes = pd.concat([_detected(t) for t in per_condition.values()])["receptor_complex"]
    assert liana_complexes.str.contains("_").any()
    joined = liana_complexes[liana_complexes.str.contains("_")].str.replace("_", "+")
    assert set(complexes[complexes.str.contains(r"\+")]) == set(joined)
    # what a condition detects differs from the other's, and a sample's table from its condition's
    a, b = (set(cci[c].index) for c in per_condition)
    assert a - b and b - a
    for sample, table in cci_sample.items():
        expected = _detected(by_sample[by_sample["sample"] == sample])
        assert len(table) == len(expected)


def test_a_mapping_of_tables_and_one_by_sample_table_give_the_same_store(pbmc_prepared, liana_runs, capsys):
    per_condition, by_sample = liana_runs
    lp.cci_from_liana(pbmc_prepared, per_condition, by_sample)
    assert "replaced" not in capsys.readouterr().out
    from_table = pbmc_prepared.uns["CCI_sample"]
    as_mapping = {s: part.drop(columns="sample") for s, part in by_sample.groupby("sample", observed=True)}
    lp.cci_from_liana(pbmc_prepared, per_condition, as_mapping, pval_cutoff=0.0)
    assert "INFO: cci_from_liana: replaced .uns['CCI'], .uns['CCI_sample'], stored before." in capsys.readouterr().out
    for sample, table in pbmc_prepared.uns["CCI_sample"].items():
        assert (table["pval"] == 0).all()
        pd.testing.assert_frame_equal(table, from_table[sample][from_table[sample]["pval"] == 0])


def test_nothing_detected_stores_an_empty_table_that_round_trips(pbmc_prepared, liana_runs, tmp_path):
    import anndata as ad

    per_condition, by_sample = liana_runs
    none = {c: t.assign(cellphone_pvals=1.0) for c, t in per_condition.items()}
    lp.cci_from_liana(pbmc_prepared, none, by_sample)
    empty = pbmc_prepared.uns["CCI"]["healthy"]
    assert empty.empty and list(empty.columns)[:2] == ["cell_A", "cell_B"]
    path = tmp_path / "cci.h5ad"
    pbmc_prepared.write_h5ad(path)
    back = ad.read_h5ad(path)
    assert back.uns["CCI"]["healthy"].empty
    pd.testing.assert_frame_equal(
        back.uns["CCI_sample"]["H1"], pbmc_prepared.uns["CCI_sample"]["H1"], check_index_type=False
    )


def _drop_column(per_condition, by_sample):
    return {c: t.drop(columns="cellphone_pvals") for c, t in per_condition.items()}, by_sample


def _unknown_condition(per_condition, by_sample):
    return {**per_condition, "influenza": per_condition["healthy"]}, by_sample


def _missing_sample(per_condition, by_sample):
    return per_condition, by_sample[by_sample["sample"] != "H2"]


def _other_grouping(per_condition, by_sample):
    return {c: t.assign(source=t["source"].astype(str) + " cell") for c, t in per_condition.items()}, by_sample


def _no_sample_column(per_condition, by_sample):
    return per_condition, by_sample.drop(columns="sample")


@pytest.mark.parametrize(
    "tamper, message",
    [
        (_drop_column, r"lacks cellphone_pvals.*li\.mt\.cellphonedb"),
        (_unknown_condition, r"by_condition names not in the dataset: 'influenza'"),
        (_missing_sample, r"by_sample has no results for 'H2'"),
        (_other_grouping, r"cell types of by_condition\[.*groupby='celltype_for_cci'"),
        (_no_sample_column, r"by_sample table has no column 'sample'"),
    ],
)
def test_refuses_results_that_do_not_fit_the_dataset(pbmc_prepared, liana_runs, tamper, message):
    before = set(pbmc_prepared.uns)
    with pytest.raises(ValueError, match=message):
        lp.cci_from_liana(pbmc_prepared, *tamper(*liana_runs))
    assert set(pbmc_prepared.uns) == before  # nothing half-written


def test_a_by_sample_table_grouped_by_another_column_is_refused_offering_sample_key(pbmc_prepared, liana_runs):
    per_condition, by_sample = liana_runs
    by_donor = by_sample.rename(columns={"sample": "donor"})  # liana run with sample_key="donor"
    with pytest.raises(ValueError, match=r"no column 'sample'; its first column.*is 'donor'.*sample_key='donor'"):
        lp.cci_from_liana(pbmc_prepared, per_condition, by_donor)
    lp.cci_from_liana(pbmc_prepared, per_condition, by_sample)
    by_column = pbmc_prepared.uns["CCI_sample"]
    lp.cci_from_liana(pbmc_prepared, per_condition, by_donor, sample_key="donor")
    for sample, table in by_column.items():
        pd.testing.assert_frame_equal(pbmc_prepared.uns["CCI_sample"][sample], table)


def test_refuses_a_dataset_not_made_ready(pbmc, liana_runs):
    with pytest.raises(
        KeyError, match=r"lumora\.prepare\.dataset\(adata, \.\.\.\) before lumora\.prepare\.cci_from_liana"
    ):
        lp.cci_from_liana(pbmc, *liana_runs)
