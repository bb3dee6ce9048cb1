"""A long multi-line answer written into a Word document, against the same document built directly.

The writer turns each Markdown line of an answer into a styled paragraph (or a
table).  Looking the style up by name for every line, and finding the end of the
body for every paragraph, made a long answer crawl (minutes for megabytes, the
time growing faster than the text).  The reference builds the same paragraphs,
runs and tables with python-docx, every style resolved before the first line;
the ratio writer / reference stays near 1 when the writer's cost per line is that
of the content itself.  Sizes are doubled to show the time grows with the text.

Run: python benchmarks/bench_word_answer.py [--mb 1.0]
"""

from __future__ import annotations

import argparse
import io
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, goal, sized

from lumora.lumora_supp import create_doc_with_style
from lumora.lumora_supp.word import _add_inline

# One stretch of a long answer: (paragraph style or block kind, Markdown line) pairs.
_STRETCH = [
    ("Heading 2", "## Cluster {i}: **CD8** effector T cells"),
    (None, "Cells of cluster {i} express `GZMB`, **PRF1** and *NKG7* above the other clusters."),
    ("List Bullet", "- log2 fold change of {i}.5 against the reference group"),
    ("List Bullet 2", "  - adjusted p-value below 0.01 in every sample"),
    ("List Number", "1. compare the tumour and normal samples"),
    ("table", "| gene | log2FC | padj |\n|---|---:|---:|\n| GZMB | 2.{i} | 1e-5 |\n| PRF1 | 1.{i} | 3e-4 |"),
    ("code", "```\nsc.tl.rank_genes_groups(adata, 'leiden', method='wilcoxon')\n```"),
    (None, "These results agree with the marker table stored with the dataset."),
]


def _answer(n_bytes: int) -> tuple[str, list]:
    """A Markdown answer of about ``n_bytes`` and the blocks it is made of."""
    lines, blocks, size, i = [], [], 0, 0
    while size < n_bytes:
        for kind, line in _STRETCH:
            line = line.format(i=i)
            lines.append(line)
            blocks.append((kind, line))
            size += len(line) + 1
        i += 1
    return "\n".join(lines), blocks


def _reference(blocks) -> io.BytesIO:
    """The same document built with python-docx, styles resolved once, blocks added before the body's end."""
    import re

    from docx import Document
    from docx.oxml import OxmlElement
    from docx.oxml.table import CT_Tbl
    from docx.shared import Pt
    from docx.table import Table, _Cell
    from docx.text.paragraph import Paragraph

    doc = Document()
    doc.add_heading("Long answer", level=0)
    container, end = doc._body, doc.element.body.sectPr
    style_ids = {
        name: doc.styles[name].style_id for name in ("Heading 2", "List Bullet", "List Bullet 2", "List Number")
    }
    grid = doc.styles["Table Grid"].style_id
    width = doc.sections[-1].page_width - doc.sections[-1].left_margin - doc.sections[-1].right_margin

    def paragraph(style=None):
        p = OxmlElement("w:p")
        end.addprevious(p)
        if style is not None:
            p.style = style_ids[style]
        return Paragraph(p, container)

    for kind, line in blocks:
        if kind == "table":
            rows = [[c.strip() for c in row.strip("|").split("|")] for row in line.split("\n") if "---" not in row]
            tbl = CT_Tbl.new_tbl(len(rows), len(rows[0]), width)
            end.addprevious(tbl)
            tbl.tblStyle_val = grid
            table = Table(tbl, container)
            for r, (tr, cells) in enumerate(zip(tbl.tr_lst, rows, strict=False)):
                for tc, text in zip(tr.tc_lst, cells, strict=False):
                    para = Paragraph(tc.p_lst[0], _Cell(tc, table))
                    _add_inline(para, text)
                    if r == 0:
                        for run in para.runs:
                            run.bold = True
        elif kind == "code":
            run = paragraph().add_run(line.split("\n")[1])
            run.font.name = "Consolas"
            run.font.size = Pt(9)
        else:
            text = re.sub(r"^\s*(#+|-|\d+\.)\s+", "", line)
            _add_inline(paragraph(kind), text.replace("**", "") if kind == "Heading 2" else text)
    buf = io.BytesIO()
    doc.save(buf)
    return buf


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=float, default=sized(1.0, 0.05), help="size of the largest answer, in megabytes")
    args = ap.parse_args(argv)
    create_doc_with_style("warm-up", None, "x")
    largest = int(args.mb * 1_000_000)
    for n_bytes in (largest // 4, largest // 2, largest):
        text, blocks = _answer(n_bytes)
        writer = best_of(lambda: create_doc_with_style(text, None, "Long answer"), repeat=1)
        reference = best_of(lambda: _reference(blocks), repeat=1)
        print(
            f"{len(text) / 1e6:5.2f} MB answer, {len(blocks):,} blocks: writer {writer:6.2f} s, "
            f"reference {reference:6.2f} s, ratio {writer / reference:.2f}",
            flush=True,
        )
    goal(
        f"Word writer, {len(text) / 1e6:.1f} MB answer: writer / styles resolved once",
        "<= 1.5",
        f"{writer / reference:.2f}",
        writer / reference <= 1.5,
    )


if __name__ == "__main__":
    main()
