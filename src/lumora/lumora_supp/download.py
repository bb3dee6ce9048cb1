"""Download links: a file buffer offered as a data URL, nothing written to disk."""

from __future__ import annotations

import base64
import html as _html
import io
import re

_MIME_BY_EXT = {
    ".docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    ".xlsx": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    ".csv": "text/csv",
    ".txt": "text/plain",
    ".png": "image/png",
    ".html": "text/html",
}


def creat_download_link(buffer, file_name, doc_name: str = "document") -> str:
    """HTML of a link that downloads ``buffer`` under ``file_name`` (a data URL, nothing on disk).

    The file name is the user's question in some calls, so it and every shown
    text are HTML-escaped; path separators in it become underscores.
    """
    if isinstance(buffer, (bytes, bytearray)):
        data = bytes(buffer)
    elif isinstance(buffer, io.BytesIO):
        data = buffer.getvalue()
    elif hasattr(buffer, "read"):
        if hasattr(buffer, "seek"):
            buffer.seek(0)
        data = buffer.read()
    else:
        raise TypeError(f"not a file buffer: {type(buffer).__name__}")
    name = re.sub(r"[\\/\x00-\x1f]", "_", str(file_name)).strip()
    ext = name[name.rfind(".") :].lower() if "." in name else ""
    if not name[: len(name) - len(ext)].strip(" ."):
        # an empty name (an empty question + ".docx") would leave the browser to name the file
        name = (re.sub(r"[\\/\x00-\x1f]", "_", str(doc_name)).strip(" .") or "download") + ext
    mime = _MIME_BY_EXT.get(ext, "application/octet-stream")
    payload = base64.b64encode(data).decode("ascii")
    shown = _html.escape(name, quote=True)
    return (
        f'<a download="{shown}" href="data:{mime};base64,{payload}" target="_blank" '
        f'style="font-weight:600;">⬇️ Download {_html.escape(str(doc_name))}: {shown}</a>'
    )
