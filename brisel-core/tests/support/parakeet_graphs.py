#!/usr/bin/python3
"""Writes three tiny ONNX graphs with the names and types of a Parakeet model folder.

They compute nothing a speech model does; they pass values through, so that a test decides what
each decoder step sees by writing it into the waveform:

- nemo128: pads the waveform to whole frames of FRAME samples and lays it out as [B, FRAME, T];
  features_lens is waveforms_lens.
- encoder: keeps the first D = BLOCKS * (TOKENS + DURATIONS) rows, so encoder frame t is samples
  [t * FRAME, t * FRAME + D) of the waveform; encoded_lengths is length // FRAME + LENGTH_EXTRA.
- decoder_joint: the frame holds BLOCKS blocks of logits (TOKENS token logits, then DURATIONS
  duration logits); a step answers with block (emitted * TOKENS + target) mod BLOCKS, where
  `emitted` is what the state says: output_states_1 = input_states_1 + 1 and
  output_states_2 = input_states_2 - 1, so a state fed back after every emitted token (and only
  then) counts them. A target_length other than 1 adds 1000 * (target_length - 1) to every logit.
  So a wrong state or a wrong previous token changes what the step sees.

Usage: parakeet_graphs.py SPEC... where each SPEC is a JSON object naming one folder to write:
{"out": folder, "tokens": n} and optionally "durations" (5), "blocks" (1), "frame" (1280),
"length_extra" (0), "features_lens" (true), "joint_batch" ("one", "fixed2" or "dynamic2"),
"state" ("ok"; "rank2" or "dynamic" for a first state input without a fixed 3-D shape,
"missing2" without the second state input) and "plain" (false: the ".int8.onnx" names).
"""

import argparse
import json
import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 17


def const(name, values, dtype=TensorProto.INT64, dims=None):
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(
        name + "_value", dtype, dims if dims is not None else [len(values)], values))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="brisel-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def nemo128(args, path):
    nodes = [
        const("frame", [args.frame]),
        helper.make_node("Shape", ["waveforms"], ["n"], start=1, end=2),
        helper.make_node("Mod", ["n", "frame"], ["rem"]),
        helper.make_node("Sub", ["frame", "rem"], ["short"]),
        helper.make_node("Mod", ["short", "frame"], ["pad"]),
        const("zeros3", [0, 0, 0]),
        helper.make_node("Concat", ["zeros3", "pad"], ["pads"], axis=0),
        helper.make_node("Pad", ["waveforms", "pads"], ["padded"]),
        const("framed_shape", [0, -1, args.frame]),
        helper.make_node("Reshape", ["padded", "framed_shape"], ["framed"]),
        helper.make_node("Transpose", ["framed"], ["features"], perm=[0, 2, 1]),
    ]
    outputs = [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", args.frame, "frames"])]
    if args.features_lens:
        nodes.append(helper.make_node("Identity", ["waveforms_lens"], ["features_lens"]))
        outputs.append(helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["batch"]))
    graph = helper.make_graph(nodes, "nemo128", [
        helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["batch", "samples"]),
        helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["batch"]),
    ], outputs)
    save(graph, path)


def encoder(args, width, path):
    nodes = [
        const("starts", [0]), const("ends", [width]), const("axes", [1]),
        helper.make_node("Slice", ["audio_signal", "starts", "ends", "axes"], ["outputs"]),
        const("frame", [args.frame]),
        helper.make_node("Div", ["length", "frame"], ["whole"]),
        const("extra", [args.length_extra]),
        helper.make_node("Add", ["whole", "extra"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(nodes, "encoder", [
        helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", args.frame, "frames"]),
        helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"]),
    ], [
        helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", width, "frames"]),
        helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"]),
    ])
    save(graph, path)


def state_shape(args, which):
    inner = 3 if which == 1 else 4
    first = 2 if which == 1 else 1
    if args.state == "rank2" and which == 1:
        return [first, "batch"]
    if args.state == "dynamic" and which == 1:
        return ["layers", "batch", inner]
    return [first, "batch", inner]


def decoder_joint(args, width, path):
    block = args.tokens + args.durations
    has_second = args.state != "missing2"
    nodes = [
        const("flat", [-1]),
        helper.make_node("Reshape", ["encoder_outputs", "flat"], ["frame"]),
        # emitted = (mean(state 1) - mean(state 2)) / 2, rounded
        helper.make_node("ReduceMean", ["input_states_1"], ["s1"], keepdims=0),
    ]
    if has_second:
        nodes.append(helper.make_node("ReduceMean", ["input_states_2"], ["s2"], keepdims=0))
    else:
        nodes.append(const("s2", [0.0], TensorProto.FLOAT, []))
    nodes += [
        helper.make_node("Sub", ["s1", "s2"], ["s_diff"]),
        const("two", [2.0], TensorProto.FLOAT, []),
        helper.make_node("Div", ["s_diff", "two"], ["emitted_f"]),
        helper.make_node("Round", ["emitted_f"], ["emitted_r"]),
        helper.make_node("Cast", ["emitted_r"], ["emitted"], to=TensorProto.INT64),
        helper.make_node("Cast", ["targets"], ["targets64"], to=TensorProto.INT64),
        helper.make_node("ReduceSum", ["targets64"], ["target"], keepdims=0),
        const("tokens", [args.tokens], dims=[]),
        helper.make_node("Mul", ["emitted", "tokens"], ["scaled"]),
        helper.make_node("Add", ["scaled", "target"], ["key"]),
        const("blocks", [args.blocks], dims=[]),
        helper.make_node("Mod", ["key", "blocks"], ["index"]),
        const("block", [block], dims=[]),
        helper.make_node("Mul", ["index", "block"], ["start0"]),
        const("axis0", [0]),
        helper.make_node("Unsqueeze", ["start0", "axis0"], ["start"]),
        helper.make_node("Add", ["start0", "block"], ["end0"]),
        helper.make_node("Unsqueeze", ["end0", "axis0"], ["end"]),
        helper.make_node("Slice", ["frame", "start", "end", "axis0"], ["chosen"]),
        helper.make_node("Cast", ["target_length"], ["tl"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["tl"], ["tl_sum"], keepdims=0),
        const("one_f", [1.0], TensorProto.FLOAT, []),
        helper.make_node("Sub", ["tl_sum", "one_f"], ["tl_off"]),
        const("thousand", [1000.0], TensorProto.FLOAT, []),
        helper.make_node("Mul", ["tl_off", "thousand"], ["bias"]),
        helper.make_node("Add", ["chosen", "bias"], ["logits"]),
        const("out_shape", [1, 1, 1, block]),
        helper.make_node("Reshape", ["logits", "out_shape"], ["single"]),
        helper.make_node("Add", ["input_states_1", "one_f"], ["output_states_1"]),
    ]
    if args.joint_batch == "one":
        nodes.append(helper.make_node("Identity", ["single"], ["outputs"]))
        batch = 1
    elif args.joint_batch == "fixed2":
        nodes.append(helper.make_node("Concat", ["single", "single"], ["outputs"], axis=0))
        batch = 2
    else:
        # Two rows, counted from an input (target_length + 1), so the runtime cannot know the
        # batch axis before the graph runs.
        nodes += [
            helper.make_node("Cast", ["tl_sum"], ["tl_int"], to=TensorProto.INT64),
            const("one_i", [1], dims=[]),
            helper.make_node("Add", ["tl_int", "one_i"], ["rows0"]),
            helper.make_node("Unsqueeze", ["rows0", "axis0"], ["rows"]),
            const("ones3", [1, 1, 1]),
            helper.make_node("Concat", ["rows", "ones3"], ["repeats"], axis=0),
            helper.make_node("Tile", ["single", "repeats"], ["outputs"]),
        ]
        batch = "joint_batch"
    inputs = [
        helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch", width, 1]),
        helper.make_tensor_value_info("targets", TensorProto.INT32, ["batch", 1]),
        helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch"]),
        helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, state_shape(args, 1)),
    ]
    outputs = [
        helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [batch, 1, 1, block]),
        helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, state_shape(args, 1)),
    ]
    if has_second:
        nodes.append(helper.make_node("Sub", ["input_states_2", "one_f"], ["output_states_2"]))
        inputs.append(helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, state_shape(args, 2)))
        outputs.append(helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, state_shape(args, 2)))
    save(helper.make_graph(nodes, "decoder_joint", inputs, outputs), path)


DEFAULTS = {"durations": 5, "blocks": 1, "frame": 1280, "length_extra": 0, "features_lens": True, "joint_batch": "one",
            "state": "ok", "plain": False}


def main():
    # One JSON object per argument, one model folder each: {"out": folder, "tokens": n, ...}.
    for spec in sys.argv[1:]:
        args = argparse.Namespace(**{**DEFAULTS, **json.loads(spec)})
        assert args.joint_batch in ("one", "fixed2", "dynamic2") and args.state in ("ok", "rank2", "dynamic", "missing2")
        width = args.blocks * (args.tokens + args.durations)
        if width > args.frame:
            sys.exit(f"{args.blocks} blocks of {args.tokens + args.durations} logits do not fit in a frame of {args.frame}")
        os.makedirs(args.out, exist_ok=True)
        suffix = ".onnx" if args.plain else ".int8.onnx"
        nemo128(args, os.path.join(args.out, "nemo128.onnx"))
        encoder(args, width, os.path.join(args.out, "encoder-model" + suffix))
        decoder_joint(args, width, os.path.join(args.out, "decoder_joint-model" + suffix))


if __name__ == "__main__":
    main()
