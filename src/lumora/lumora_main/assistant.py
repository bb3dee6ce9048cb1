"""The assistant object ``lumora``.

This file holds construction and configuration, the question entry ``ask``
with the completion of both request flows, and the structure tree.  The class
at the end binds these together with the methods of the gateway, the router,
the request flows and the result steps, each written in its own file as a
function taking the assistant as ``self``.
"""

from __future__ import annotations

import copy
import errno
import os
import shutil
import tempfile
import time
from typing import TYPE_CHECKING

import anndata
from IPython.display import HTML, display

from lumora._identity import adopt_saved, check_unchanged
from lumora._open import with_annotations_in_memory
from lumora._order import ordered_entry
from lumora._text import is_text_without_missing, names_unique
from lumora._typecheck import as_int, check_exact, strict_types
from lumora.lumora_hist import transaction_history
from lumora.lumora_supp import (
    creat_download_link,
    create_doc_with_style,
    display_analysis_parameters,
    render_velta_explanation,
    render_velta_info,
)
from lumora.supp import show_tree
from lumora.toolhub import TOOL_CONFIG_MAP, TOOL_FUNCS, build_tool_defaults_v3

from . import flows, gateway, hosted, providers, results, reuse, router, store
from .answer import TransactionRecord
from .backed_save import refuse_writing_over_the_open_file, write_backed
from .context import get_data_context
from .flows import PlannerFailed
from .gateway import ModelReplyError, ModelServerError, _last_usage_value, _secret_of, _status_failed, provider_failure
from .hosted import figures_asked, hosted_base_url, send_figures_setting
from .jsonreply import _detect_output_language
from .providers import make_client
from .results import NO_FIGURES_SENT, explanation_failed_line, show_code_snippet
from .reuse import _get_tx_by_id
from .router import ROUTER_PROMPT, ROUTER_SCHEMA
from .store import generate_lumora_report

if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import Any

__all__ = ["lumora"]

_DEFAULT_FILE_NAME = "lumora_processed_anndata.h5ad"
_BAD_DATASET = "❌ ERROR: adata must be a valid path to a H5AD file or AnnData object."
_UNREADABLE_ROUTER = "❌ ERROR: The model's reply could not be read, so the question was not routed. Please try again."
_UNREADABLE_REUSE = "❌ ERROR: The model's reply could not be read, so no earlier result was reused. Please try again."
_ROUTER_REQUEST_FAILED = "❌ ERROR: The model request failed ({failure}), so the question was not routed."
_REUSE_REQUEST_FAILED = "❌ ERROR: The model request failed ({failure}), so no earlier result was reused."
_TRY_AGAIN = " Please try again."
_NOTHING_TO_SAVE = "ℹ️ INFO: Nothing to save: this request produced no result to keep."


# ---------------------------------------------------------------------------
# Construction and configuration
# ---------------------------------------------------------------------------


def _check_config_args(tool_funcs, tool_defaults, tool_config_map, max_retries) -> int:
    check_exact("tool_funcs", tool_funcs, dict, allow_none=True)
    check_exact("tool_defaults", tool_defaults, dict, allow_none=True)
    check_exact("tool_config_map", tool_config_map, dict, allow_none=True)
    retries = as_int("max_retries", max_retries)
    if retries < 0:
        # Zero retries still makes one attempt; a negative count would make none,
        # and every later structured call would fail with no error to show.
        raise ValueError(f"max_retries must be 0 or more, got {max_retries!r}")
    return retries


def __init__(
    self,
    api_key: str | None = None,
    model_to_use: str = "gpt-5",
    adata: anndata.AnnData | str | os.PathLike | None = None,
    tool_funcs: dict | None = None,
    tool_defaults: dict | None = None,
    tool_config_map: dict | None = None,
    max_retries: int = 1,
    rem_router: bool = True,
    base_url: str | None = None,
    send_figures: bool | None = None,
) -> None:
    """The conversational assistant over one processed dataset.

    A question in English or Korean (:meth:`ask`) goes to the language model,
    which routes it to one of the twelve tools and fills the tool's arguments;
    the tool runs on the dataset, its figures, tables and reproducible code are
    shown, and the model explains the result.  Answers are kept in a history
    (``t_hist``) and stored in the dataset when saved.

    Parameters
    ----------
    api_key
        The provider's key, or None to let the provider's client read it from
        the environment (``OPENAI_API_KEY``; ``GEMINI_API_KEY`` or
        ``GOOGLE_API_KEY``).  With ``base_url``, the key the server asks for, if any.
    model_to_use
        The model's name; a name starting with "gemini" uses Gemini, any other
        OpenAI or, with ``base_url``, the model as that server knows it.
    adata
        The processed dataset (an AnnData, in memory, backed, or from
        ``anndata.experimental.read_lazy``), or the path of an ``.h5ad`` file.
    tool_funcs, tool_defaults, tool_config_map
        Replacements for the tool table, the tools' default arguments and their
        configuration records; None takes the twelve tools as shipped.
    max_retries
        How many times a structured answer that fails its schema is asked again.
    rem_router
        Accepted for compatibility; routing always goes through the model.
    base_url
        Address of a model server of one's own that speaks the OpenAI wire
        (``http://localhost:11434/v1``); None reads ``LUMORA_BASE_URL``.
    send_figures
        False sends no figure to any model: explanations are asked from each
        figure's data instead.  A model on a server of one's own is sent
        figures only when its server's model list says it reads images, or
        with True.  None reads ``LUMORA_SEND_FIGURES``.

    Raises
    ------
    KeyError
        The dataset lacks an entry the assistant reads (``.uns["usr_param"]``,
        ``.uns["analysis_parameters"]``, the cell-type or condition columns),
        named with the :mod:`lumora.prepare` function that makes it.
    TypeError
        An argument of the wrong type, such as a ``base_url`` that is not text.
    ValueError
        A ``base_url`` (or ``LUMORA_BASE_URL``) that is blank or no http(s) address: nothing is sent.

    See Also
    --------
    lumora.prepare.dataset : makes a scanpy dataset ready for the assistant.
    """
    max_retries = _check_config_args(tool_funcs, tool_defaults, tool_config_map, max_retries)
    self.set_api_key(
        api_key,
        model_to_use,
        adata,
        tool_funcs,
        tool_defaults,
        tool_config_map,
        max_retries,
        rem_router,
        base_url=base_url,
        send_figures=send_figures,
    )
    self.t_hist = transaction_history(max_buf_len=40)
    self.last_tx = None


def set_api_key(
    self,
    api_key: str | None,
    model_to_use: str = "gemini-2.5-flash",
    adata: anndata.AnnData | str | os.PathLike | None = None,
    tool_funcs: dict | None = None,
    tool_defaults: dict | None = None,
    tool_config_map: dict | None = None,
    max_retries: int = 1,
    rem_router: bool = True,
    base_url: str | None = None,
    send_figures: bool | None = None,
) -> None:
    """(Re)configure key, model, provider client, dataset, its description and the tool tables.

    Everything is prepared before any attribute changes, so a refused dataset or
    a failing step leaves the assistant exactly as it was (its model name and
    client always agree).

    ``base_url`` (or the ``LUMORA_BASE_URL`` setting) is the address of a model
    server of the user's own that speaks the OpenAI wire, such as
    ``http://localhost:8000/v1``: every request goes there, with the model name
    as that server knows it, and with no key unless one is given.
    ``send_figures=False`` (or ``LUMORA_SEND_FIGURES=0``) sends no figure to
    any model: explanations are asked from each figure's data instead; a model
    on a server of one's own is sent figures only when its model list says it
    reads images, or with ``send_figures=True`` (``LUMORA_SEND_FIGURES=1``).

    Parameters
    ----------
    api_key, model_to_use, adata, tool_funcs, tool_defaults, tool_config_map, max_retries, rem_router, base_url, send_figures
        As for the :class:`lumora` constructor.

    Returns
    -------
    None
        The assistant is changed in place; with a dataset of another kind than
        an AnnData or a path, one line says so and nothing changes.

    Raises
    ------
    KeyError
        The dataset lacks an entry the assistant reads, named with the
        :mod:`lumora.prepare` function that makes it.
    TypeError
        An argument of the wrong type.
    ValueError
        A ``base_url`` (or ``LUMORA_BASE_URL``) that is blank or no http(s) address: nothing is sent.
    """
    max_retries = _check_config_args(tool_funcs, tool_defaults, tool_config_map, max_retries)
    base_url = hosted_base_url(base_url)
    figures = send_figures_setting(send_figures)

    if isinstance(adata, str):
        file_h5ad = adata
        data = anndata.read_h5ad(file_h5ad)  # scanpy 1.13 deprecates its own name for this reader
    elif isinstance(adata, anndata.AnnData):
        # A lazily read dataset gets its annotations read once, here; its matrices stay lazy.
        data = with_annotations_in_memory(adata)
        # What identifies a backed file is taken now, the first lumora sees of it, and checked before each use.
        check_unchanged(data)
        file_h5ad = _DEFAULT_FILE_NAME
    else:
        print(_BAD_DATASET)
        return None

    client = make_client(api_key, model_to_use, base_url)
    data_context = get_data_context(data)

    # Text, unique names: every later lookup by label relies on them.  Renamed
    # only once nothing can refuse any more: a refused call leaves the
    # caller's dataset as it was.
    # Names held as Arrow strings (lumora.read), text already and unique, would come out the same: converted,
    # they would become a Python object each, and counted for repeats by pandas, a hash table of them.
    for attr in ("obs", "var"):
        index = getattr(data, attr).index
        if is_text_without_missing(index) and names_unique(index):
            continue
        getattr(data, attr).index = index.astype(str)
        getattr(data, f"{attr}_names_make_unique")()

    config_map = TOOL_CONFIG_MAP if tool_config_map is None else tool_config_map
    funcs = TOOL_FUNCS if tool_funcs is None else tool_funcs
    defaults = build_tool_defaults_v3(funcs, config_map) if tool_defaults is None else tool_defaults

    self.api_key = api_key
    self.model_name = model_to_use
    self.file_h5ad = file_h5ad
    self.adata = data
    self.client = client
    self.data_context = data_context
    self.Tool_config_map = config_map
    self.Tool_funcs = funcs
    self.Tool_defaults = defaults
    self.max_retries = max_retries
    self.rem_router = rem_router
    # What a server of the user's own serves is found out again for a new address or model.
    self.base_url = base_url
    self.wire = None
    self.wire_checked = False
    self.models_listed = None
    self.json_mode = True
    self.send_figures = figures
    self.figures_asked = figures_asked(send_figures)
    self.figures_read = False
    self.figures_refused = False
    if not figures:
        print(NO_FIGURES_SENT)
    return None


def _refuse_what_a_plain_write_would(file_name: str, target: str) -> None:
    """Raise, naming ``file_name``, where writing it directly would fail for want of permission.

    The file is written beside the target and then moved over it, which a
    folder the user may write allows even for a read-only target; and the
    error of a folder the user may not write would name the hidden file.
    """

    def refused(code, kind=PermissionError):
        raise kind(code, os.strerror(code), file_name)

    if os.path.isdir(target):
        refused(errno.EISDIR, IsADirectoryError)
    if os.path.exists(target):
        if not os.access(target, os.W_OK):
            refused(errno.EACCES)
        return
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        refused(errno.ENOENT, FileNotFoundError)
    if not os.access(folder, os.W_OK | os.X_OK):
        refused(errno.EACCES)


@strict_types
def write_h5ad(self, file_name: str) -> None:
    """Write the whole dataset, stored transactions and cached embeddings included.

    The dataset is written to a new file in the same folder, which then takes
    the place of ``file_name`` in one step: a write that fails or is
    interrupted part-way leaves an existing file as it was and no partial file.
    A target the user may not write is refused as a plain write would refuse
    it, with an ``OSError`` naming it.
    A dataset opened in backed mode is never loaded: its file is copied as it
    is, through the handle it was opened with, and everything but the matrix
    on disk is written into the copy (a view's own rows are read chunk by
    chunk); a file that is not the one opened is refused with the cause.

    Parameters
    ----------
    file_name
        Path of the ``.h5ad`` file to write.

    Returns
    -------
    None

    Raises
    ------
    OSError
        The target may not be written, or a backed dataset's file changed
        since it was opened (nothing is written then).
    """
    # Through a link, the file it points to is the one to replace, not the link.
    target = os.path.realpath(file_name)
    _refuse_what_a_plain_write_would(file_name, target)
    # A matrix on disk changed since opening would be saved under this dataset's annotations.
    check_unchanged(self.adata, doing="saved")
    try:
        folder = tempfile.mkdtemp(prefix=".lumora-write-", dir=os.path.dirname(target))
    except PermissionError:
        # A file the user may write in a folder they may not add to: written in place, as a plain write is.
        if getattr(self.adata, "isbacked", False):
            refuse_writing_over_the_open_file(self.adata, target)
            write_backed(self.adata, target)
        else:
            self.adata.write(target)
        return None
    partial = os.path.join(folder, os.path.basename(target))
    try:
        if getattr(self.adata, "isbacked", False):
            write_backed(self.adata, partial)
        else:
            # A dask matrix is written by anndata chunk by chunk.
            self.adata.write(partial)
        # and changed while it was being copied: the copy is dropped, the target left as it was
        check_unchanged(self.adata, doing="saved")
        if os.path.exists(target):
            # Writing over a file in place keeps its permissions; the new file does too.
            shutil.copymode(target, partial)
        os.replace(partial, target)
        adopt_saved(self.adata, target)
    finally:
        # Also on KeyboardInterrupt: nothing half-written stays behind.
        shutil.rmtree(folder, ignore_errors=True)
    return None


# ---------------------------------------------------------------------------
# Dataset structure tree
# ---------------------------------------------------------------------------

_TREE_GROUPS = {
    "deg": ("DEG", "DEG_vs_ref"),
    "go": ("GSA_up", "GSA_vs_ref_up"),
    "gsea": ("GSEA",),
    "cci": ("CCI", "CCI_sample"),
}


def show_tree_partial(self, spec: Mapping[str, Any]) -> None:
    """Print the structure of the dataset, or of the stored result groups ``spec`` names."""
    # The router schema does not require tree_target: absent means the whole dataset.
    target = spec.get("tree_target", "not_specified")
    if target == "not_specified":
        print(show_tree(self.adata))
        return None
    for group, names in _TREE_GROUPS.items():
        if target == group:
            for name in names:
                if name in self.adata.uns:
                    print(name + ":")
                    print(show_tree(ordered_entry(self.adata, name)))
            break
    return None


# ---------------------------------------------------------------------------
# The question entry
# ---------------------------------------------------------------------------

_ECHO_FIELDS = (
    ("query_item: ", "query_item"),
    ("target_analysis: ", "target_analysis"),
    ("target_celltype: ", "target_celltype"),
    ("plot_type_to_draw: ", "plot_type_to_draw"),
    ("reference_plot_type: ", "reference_plot_type"),
    ("selected_tool: ", "selected_tool"),
)


def _flag(spec, name) -> bool:
    # Optional flags of the router schema may be absent: absent means false.
    return bool(spec["flags"].get(name, False))


def _has_image(plot_result) -> bool:
    return isinstance(plot_result, dict) and "img_base64" in plot_result


# Flags that ask for a result of this request, or for parts of an earlier one.
_RESULT_FLAGS = ("plot", "table_summary", "args", "code")


def _is_general_question(spec) -> bool:
    """A new question that asks for a general answer and for no result.

    The router may set ``explain_data`` along with ``explain_general``; with no
    result of this request to explain, the question itself is what to answer.
    The reuse flow answers nothing (it shows earlier results); the initial flow
    runs no tool for such a question and gives the general answer.
    """
    return _flag(spec, "explain_general") and not any(_flag(spec, name) for name in _RESULT_FLAGS)


def _request_failed_line(self, line: str, exc: BaseException) -> str:
    """The one line of a failed model request: what failed, and another try invited only where it can help."""
    text = line.format(failure=provider_failure(exc, _secret_of(self)))
    return text + ("" if getattr(exc, "retry_helps", True) is False else _TRY_AGAIN)


@strict_types
def ask(self, user_query: str, auto_render: bool = True, verbose: bool = False) -> TransactionRecord | None:
    """Answer one question: route it, run or reuse a tool, show and explain the result.

    Parameters
    ----------
    user_query
        The question, in English or Korean.  Ending it with "and save it"
        stores the answer in the dataset; "Save it" after an answer stores that one.
    auto_render
        Accepted for compatibility: what is shown follows the model's routing.
    verbose
        Print the intermediate steps (routing, arguments) as well.

    Returns
    -------
    TransactionRecord or None
        A deep copy of the answer's record (a ``dict`` that a notebook shows as
        a short summary: the tool, its arguments, its result, its code), or
        None when the request ends early (structure tree, dataset overview, a
        failure of the model or the tool, nothing to reuse), said in one line.
    """
    if auto_render:  # accepted for compatibility; rendering follows the router's flags
        pass
    started = time.time()
    lang = _detect_output_language(user_query)
    res_to_save = {"query": user_query}
    total_usage = 0

    try:
        hosted.choose_wire(self)
    except ModelServerError as exc:
        print(_request_failed_line(self, _ROUTER_REQUEST_FAILED, exc))
        return None
    router_started = time.time()
    print("✅ Analyzing query .. ", end="")
    self.hold_news = True  # the wire a server is asked over is said once this status line is complete
    try:
        routed = self._json_enforced_call(
            user_query,
            schema=ROUTER_SCHEMA,
            system_message=ROUTER_PROMPT,
            data_context=self.data_context,
            max_retries=self.max_retries,
        )
    except ModelReplyError:
        _status_failed()
        hosted.say_news(self)
        print(_UNREADABLE_ROUTER)
        return None
    except Exception as exc:
        if provider_failure(exc) is None:
            hosted.say_news(self)
            raise
        _status_failed()
        hosted.say_news(self)
        print(_request_failed_line(self, _ROUTER_REQUEST_FAILED, exc))
        return None
    spec = routed.content
    router_ended = time.time()
    total_usage += routed.usage["total_tokens"]
    print(f"done ({router_ended - router_started:.2f}, {_last_usage_value(routed.usage)})")
    hosted.say_news(self)

    if not self.rem_router:
        display(spec["flags"])
        for label, key in _ECHO_FIELDS:
            display(label + str(spec[key]))
        display("tree_target: " + str(spec.get("tree_target", "not_specified")))
    if "user_warning" in spec and spec["user_warning"]:
        print("⁉️ WARNING: " + str(spec["user_warning"]))

    res_to_save["router_res"] = copy.deepcopy(spec)
    self.last_tx = copy.deepcopy(spec)

    if _flag(spec, "tree"):
        self.show_tree_partial(spec)
        return None
    if _flag(spec, "info") and "info_answer" in spec:
        render_velta_info(spec["info_answer"], lang=lang)
        return None

    if not _flag(spec, "recurrent_query") and (
        (self.check_router_res_validity(spec) and spec["selected_tool"] != "none") or _is_general_question(spec)
    ):
        outcome = _complete_initial(self, user_query, spec, res_to_save, total_usage)
    else:
        outcome = _complete_reuse(self, user_query, spec, res_to_save, total_usage)
    if outcome is None:
        return None
    res_to_save, kept = outcome

    if _flag(spec, "save"):
        if kept is False:
            # Entry 0 of the history belongs to an earlier, unrelated request.
            print(_NOTHING_TO_SAVE)
        else:
            self.save_transaction(spec, res_to_save, verbose=not self.rem_router, selected_tx_id=0)
            if kept:
                # Saving may add an explanation to the stored entry; the caller gets it too.
                res_to_save = self.t_hist.buf[0]
    if _flag(spec, "reportgen"):
        generate_lumora_report(self.adata)

    returned = TransactionRecord(copy.deepcopy(res_to_save))
    if self.rem_router:
        returned.pop("router_res", None)
    print("Processing time: %4.2f " % (time.time() - started))
    return returned


def _keep(self, record) -> None:
    """Put a copy of ``record`` into the history as its newest entry.

    A copy, so no later change to the record, the returned value or the
    entry reaches the others or the tool defaults the arguments came from.
    """
    self.t_hist.add(copy.deepcopy(record), not self.rem_router)


def _complete_initial(self, user_query, spec, res_to_save, total_usage):
    """Run the routed tool, render by flags, explain, and push the record into the history.

    Returns (current record, whether it entered the history) for the request
    tail, or None when the request ends here.  A new request that kept
    nothing has nothing to save.
    """
    try:
        flow = self.processing_initial_request(spec, res_to_save, total_usage=total_usage, verbose=not self.rem_router)
    except PlannerFailed:
        return None  # the planner has said why in its own line
    if flow["error"]:
        print("⚠️ WARNING: " + str(flow["error_message"]))
        return None
    res_to_save = flow["res"]
    total_usage = flow["total_usage"]

    if _flag(spec, "table_summary") and "plot_result" in res_to_save:
        self.display_table_summaries(res_to_save["plot_result"])
    if _flag(spec, "plot") and "plot_result" in res_to_save:
        # A result that is not a map (None, a text) has no image to show.
        if _has_image(res_to_save["plot_result"]):
            self.display_plot_img_base64(res_to_save["plot_result"])
        else:
            print("⚠️ WARNING: Image not available.")
            if "plot_code" in res_to_save:
                show_code_snippet(res_to_save["plot_code"])
    if _flag(spec, "args") and "plot_params" in res_to_save:
        display_analysis_parameters(res_to_save["plot_func"], res_to_save["plot_params"])
    if _flag(spec, "code") and "plot_code" in res_to_save:
        show_code_snippet(res_to_save["plot_code"])

    if _flag(spec, "explain_data") and _flag(spec, "plot") and "plot_result" in res_to_save:
        plot_result = res_to_save["plot_result"]
        if plot_result is not None and not isinstance(plot_result, str):
            explanation, report, total_usage = self.generate_and_display_explanation(
                user_query,
                res_to_save["plot_func"],
                res_to_save["plot_params"],
                plot_result,
                total_usage,
                outlines=res_to_save.get("figure_outlines"),
            )
            if explanation is not None:
                res_to_save["explanation"] = explanation
                res_to_save["report"] = report
                res_to_save["total_usage"] = total_usage
    elif _flag(spec, "explain_general") and not _flag(spec, "plot") and not _flag(spec, "table_summary"):
        try:
            answer = self.explain_in_general_sense(user_query)
        except Exception as exc:
            print(explanation_failed_line(exc, "answer"))
            answer = None
        text = None if answer is None else answer.content
        if answer is not None:
            total_usage += answer.usage["total_tokens"]
        if text is not None:
            render_velta_explanation(text)
            document = create_doc_with_style(text, None, user_query)
            display(HTML(creat_download_link(document, user_query + ".docx")))
            print(" ")

    kept = "explanation" in res_to_save or _has_image(res_to_save.get("plot_result"))
    if kept:
        _keep(self, res_to_save)
    return res_to_save, kept


def _complete_reuse(self, user_query, spec, res_to_save, total_usage):
    """Reuse, or re-run with changes, an earlier transaction chosen by the model.

    Returns (current record, whether it entered the history) for the request
    tail, or None when the request ends here.  A request that only refers
    back ("save it") enters nothing and leaves None in place of the flag:
    the newest entry is the one it means.
    """
    wants_output = self.check_router_res_flags(spec)
    if len(self.t_hist) == 0:
        # The report is made from the transaction store, which a dataset read back
        # from a file brings without any history: asking for the report alone
        # still reaches the request tail.
        if wants_output or not _flag(spec, "reportgen"):
            print("⚠️ WARNING: No transaction history found.")
            return None
        return res_to_save, None
    if not wants_output:
        return res_to_save, None

    try:
        flow = self.processing_recurrent_request(
            spec, res_to_save, total_usage=total_usage, verbose=not self.rem_router, select_tx_only=False
        )
        if flow["error"]:
            print("⚠️ WARNING: " + str(flow["error_message"]))
            return None
        res_to_save = flow["res"]
        total_usage = flow["total_usage"]
        selected_tx_id = flow["selected_tx_id"]
        user_req = flow["user_req"]
    except PlannerFailed:
        return None  # the planner has said why in its own line
    except ModelReplyError:
        print(_UNREADABLE_REUSE)
        return None
    except Exception as exc:
        if provider_failure(exc) is not None:
            print(_request_failed_line(self, _REUSE_REQUEST_FAILED, exc))
        else:
            print("❌ ERROR: Failed to produce valid response. Please try again.")
        return None

    base_tx_full = _get_tx_by_id(self.t_hist.buf, selected_tx_id)
    if base_tx_full is None:
        return None

    new_celltype = res_to_save["router_res"]["target_celltype"]
    old_celltype = base_tx_full["router_res"]["target_celltype"]
    if new_celltype != "none" and new_celltype != old_celltype:
        print("⚠️ WARNING: No previous tx exists for the celltypes, " + str(new_celltype))
        return None

    updated = _has_image(res_to_save.get("plot_result"))
    source = res_to_save if updated else base_tx_full
    plot_result = source.get("plot_result", None)
    full_args_dict = source.get("plot_params", None)
    target_function_name = source.get("plot_func", None)
    code_snippet = source.get("plot_code", None)
    store = False

    if not user_req:
        return None
    if user_req["render_table"] and isinstance(plot_result, dict) and "table_summaries" in plot_result:
        self.display_table_summaries(plot_result)
    if user_req["render_plot"] and _has_image(plot_result):
        self.display_plot_img_base64(plot_result)
    if user_req["render_code"] and code_snippet:
        show_code_snippet(code_snippet)
    if user_req["render_args"] and full_args_dict and target_function_name:
        display_analysis_parameters(target_function_name, full_args_dict)

    if (user_req["explain_more_detail"] or user_req["explain"]) and _has_image(plot_result):
        explanation, report, total_usage = self.generate_and_display_explanation(
            user_query,
            target_function_name,
            full_args_dict,
            plot_result,
            total_usage,
            outlines=source.get("figure_outlines"),
        )
        # A failed explanation must not erase the one the entry already holds.
        if explanation is not None:
            base_tx_full["explanation"] = explanation
            base_tx_full["report"] = report
            store = True

    if updated:
        res_to_save["query"] = base_tx_full["query"]
        if store:
            res_to_save["explanation"] = base_tx_full["explanation"]
            res_to_save["report"] = base_tx_full["report"]
    else:
        # The entry keeps the router result of the request that computed it: the
        # selector's summaries, the cell-type check and a later re-run read it to
        # know which tool, plot type and cell type the entry holds.  The router
        # result of a "show it again" request names none of these.
        res_to_save = copy.deepcopy(base_tx_full)

    if "plot_result" not in res_to_save:
        print("❌ ERROR: plot_result not found in res_to_save")
        return None
    self.t_hist.pop(int(selected_tx_id), not self.rem_router)
    _keep(self, res_to_save)
    return res_to_save, True


# ---------------------------------------------------------------------------
# The class: one object, its methods gathered from every subsystem's file
# ---------------------------------------------------------------------------


class lumora:  # noqa: D101  (the constructor's docstring describes the class: one page in the reference)
    __init__ = __init__
    set_api_key = set_api_key
    write_h5ad = write_h5ad
    _combine_role = gateway._combine_role
    _build_prompt = gateway._build_prompt
    _normalize_images = gateway._normalize_images
    _normalize_text_parts = gateway._normalize_text_parts
    _norm_usage_gemini = gateway._norm_usage_gemini
    _ask_gemini = gateway._ask_gemini
    _norm_usage_openai = gateway._norm_usage_openai
    _ask_gpt = gateway._ask_gpt
    ask_inner = providers.ask_inner
    _json_enforced_call = gateway._json_enforced_call
    explain_analysis_result = results.explain_analysis_result
    explain_in_general_sense = results.explain_in_general_sense
    generate_parameters = flows.generate_parameters
    import traceback

    display_table_summaries = results.display_table_summaries
    display_explanation = results.display_explanation
    display_plot_img_base64 = results.display_plot_img_base64
    gene_selection_from_pathway_db = flows.gene_selection_from_pathway_db
    generate_and_display_explanation = results.generate_and_display_explanation
    rerun_with_changes_flow = reuse.rerun_with_changes_flow
    processing_initial_request = flows.processing_initial_request
    check_router_res_validity = router.check_router_res_validity
    check_router_res_flags = router.check_router_res_flags
    processing_recurrent_request = reuse.processing_recurrent_request
    check_saved_queries = store.check_saved_queries
    check_saved = store.check_saved
    save_transaction = store.save_transaction
    show_tree_partial = show_tree_partial
    ask = ask
