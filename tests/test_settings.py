"""``lumora.settings``: every setting checked where it is set, with the setting named."""

import re

import numpy as np
import pytest

import lumora
from lumora import settings


@pytest.fixture(autouse=True)
def _restore():
    kept = {name: getattr(settings, name) for name in ("chunk_bytes", "max_subset_bytes", "max_subset_cells")}
    yield
    for name, value in kept.items():
        setattr(settings, name, value)


@pytest.mark.parametrize("name", ["chunk_bytes", "max_subset_bytes", "max_subset_cells"])
@pytest.mark.parametrize(
    "value, error",
    [
        ("100", TypeError),
        (True, TypeError),
        ([100], TypeError),
        (float("nan"), ValueError),
        (float("inf"), ValueError),
        (2.5, ValueError),
        (0, ValueError),
        (-5, ValueError),
    ],
)
def test_a_value_a_setting_cannot_take_is_refused_naming_it(name, value, error):
    before = getattr(settings, name)
    said = rf"lumora\.settings\.{name} takes a whole number .* got {re.escape(repr(value))}"
    with pytest.raises(error, match=said):
        setattr(settings, name, value)
    assert getattr(settings, name) == before


@pytest.mark.parametrize("value, held", [(300, 300), (np.int64(300), 300), (5e4, 50_000), (np.float32(64), 64)])
def test_whole_numbers_are_held_as_plain_ints(value, held):
    # the reproducible code writes the setting for an int only
    settings.max_subset_cells = value
    assert settings.max_subset_cells == held and type(settings.max_subset_cells) is int


def test_none_only_where_it_means_something_and_no_unknown_setting():
    settings.max_subset_cells = None
    assert settings.max_subset_cells is None
    with pytest.raises(TypeError, match="chunk_bytes"):
        settings.chunk_bytes = None
    with pytest.raises(AttributeError, match="no setting 'max_subset_cell'.*max_subset_cells"):
        lumora.settings.max_subset_cell = 10


def test_a_setting_cannot_be_removed_and_long_names_and_values_are_shown_short():
    for name in ("chunk_bytes", "max_subset_bytes", "max_subset_cells"):
        with pytest.raises(AttributeError, match=rf"lumora\.settings\.{name} cannot be removed"):
            delattr(settings, name)
        assert getattr(settings, name) is not None
    long = "x" * 2**20
    for act in (lambda: delattr(settings, long), lambda: setattr(settings, long, 1)):
        with pytest.raises(AttributeError, match=r"no setting 'x+\.\.\.x+' \(1,048,576 characters\)") as info:
            act()
        assert len(str(info.value)) < 300
    with pytest.raises(TypeError, match=r"\(1,048,578 characters as written\)") as info:
        settings.chunk_bytes = long
    assert len(str(info.value)) < 300
