"""The documentation site reads offline: a Sankey diagram a tutorial shows loads the site's own
copy of plotly.js, not plotly's CDN."""

import base64
import html
import importlib.util
import re
from pathlib import Path

import pytest

from lumora.lumora_main import display_base64_auto
from lumora.toolhub import plot_sankey

CONF = Path(__file__).resolve().parents[1] / "docs" / "conf.py"


@pytest.fixture(scope="module")
def conf():
    spec = importlib.util.spec_from_file_location("site_conf", CONF)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _shown(payload: str, monkeypatch) -> str:
    """The HTML the notebook gets when the assistant shows ``payload``."""
    import lumora.lumora_main.results as results

    shown = []
    monkeypatch.setattr(results, "display", lambda obj: shown.append(obj.data))
    display_base64_auto(payload)
    (markup,) = shown
    return markup


def test_a_shown_sankey_loads_the_sites_plotly_and_nothing_from_the_network(conf, adata, monkeypatch):
    page = plot_sankey(adata, obs_columns=["celltype_major", "celltype_minor"], show=False)["html_base64"]
    assert "cdn.plot.ly" in base64.b64decode(page).decode()  # the tool's page, as stored
    markup = "<p>before</p>" + _shown(page, monkeypatch) + "<p>after</p>"

    served = conf.offline_frames(markup, "../_static/plotly.min.js")
    assert served.startswith("<p>before</p>") and served.endswith("<p>after</p>")
    (framed,) = re.findall(r'<iframe srcdoc="([^"]*)"', served)
    inner = html.unescape(framed)
    assert "cdn.plot.ly" not in inner and "http" not in re.sub(r"https?://(www\.)?(w3\.org|plot\.ly)\S*", "", inner)
    assert inner.count('<script src="../_static/plotly.min.js"></script>') == 1
    assert "Plotly.newPlot" in inner  # the figure itself is kept


def test_frames_of_other_pages_and_images_are_left_as_they_are(conf, monkeypatch):
    other = base64.b64encode(b"<html><body><p>no plotly here</p></body></html>").decode()
    markup = _shown(other, monkeypatch)
    assert conf.offline_frames(markup, "_static/plotly.min.js") == markup
    png = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 16).decode()
    image = _shown(png, monkeypatch)
    assert conf.offline_frames(image, "_static/plotly.min.js") == image
