"""The fake model server answering a whole conversation from a script keyed by question.

Notebooks (the documentation's tutorials) and long conversations ask many questions in a row;
scripting each answer where the question is asked would interleave the script with the story.
Here every question is given its model replies up front, in the order the assistant will ask
for them (routing, then the tool's arguments, then an explanation when one is asked for), and
each request is answered from the queue of the scripted question it carries::

    model = ScriptedModel().start()  # OPENAI_BASE_URL now points at it
    model.answer(
        "Show the UMAP coloured by condition",
        plan("plot_umap", target_analysis="umap", plot_type="umap"),
        {"items_to_plot": ["condition"]},
    )

A request that carries no scripted question with replies left is answered HTTP 500 by the
server ("no scripted reply left"), so an unforeseen model call shows up as a failure.
"""

from __future__ import annotations

import os
import threading
from collections import deque
from typing import Any

from lumora.lumora_main import ROUTER_SCHEMA

from .fake_llm import FakeLLMServer, RecordedRequest, Reply

__all__ = ["ScriptedModel", "plan"]

FLAG_NAMES = list(ROUTER_SCHEMA["properties"]["flags"]["properties"])


def plan(tool: str = "none", flags=("plot",), **fields) -> Reply:
    """The router's answer as a model sends it: ``tool`` chosen, the named flags true, every flag present."""
    answer = {
        "kind": "plan",
        "flags": {name: name in flags for name in FLAG_NAMES},
        "selected_tool": tool,
        "confidence": 9,
        "target_analysis": "none",
        "target_celltype": "none",
        "query_item": "plot" if "plot" in flags else "none",
        "plot_type": "none",
        "plot_type_to_draw": fields.get("plot_type", "none"),
        "reference_plot_type": "none",
        "tree_target": "not_specified",
        "questions": [],
        "user_warning": "",
    }
    answer.update(fields)
    return Reply.json(answer)


class ScriptedModel:
    """A started-on-demand :class:`FakeLLMServer` whose replies are scripted per question."""

    def __init__(self, **server_options: Any):
        self.server = FakeLLMServer(self._reply, **server_options)
        self._script: dict[str, deque] = {}
        self._lock = threading.Lock()

    def answer(self, question: str, *replies: Any) -> ScriptedModel:
        """Queue the model's replies to ``question``: a :class:`Reply`, a text, or a map sent as JSON."""
        queued = [r if isinstance(r, (Reply, str)) else Reply.json(r) for r in replies]
        with self._lock:
            self._script.setdefault(question, deque()).extend(queued)
        return self

    def _reply(self, request: RecordedRequest):
        text = "\n".join(request.texts)
        with self._lock:
            # The longest question first: a scripted question may be part of another.
            for question in sorted(self._script, key=len, reverse=True):
                if question in text and self._script[question]:
                    return self._script[question].popleft()
        return None

    @property
    def pending(self) -> int:
        """Scripted replies not asked for yet."""
        with self._lock:
            return sum(len(q) for q in self._script.values())

    def start(self, *, environment: bool = True) -> ScriptedModel:
        """Start the server; with ``environment`` the OpenAI and Gemini clients' base URLs point at it."""
        self.server.start()
        if environment:
            os.environ["OPENAI_BASE_URL"] = self.server.openai_base_url
            os.environ["GOOGLE_GEMINI_BASE_URL"] = self.server.gemini_base_url
            os.environ.setdefault("OPENAI_API_KEY", "sk-scripted")
        return self

    def stop(self) -> None:
        self.server.stop()

    @property
    def base_url(self) -> str:
        return self.server.openai_base_url
