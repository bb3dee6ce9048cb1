"""Base64 images: decoding, grids and flows of figures, and showing them in the notebook."""

from __future__ import annotations

import base64
import binascii
import html as _html
import io
import math
import re
from collections.abc import Mapping

import numpy as np

from . import _output

_DATA_URL_RE = re.compile(r"^data:[^,]*;base64,", re.I)
_IMAGE_MAGIC = (
    (b"\x89PNG", "png"),
    (b"\xff\xd8", "jpeg"),
    (b"GIF8", "gif"),
)


def _clean_b64(text) -> str:
    if isinstance(text, bytes):
        text = text.decode("ascii", "ignore")
    text = "".join(str(text).split())
    return _DATA_URL_RE.sub("", text)


def _b64_bytes(text) -> bytes | None:
    try:
        return base64.b64decode(_clean_b64(text))
    except (binascii.Error, ValueError):
        return None


def _image_kind(data: bytes) -> str | None:
    for magic, kind in _IMAGE_MAGIC:
        if data.startswith(magic):
            return kind
    if data[:4] == b"RIFF" and b"WEBP" in data[:16]:
        return "webp"
    return None


def _image_items(images) -> list:
    """(label, payload text) pairs of an image entry: one text, a list, a map or an array of texts."""
    if images is None:
        return []
    if isinstance(images, (str, bytes)):
        return [(None, images)]
    if isinstance(images, Mapping):
        return [(str(k), v) for k, v in images.items() if isinstance(v, (str, bytes))]
    if isinstance(images, np.ndarray):
        images = images.ravel().tolist()
    if isinstance(images, (list, tuple)):
        return [(None, v) for v in images if isinstance(v, (str, bytes))]
    return []


def _open_image(payload):
    """Decode one base64 image into a loaded Pillow image, or None when it is not one."""
    from PIL import Image as PILImage

    data = _b64_bytes(payload)
    if not data or _image_kind(data) is None:
        return None
    try:
        img = PILImage.open(io.BytesIO(data))
        img.load()
    except Exception:
        return None
    return img


def _png_b64(img) -> str:
    buf = io.BytesIO()
    try:
        img.save(buf, format="PNG")
        return base64.b64encode(buf.getvalue()).decode("ascii")
    finally:
        buf.close()


def _on_white(img):
    """RGB copy of ``img`` with any transparency flattened onto white."""
    from PIL import Image as PILImage

    if img.mode == "RGB":
        return img
    rgba = img.convert("RGBA")
    canvas = PILImage.new("RGB", rgba.size, (255, 255, 255))
    canvas.paste(rgba, mask=rgba.getchannel("A"))
    return canvas


def _decoded_images(images, verbose: bool):
    decoded = []
    for label, payload in _image_items(images):
        img = _open_image(payload)
        if img is None:
            if verbose:
                name = f" '{label}'" if label is not None else ""
                print(f"WARNING: image{name} could not be decoded and was skipped.")
            continue
        decoded.append((payload, img))
    return decoded


def _ncols_for(n_items: int, decode) -> int:
    """Grid columns for ``n_items`` images.

    ``decode()`` gives the decoded images, called only when the count alone does not decide,
    so small entries are never decoded for it.
    """
    if n_items <= 1:
        return 1
    if n_items in (2, 4):
        return 2
    aspects = [im.width / max(im.height, 1) for im in decode()]
    if aspects and sum(aspects) / len(aspects) > 1.8:
        return 2
    return 3


def auto_ncols_from_imgs(images, verbose: bool = True) -> int:
    """Number of grid columns for an image entry: up to 3, 2 for four images, fewer for wide ones."""
    return _ncols_for(len(_image_items(images)), lambda: [img for _, img in _decoded_images(images, verbose=False)])


def merge_base64_pngs_grid_nostretch(images, ncols=None, pad: int = 10, verbose: bool = True, bg=(255, 255, 255)):
    """Lay the images out in a grid without resizing any of them; return one base64 PNG.

    Each column is as wide as its widest image and each row as tall as its
    tallest; images are centred in their cell with ``pad`` pixels around.
    A single PNG is returned as it came.  Returns None when nothing decodes.
    """
    from PIL import Image as PILImage

    decoded = _decoded_images(images, verbose)
    if not decoded:
        return None
    if len(decoded) == 1:
        payload, img = decoded[0]
        return _clean_b64(payload) if img.format == "PNG" else _png_b64(_on_white(img))
    imgs = [_on_white(img) for _, img in decoded]
    n = len(imgs)
    ncols = int(ncols) if ncols else _ncols_for(len(_image_items(images)), lambda: imgs)
    ncols = max(1, min(ncols, n))
    nrows = math.ceil(n / ncols)
    pad = max(0, int(pad))
    col_w = [max(imgs[i].width for i in range(j, n, ncols)) for j in range(ncols)]
    row_h = [max(im.height for im in imgs[r * ncols : (r + 1) * ncols]) for r in range(nrows)]
    width = pad + sum(w + pad for w in col_w)
    height = pad + sum(h + pad for h in row_h)
    canvas = PILImage.new("RGB", (width, height), tuple(bg))
    y = pad
    for r in range(nrows):
        x = pad
        for j in range(ncols):
            i = r * ncols + j
            if i < n:
                im = imgs[i]
                canvas.paste(im, (x + (col_w[j] - im.width) // 2, y + (row_h[r] - im.height) // 2))
            x += col_w[j] + pad
        y += row_h[r] + pad
    return _png_b64(canvas)


def merge_base64_pngs_flow_nostretch_no_clip(
    images, max_width: int = 2400, pad: int = 10, verbose: bool = True, bg=(255, 255, 255)
):
    """Place the images left to right, wrapping at ``max_width``; nothing is resized or cut.

    An image wider than ``max_width`` gets a row of its own and widens the
    canvas.  Returns one base64 PNG, or None when nothing decodes.
    """
    from PIL import Image as PILImage

    decoded = _decoded_images(images, verbose)
    if not decoded:
        return None
    imgs = [_on_white(img) for _, img in decoded]
    pad = max(0, int(pad))
    limit = max(int(max_width), max(im.width for im in imgs) + 2 * pad)
    rows, row, row_w = [], [], pad
    for im in imgs:
        if row and row_w + im.width + pad > limit:
            rows.append(row)
            row, row_w = [], pad
        row.append(im)
        row_w += im.width + pad
    rows.append(row)
    width = max(pad + sum(im.width + pad for im in r) for r in rows)
    height = pad + sum(max(im.height for im in r) + pad for r in rows)
    canvas = PILImage.new("RGB", (width, height), tuple(bg))
    y = pad
    for r in rows:
        x = pad
        for im in r:
            canvas.paste(im, (x, y))
            x += im.width + pad
        y += max(im.height for im in r) + pad
    return _png_b64(canvas)


def display_img_base64(png_base64) -> None:
    """Show one base64 image (PNG, JPEG, GIF or WEBP) in the notebook."""
    from IPython.display import Image

    data = _b64_bytes(png_base64)
    kind = _image_kind(data) if data else None
    if kind is None:
        print("WARNING: the image could not be decoded.")
        return
    _output.display(Image(data=data, format=kind))


def _px(value) -> int:
    size = int(round(float(value)))
    if size <= 0:
        raise ValueError(f"frame sizes must be positive, got {value!r}")
    return size


def display_base64_auto(payload, iframe_size=(900, 500)) -> None:
    """Show base64 payloads: images inline, HTML pages in a sandboxed frame of ``iframe_size``.

    ``payload`` is one base64 text, a list of them or a map whose values are
    texts.  An HTML page is decoded and placed in the frame's ``srcdoc``
    (escaped), so it runs isolated from the notebook; sizes may be floats.
    """
    from IPython.display import HTML

    width, height = (_px(v) for v in iframe_size)
    for _, text in _image_items(payload):
        data = _b64_bytes(text)
        if not data:
            print("WARNING: the payload is not base64 and was not shown.")
            continue
        if _image_kind(data):
            display_img_base64(text)
            continue
        page = data.decode("utf-8", "replace")
        head = page[:2000].lower()
        if not any(tag in head for tag in ("<html", "<!doctype", "<div", "<script", "<svg", "<body")):
            print("WARNING: the payload is neither an image nor an HTML page and was not shown.")
            continue
        _output.display(
            HTML(
                f'<div><iframe srcdoc="{_html.escape(page, quote=True)}" sandbox="allow-scripts" '
                f'width="{width}" height="{height}" style="border:none;"></iframe></div>'
            )
        )
