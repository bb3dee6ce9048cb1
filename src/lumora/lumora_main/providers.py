"""Which provider serves a model call: the one place that chooses.

A call goes to the user's own server when the assistant has its address, else
to Gemini for a model name starting with "gemini", else to the OpenAI Responses
API.  The client is made, and every request sent, by that same choice; the
adapters (``gateway.py`` for the cloud, ``hosted.py`` for a server of one's own)
know nothing of one another.
"""

from __future__ import annotations

from typing import TYPE_CHECKING
from urllib.parse import parse_qsl, urlsplit, urlunsplit

import openai
from google import genai
from google.genai import types

from lumora._typecheck import check_exact, strict_types

from . import gateway, hosted
from .gateway import LLMResult
from .router import ROUTER_SCHEMA

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any
from .transport import guarded_http_client

__all__ = ["provider_of", "make_client", "ask_inner", "MISSING_KEY"]

# The OpenAI client insists on some key: it holds this one, which no request carries
# (the HTTP client takes the header off).  The cloud key of the environment is never
# sent to another server.
_NO_KEY = "no-key"

MISSING_KEY = (
    "No key for the OpenAI API: pass it as api_key or set OPENAI_API_KEY; for a model on a server "
    "of your own, give its address as base_url (or set LUMORA_BASE_URL)."
)


def provider_of(model_name, base_url=None) -> str:
    """Which of "hosted", "gemini" or "openai" answers the calls of an assistant with this model and address."""
    if base_url:
        return "hosted"
    return "gemini" if str(model_name).startswith("gemini") else "openai"


def make_client(api_key, model_name: str, base_url=None):
    """The provider client for ``model_name`` (or the server at ``base_url``); retries and the deadline are the gateway's."""
    provider = provider_of(model_name, base_url)
    timeout = gateway.REQUEST_TIMEOUT
    if provider == "gemini":
        options = types.HttpOptions(timeout=int(timeout * 1000))
        return genai.Client(api_key=api_key, http_options=options)
    if provider == "openai":
        http_client = guarded_http_client(same_origin=False, timeout=timeout)
        try:
            return openai.OpenAI(api_key=api_key, timeout=timeout, max_retries=0, http_client=http_client)
        except openai.OpenAIError:
            http_client.close()
            if api_key:
                raise
            # The client's own refusal names ways to sign in that do not apply here, and not base_url.
            raise openai.OpenAIError(MISSING_KEY) from None
    # The client joins each path to the address as text: a query written into the
    # address (an api-version, a token) goes with every request instead.
    address = urlsplit(base_url)
    client = openai.OpenAI(
        api_key=api_key or _NO_KEY,
        base_url=urlunsplit(address._replace(query="")),
        default_query=dict(parse_qsl(address.query, keep_blank_values=True)) or None,
        timeout=timeout,
        max_retries=0,
        http_client=guarded_http_client(
            same_origin=True, timeout=timeout, placeholder_key=None if api_key else _NO_KEY
        ),
    )
    # Read from the environment for the cloud: the organisation, the project and an
    # admin key are the cloud account's and are not the user's server's to see.
    client.organization = client.project = client.admin_api_key = None
    return client


def _kind_of(json_schema) -> str:
    """What a request asks for, which sets the tokens its reply may take: routing, other structured answers, text."""
    if json_schema is None:
        return "explanation"
    return "router" if json_schema is ROUTER_SCHEMA or json_schema == ROUTER_SCHEMA else "planner"


@strict_types
def ask_inner(
    self,
    user_query: str,
    *,
    schema: dict[str, Any] | None = None,
    system_message: str = "",
    data_context: str = "",
    images_base64: Sequence[str] | None = None,
    extra_text_parts: str | Sequence[str] | None = None,
    image_mime: str = "image/png",
    json_schema: Mapping[str, Any] | None = None,
) -> LLMResult:
    """Send one request to the provider of the assistant: its own server, Gemini or OpenAI.

    ``json_schema`` is the schema the reply must meet, sent along only to a
    server of the user's own that takes one (the cloud providers get the
    schema as text alone).
    """
    check_exact("schema", schema, dict, allow_none=True)
    role = self._combine_role(system_message, "[DATA CONTEXT]\n" + data_context.strip())
    provider = provider_of(self.model_name, getattr(self, "base_url", None))
    if provider == "hosted":
        return hosted._ask_hosted(
            self,
            user_query,
            role,
            images_base64=images_base64,
            extra_text_parts=extra_text_parts,
            image_mime=image_mime,
            json_schema=json_schema,
            kind=_kind_of(json_schema),
        )
    if provider == "gemini":
        return self._ask_gemini(
            user_query,
            role,
            schema=schema,
            images_base64=images_base64,
            extra_text_parts=extra_text_parts,
            image_mime=image_mime,
        )
    return self._ask_gpt(
        user_query,
        role,
        schema=schema,
        images_base64=images_base64,
        extra_text_parts=extra_text_parts,
        system_message=system_message,
        data_context=data_context,
        image_mime=image_mime,
    )
