#!/usr/bin/env python3
"""Writes a tiny GGUF language model (llama architecture) with the llama.cpp tree's gguf-py.

The weights are built so that the model's answer is known: the residual stream carries the
current token's embedding almost unchanged (the layers' weights are small), and the output matrix
maps each word of a fixed chain to the next one, any other token to the chain's first word, and
the chain's last word to the end of the text. Whatever the prompt, the model answers
the chain, with a margin so wide that sampling at temperature 1 gives the same text as greedy
decoding. With --cycle the last word leads back to the first, so generation only ends at the
token limit (for throughput measurements).

Usage: make_tiny_gguf.py OUT [--words "hello tiny world"] [--embd 64] [--layers 2] [--cycle]
Needs PYTHONPATH to hold the tree's gguf-py folder, and numpy.
"""
import argparse

import numpy as np
import gguf

BYTE_COUNT = 256
CONTROL = ["<start_of_turn>", "<end_of_turn>", "<|im_start|>", "<|im_end|>"]


def vocabulary(words):
    tokens = ["<unk>", "<s>", "</s>"]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    tokens += ["<0x%02X>" % b for b in range(BYTE_COUNT)]
    types += [gguf.TokenType.BYTE] * BYTE_COUNT
    tokens += CONTROL
    types += [gguf.TokenType.CONTROL] * len(CONTROL)
    pieces = ["\u2581" + w for w in words]
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)]
    pieces += ["\u2581"] + letters + ["\u2581" + c for c in letters]
    for piece in pieces:
        if piece not in tokens:
            tokens.append(piece)
            types.append(gguf.TokenType.NORMAL)
    # SentencePiece prefers the higher score: whole words over letters.
    scores = [0.0 if t != gguf.TokenType.NORMAL else -1.0 / max(len(tok), 1) for tok, t in zip(tokens, types)]
    return tokens, types, scores


def small_noise(rng, shape):
    return (rng.standard_normal(shape) * 0.001).astype(np.float32)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--words", default="hello tiny world")
    parser.add_argument("--embd", type=int, default=64)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--context", type=int, default=32768)
    parser.add_argument("--cycle", action="store_true")
    args = parser.parse_args()

    words = args.words.split()
    tokens, types, scores = vocabulary(words)
    n_vocab, n_embd, n_ff, n_head = len(tokens), args.embd, 2 * args.embd, 4
    eos = 2
    chain = [tokens.index("\u2581" + w) for w in words]

    rng = np.random.default_rng(7)
    # Each chain word has a direction of its own and every other token shares one more, so the
    # output matrix can map each direction to the token that follows without any cross-talk.
    assert len(chain) + 1 <= n_embd, "more words than the embedding has directions"
    direction = np.full(n_vocab, len(chain))
    for i, token in enumerate(chain):
        direction[token] = i
    embd = np.eye(n_embd, dtype=np.float32)[direction] + small_noise(rng, (n_vocab, n_embd))
    following = [chain[i + 1] for i in range(len(chain) - 1)]
    following.append(chain[0] if args.cycle else eos)
    following.append(chain[0])  # every other token starts the chain
    output = np.zeros((n_vocab, n_embd), dtype=np.float32)
    for d, token in enumerate(following):
        output[token, d] = 1.0
    # After the final RMS norm a direction has length sqrt(n_embd): the wanted logit is 40, the
    # others stay near 0.
    output *= 40.0 / np.sqrt(n_embd)

    writer = gguf.GGUFWriter(args.out, "llama")
    writer.add_name("tiny test model")
    writer.add_context_length(args.context)
    writer.add_embedding_length(n_embd)
    writer.add_block_count(args.layers)
    writer.add_feed_forward_length(n_ff)
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head)
    writer.add_rope_dimension_count(n_embd // n_head)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(eos)
    writer.add_unk_token_id(0)
    writer.add_add_bos_token(True)

    def small(*shape):
        return small_noise(rng, shape)

    writer.add_tensor("token_embd.weight", embd)
    writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    writer.add_tensor("output.weight", output)
    for i in range(args.layers):
        writer.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(n_embd, dtype=np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(f"blk.{i}.{name}.weight", small(n_embd, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
        writer.add_tensor(f"blk.{i}.ffn_gate.weight", small(n_ff, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_up.weight", small(n_ff, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_down.weight", small(n_embd, n_ff))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main()
