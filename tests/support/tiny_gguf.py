"""A tiny language model in GGUF, made on the spot: llama architecture, random weights.

It answers garbage, in milliseconds per token, which is what a test of the wire needs:
a real server loads it, applies a chat template, tokenizes lumora's requests, samples
under a grammar and stops at a token cap, exactly as it would with a real model.

The tokenizer is SentencePiece-style (llama.cpp's "llama" tokenizer): the 256 byte
tokens, every printable ASCII character, and the words of the texts given together with
every prefix of each (the tokenizer merges pairs only into pieces it knows, so a word is
reached through its prefixes). Prose then costs about a token a word, as with a real
vocabulary, instead of a token a byte.
"""

from __future__ import annotations

import re
from collections import Counter
from pathlib import Path

import numpy as np

# A chat template in the model's metadata, as a model's own: the system part kept as its own turn.
CHAT_TEMPLATE = (
    "{{ bos_token }}"
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)

# Markers the usual chat formats wrap turns in: one token each, as in the models that use them.
_CONTROL = [
    "<|im_start|>",
    "<|im_end|>",
    "<start_of_turn>",
    "<end_of_turn>",
    "[INST]",
    "[/INST]",
    "<<SYS>>",
    "<</SYS>>",
]
_SPACE = "\u2581"  # SentencePiece's mark for a space


def _pieces(texts, max_words: int) -> list[str]:
    words = Counter()
    for text in texts:
        words.update(re.findall(r"[A-Za-z]+|[0-9]+", text))
    pieces = dict.fromkeys(_SPACE + chr(c) for c in range(33, 127))
    for word, _ in words.most_common(max_words):
        marked = _SPACE + word
        for end in range(2, len(marked) + 1):
            pieces[marked[:end]] = None
            pieces[marked[1:end]] = None
    return [p for p in pieces if len(p) > 1 or p == _SPACE]


def write_tiny_model(
    path,
    texts=(),
    *,
    n_embd: int = 64,
    n_layer: int = 2,
    n_head: int = 4,
    n_ff: int = 128,
    context_length: int = 32768,
    max_words: int = 1500,
    chat_template: str | None = CHAT_TEMPLATE,
    seed: int = 0,
) -> Path:
    """Write the model to ``path`` and return it; ``texts`` give the words its vocabulary knows whole."""
    import gguf

    tokens = ["<unk>", "<s>", "</s>"] + _CONTROL
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    types += [gguf.TokenType.CONTROL] * len(_CONTROL)
    tokens += [f"<0x{b:02X}>" for b in range(256)]
    types += [gguf.TokenType.BYTE] * 256
    chars = [_SPACE] + [chr(c) for c in range(32, 127) if chr(c) != " "] + ["\n", "\t"]
    pieces = list(dict.fromkeys(chars + _pieces(texts, max_words)))
    tokens += pieces
    types += [gguf.TokenType.NORMAL] * len(pieces)
    # Longer pieces score higher, so the tokenizer merges a word whole where it can.
    scores = [0.0] * (len(tokens) - len(pieces)) + [float(len(p)) for p in pieces]

    path = Path(path)
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_name("lumora-tiny-random")
    writer.add_context_length(context_length)
    writer.add_embedding_length(n_embd)
    writer.add_block_count(n_layer)
    writer.add_feed_forward_length(n_ff)
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head)
    writer.add_rope_dimension_count(n_embd // n_head)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    writer.add_vocab_size(len(tokens))
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_unk_token_id(0)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_add_bos_token(True)
    writer.add_add_space_prefix(True)
    if chat_template is not None:
        writer.add_chat_template(chat_template)

    rng = np.random.default_rng(seed)

    def weights(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float32)

    # One dimension of every token's embedding is constant and dwarfs the rest, so it survives the
    # layers and the final norm as a steady component; the output rows of a few tokens read it, which
    # gives those tokens a fixed lead over the random rest. The end of text leads, then the quote,
    # then the closing brackets and the comma: free text ends at once, and under a JSON grammar (where
    # the end is not allowed until the value is complete) strings close as soon as they open, numbers
    # after one digit and objects as soon as their required keys are written. The choice among allowed
    # words and enum values stays random.
    embedding = weights(len(tokens), n_embd)
    embedding[:, 0] = 1.0
    output = weights(len(tokens), n_embd)
    lead = {"</s>": 12.0, '"': 10.0, "}": 8.0, "]": 8.0, ",": 8.0}
    for token, logit in lead.items():
        output[tokens.index(token), 0] = logit / np.sqrt(n_embd)

    ones = np.ones(n_embd, dtype=np.float32)
    writer.add_tensor("token_embd.weight", embedding)
    for i in range(n_layer):
        writer.add_tensor(f"blk.{i}.attn_norm.weight", ones)
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(f"blk.{i}.{name}.weight", weights(n_embd, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", ones)
        writer.add_tensor(f"blk.{i}.ffn_gate.weight", weights(n_ff, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_up.weight", weights(n_ff, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_down.weight", weights(n_embd, n_ff))
    writer.add_tensor("output_norm.weight", ones)
    writer.add_tensor("output.weight", output)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path
