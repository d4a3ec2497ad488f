#!/usr/bin/python3
"""Writes the two ONNX graphs of a tiny Danish-engine model folder, with the real names and types.

They compute nothing a speech model does; a test scripts what each decoder step answers:

- encoder.onnx (its weights in encoder.onnx.data beside it): cross_k is 1.0 when the features
  spread over more than 1.2 (a window with signal: even two valid frames normalise to -0.71 and
  +0.71 beside the zero last frame) and 0.0 otherwise (silence: every valid frame of a band holds
  the same value, which normalises to at most 1 in size), shaped [1, 1, 1, 1]; cross_v is the valid frame count "length" as a float, same shape.
- decoder.int8.onnx: the self caches grow by zeros along axis 3, one slot per position fed. A step
  whose positions are not S, S+1, ... (S the cache length it was fed) answers the one-hot row of
  BAD_TOKEN; otherwise it answers row LOGITS[r][i] at every position, r = cross_k (0 or 1) and
  i = last position - 9, clamped to the table (so step k of a window reads entry k - 1).

Usage: tolmar_graphs.py SPEC.json..., one folder per spec, each holding "out", "n_mels", "layers", "heads",
"head_width", "vocab", "bad_token", "logits" (2 x steps x vocab; NaN allowed), and optionally
"encoder" ("ok", "no_cross_k", "no_cross_v") and "decoder" ("ok", "no_logits", "no_new_self_k",
"no_new_self_v", "logits_2d", "logits_empty").
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


def const(name, values, dtype=TensorProto.INT64, dims=None):
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(
        name + "_value", dtype, dims if dims is not None else [len(values)], values))


def model_of(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="brisel-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def encoder(spec, out):
    variant = spec.get("encoder", "ok")
    weights = numpy_helper.from_array(np.ones(4096, dtype=np.float32), "weights")
    k_name = "cross_k_x" if variant == "no_cross_k" else "cross_k"
    v_name = "cross_v_x" if variant == "no_cross_v" else "cross_v"
    nodes = [
        helper.make_node("ReduceMax", ["features"], ["peak"], keepdims=0),
        helper.make_node("ReduceMin", ["features"], ["trough"], keepdims=0),
        helper.make_node("Sub", ["peak", "trough"], ["spread"]),
        const("threshold", [1.2], TensorProto.FLOAT, []),
        helper.make_node("Greater", ["spread", "threshold"], ["signal"]),
        helper.make_node("Cast", ["signal"], ["signal_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["weights"], ["weight_sum"], keepdims=0),
        const("zero", [0.0], TensorProto.FLOAT, []),
        helper.make_node("Mul", ["weight_sum", "zero"], ["nothing"]),
        helper.make_node("Add", ["signal_f", "nothing"], ["signal_w"]),
        const("shape4", [1, 1, 1, 1]),
        helper.make_node("Reshape", ["signal_w", "shape4"], [k_name]),
        helper.make_node("Cast", ["length"], ["length_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["length_f", "shape4"], [v_name]),
    ]
    graph = helper.make_graph(nodes, "encoder", [
        helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, spec["n_mels"], "frames"]),
        helper.make_tensor_value_info("length", TensorProto.INT64, [1]),
    ], [
        helper.make_tensor_value_info(k_name, TensorProto.FLOAT, [1, 1, 1, 1]),
        helper.make_tensor_value_info(v_name, TensorProto.FLOAT, [1, 1, 1, 1]),
    ], [weights])
    onnx.save_model(model_of(graph), os.path.join(out, "encoder.onnx"), save_as_external_data=True,
                    all_tensors_to_one_file=True, location="encoder.onnx.data", size_threshold=0)


def decoder(spec, out):
    variant = spec.get("decoder", "ok")
    # Rows of unequal length repeat their last entry, as a step past the table does.
    longest = max(len(row) for row in spec["logits"])
    table = np.array([row + [row[-1]] * (longest - len(row)) for row in spec["logits"]], dtype=np.float32)
    steps, vocab = table.shape[1], table.shape[2]
    assert vocab == spec["vocab"]
    bad = np.zeros(vocab, dtype=np.float32)
    bad[spec["bad_token"]] = 100.0
    L, H, W = spec["layers"], spec["heads"], spec["head_width"]
    names = {"logits": "logits", "new_self_k": "new_self_k", "new_self_v": "new_self_v"}
    for key in names:
        if variant == "no_" + key:
            names[key] = key + "_x"
    nodes = [
        helper.make_node("Shape", ["self_k"], ["cached"], start=3, end=4),
        helper.make_node("Shape", ["tokens"], ["count"], start=1, end=2),
        helper.make_node("Add", ["cached", "count"], ["cached_end"]),
        helper.make_node("Squeeze", ["cached"], ["cached_s"]),
        helper.make_node("Squeeze", ["cached_end"], ["cached_end_s"]),
        const("one_s", [1], TensorProto.INT64, []),
        helper.make_node("Range", ["cached_s", "cached_end_s", "one_s"], ["expected"]),
        const("axis0", [0]),
        helper.make_node("Squeeze", ["positions", "axis0"], ["pos"]),
        helper.make_node("Equal", ["pos", "expected"], ["same"]),
        helper.make_node("Cast", ["same"], ["same_i"], to=TensorProto.INT64),
        helper.make_node("ReduceMin", ["same_i"], ["ok_i"], keepdims=0),
        helper.make_node("Cast", ["ok_i"], ["ok"], to=TensorProto.BOOL),
        helper.make_node("Squeeze", ["count"], ["count_s"]),
        helper.make_node("Sub", ["count_s", "one_s"], ["last_at"]),
        helper.make_node("Gather", ["pos", "last_at"], ["last"], axis=0),
        const("nine", [9], TensorProto.INT64, []),
        helper.make_node("Sub", ["last", "nine"], ["step_raw"]),
        const("zero_i", [0], TensorProto.INT64, []),
        const("top", [steps - 1], TensorProto.INT64, []),
        helper.make_node("Max", ["step_raw", "zero_i"], ["step_lo"]),
        helper.make_node("Min", ["step_lo", "top"], ["step"]),
        helper.make_node("ReduceMax", ["cross_k"], ["row_f"], keepdims=0),
        helper.make_node("Cast", ["row_f"], ["row"], to=TensorProto.INT64),
        helper.make_node("Gather", ["table", "row"], ["row_table"], axis=0),
        helper.make_node("Gather", ["row_table", "step"], ["scripted"], axis=0),
        helper.make_node("Where", ["ok", "scripted", "bad"], ["chosen"]),
    ]
    if variant == "logits_2d":
        nodes += [const("shape2", [1, vocab]), helper.make_node("Reshape", ["chosen", "shape2"], [names["logits"]])]
        logits_shape = [1, vocab]
    else:
        nodes.append(const("row3", [1, 1, vocab]))
        nodes.append(helper.make_node("Reshape", ["chosen", "row3"], ["chosen3"]))
        if variant == "logits_empty":
            nodes.append(const("expand_to", [1, 0, vocab]))
        else:
            nodes += [const("one", [1]), const("vocab_n", [vocab]),
                      helper.make_node("Concat", ["one", "count", "vocab_n"], ["expand_to"], axis=0)]
        nodes.append(helper.make_node("Expand", ["chosen3", "expand_to"], [names["logits"]]))
        logits_shape = [1, "T", vocab]
    nodes += [
        const("lead", [L, 1, H]), const("width", [W]),
        helper.make_node("Concat", ["lead", "count", "width"], ["grow_shape"], axis=0),
        helper.make_node("ConstantOfShape", ["grow_shape"], ["grow"],
                         value=helper.make_tensor("z", TensorProto.FLOAT, [1], [0.0])),
        helper.make_node("Concat", ["self_k", "grow"], [names["new_self_k"]], axis=3),
        helper.make_node("Concat", ["self_v", "grow"], [names["new_self_v"]], axis=3),
    ]
    cache = [L, 1, H, "S", W]
    grown = [L, 1, H, "S2", W]
    graph = helper.make_graph(nodes, "decoder", [
        helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "T"]),
        helper.make_tensor_value_info("positions", TensorProto.INT64, [1, "T"]),
        helper.make_tensor_value_info("self_k", TensorProto.FLOAT, cache),
        helper.make_tensor_value_info("self_v", TensorProto.FLOAT, cache),
        helper.make_tensor_value_info("cross_k", TensorProto.FLOAT, [1, 1, 1, 1]),
        helper.make_tensor_value_info("cross_v", TensorProto.FLOAT, [1, 1, 1, 1]),
    ], [
        helper.make_tensor_value_info(names["logits"], TensorProto.FLOAT, logits_shape),
        helper.make_tensor_value_info(names["new_self_k"], TensorProto.FLOAT, grown),
        helper.make_tensor_value_info(names["new_self_v"], TensorProto.FLOAT, grown),
    ], [numpy_helper.from_array(table, "table"), numpy_helper.from_array(bad, "bad")])
    path = os.path.join(out, "decoder.int8.onnx")
    onnx.save(model_of(graph), path + ".tmp")
    os.replace(path + ".tmp", path)


def main():
    for path in sys.argv[1:]:
        with open(path) as f:
            spec = json.load(f)
        os.makedirs(spec["out"], exist_ok=True)
        encoder(spec, spec["out"])
        decoder(spec, spec["out"])


if __name__ == "__main__":
    main()
