#!/usr/bin/python3
# Writes two small ONNX models that sherpa-onnx loads as a speaker-segmentation model (pyannote
# layout) and a speaker-embedding model (NeMo layout), with the inputs, outputs and metadata keys
# its loaders read; a model that lacks a key makes the library end the process.
#
# They test loading, threading and timing, not accuracy, but they behave sensibly on tones:
#   segmentation  frames whose energy is mostly low-pitched are speaker 0, mostly high-pitched
#                 speaker 1, quiet frames nobody;
#   embedding     the mean log-mel spectrum less its own mean, through a fixed random projection,
#                 so tones of different pitch get clearly different embeddings.
#
# usage: make_speaker_models.py <segmentation.onnx> <embedding.onnx> [embedding dimension [KEY=VALUE...]]
#        make_speaker_models.py --variants <dir> NAME|DIMENSION|EDIT;EDIT...   (one pair per NAME)
# Each KEY=VALUE sets that metadata entry in both models (an empty value removes it), so a test
# can make a model the library's loader must not be handed. Each +KEY=VALUE builds the graph to
# that shape and states it in the metadata (window_size, receptive_field_size,
# receptive_field_shift, num_speakers and powerset_max_classes, with the num_classes they give,
# for the segmentation model; feat_dim for the embedding model), so a test can hand the library a
# model at the edge of what it accepts that is true to itself. "+free_input_length",
# "+free_classes" and "+free_width" declare the segmentation input's length, its output's class
# axis or the embedding's width free, so that only running the graph tells their size.
# "+lies_when_louder=L", "+hangs_when_louder=L" and "+lies_past_frames=N:W" make models honest on
# the trial's quiet tones that, on louder audio or past N frames, give other shapes or never end.
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13

# The shapes of the published pyannote segmentation 3.0 export: 10 s windows at 16 kHz, 589
# frames of 270 samples over a receptive field of 991, three local speakers, powerset classes up
# to two at once (1 + 3 + 3 = 7).
SAMPLE_RATE = 16000
WINDOW = 160000
FIELD = 991
SHIFT = 270
CLASSES = 7


def add_metadata(model, entries):
    for key, value in entries.items():
        item = model.metadata_props.add()
        item.key = key
        item.value = str(value)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def powerset_size(speakers, at_once):
    total, choose = 0, 1
    for k in range(at_once + 1):
        total += choose
        choose = choose * (speakers - k) // (k + 1)
    return total


def segmentation_model(window=WINDOW, field=FIELD, shift=SHIFT, speakers=3, at_once=2):
    classes = powerset_size(speakers, at_once)
    # x: (1, 1, window). Frame energies by a strided average over the receptive field, once of the
    # signal and once of its first difference (which weighs high pitches up; padded by a sample at
    # the end, so both give as many frames).
    box = np.full((1, 1, field), 1.0 / field, dtype=np.float32)
    diff = np.array([[[-1.0, 1.0]]], dtype=np.float32)
    # logits (1, F, classes) = [energy, high] (1, F, 2) @ W (2, classes) + b. Class 0 (nobody) stays
    # at a small floor; class 1 (speaker 0) wins for low pitches, class 2 (speaker 1, when there is
    # one) for high ones; the other classes never win.
    w = np.zeros((2, classes), dtype=np.float32)
    b = np.full((classes,), -1.0, dtype=np.float32)
    b[0] = 0.001
    w[0, 1], w[1, 1] = 1.0, -4.0
    b[1] = 0.0
    if classes > 2:
        w[0, 2], w[1, 2] = -1.0, 2.0
        b[2] = 0.0
    nodes = [
        helper.make_node("Mul", ["x", "x"], ["x2"]),
        helper.make_node("Conv", ["x2", "box"], ["energy"], strides=[shift]),
        helper.make_node("Conv", ["x", "diff"], ["dx"], pads=[0, 1]),
        helper.make_node("Mul", ["dx", "dx"], ["dx2"]),
        helper.make_node("Conv", ["dx2", "box"], ["high"], strides=[shift]),
        helper.make_node("Concat", ["energy", "high"], ["features"], axis=1),
        helper.make_node("Transpose", ["features"], ["frames_first"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames_first", "w"], ["scores"]),
        helper.make_node("Add", ["scores", "b"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes,
        "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, window])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, None, classes])],
        initializer=[const("box", box), const("diff", diff), const("w", w), const("b", b)],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    add_metadata(model, {
        "model_type": "pyannote-segmentation-3.0",
        "version": 1,
        "model_author": "brisel-tests",
        "sample_rate": SAMPLE_RATE,
        "window_size": window,
        "receptive_field_size": field,
        "receptive_field_shift": shift,
        "num_speakers": speakers,
        "powerset_max_classes": at_once,
        "num_classes": classes,
    })
    return model


def embedding_model(dim, feat_dim=80):
    rng = np.random.default_rng(7)
    projection = rng.standard_normal((feat_dim, dim)).astype(np.float32) / np.sqrt(feat_dim)
    classes = rng.standard_normal((dim, 16)).astype(np.float32) / np.sqrt(dim)
    # x: (1, feat_dim, T) log-mel frames; x_lens: (1,) int64, only folded in so the input is used.
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["spectrum"], axes=[2], keepdims=0),
        helper.make_node("ReduceMean", ["spectrum"], ["level"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["spectrum", "level"], ["shape"]),
        helper.make_node("MatMul", ["shape", "projection"], ["embs"]),
        helper.make_node("MatMul", ["embs", "classes"], ["raw_logits"]),
        helper.make_node("Cast", ["x_lens"], ["lens"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["lens", "nothing"], ["no_lens"]),
        helper.make_node("Add", ["raw_logits", "no_lens"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "embedding",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, feat_dim, None]),
            helper.make_tensor_value_info("length", TensorProto.INT64, [1]),
        ],
        [
            helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 16]),
            helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, dim]),
        ],
        initializer=[const("projection", projection), const("classes", classes), const("nothing", [0.0])],
    )
    # The graph's input names are the ones its nodes use.
    for node in graph.node:
        node.input[:] = ["audio_signal" if i == "x" else "length" if i == "x_lens" else i for i in node.input]
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    add_metadata(model, {
        "framework": "nemo",
        "language": "English",
        "url": "synthetic",
        "comment": "synthetic test model",
        "sample_rate": SAMPLE_RATE,
        "output_dim": dim,
        "feat_dim": feat_dim,
        "window_size_ms": 25,
        "window_stride_ms": 10,
        "window_type": "hann",
    })
    return model


def lying_when_louder(model, level):
    # Everything up to the squared signals stays; the rest is made twice, with the frames' shift
    # as stated and a tenth of it, and an If on the loudest sample picks one.
    g = model.graph
    shift = next(p for p in model.metadata_props if p.key == "receptive_field_shift")
    classes = next(p for p in model.metadata_props if p.key == "num_classes")
    kept = [n for n in g.node if n.output[0] in ("x2", "dx", "dx2")]

    def branch(name, stride):
        nodes = [helper.make_node("Conv", ["x2", "box"], [name + "_energy"], strides=[stride]),
                 helper.make_node("Conv", ["dx2", "box"], [name + "_high"], strides=[stride]),
                 helper.make_node("Concat", [name + "_energy", name + "_high"], [name + "_features"], axis=1),
                 helper.make_node("Transpose", [name + "_features"], [name + "_frames"], perm=[0, 2, 1]),
                 helper.make_node("MatMul", [name + "_frames", "w"], [name + "_scores"]),
                 helper.make_node("Add", [name + "_scores", "b"], [name + "_y"])]
        return helper.make_graph(nodes, name, [], [helper.make_tensor_value_info(name + "_y", TensorProto.FLOAT, [1, None, int(classes.value)])])

    del g.node[:]
    g.node.extend(kept + [
        helper.make_node("Abs", ["x"], ["loudness"]),
        helper.make_node("ReduceMax", ["loudness"], ["loudest"], keepdims=0),
        helper.make_node("Greater", ["loudest", "level"], ["loud"]),
        helper.make_node("If", ["loud"], ["y"], then_branch=branch("lying", max(1, int(shift.value) // 10)),
                         else_branch=branch("true", int(shift.value))),
    ])
    g.initializer.append(const("level", level))


def hanging_when_louder(model, level):
    # As lying_when_louder, with the stated frames on both sides; on audio louder than `level` a
    # loop of 2^62 empty steps comes first, which no machine ends.
    g = model.graph
    shift = next(p for p in model.metadata_props if p.key == "receptive_field_shift")
    classes = next(p for p in model.metadata_props if p.key == "num_classes")
    kept = [n for n in g.node if n.output[0] in ("x2", "dx", "dx2")]

    def scores(name):
        return [helper.make_node("Conv", ["x2", "box"], [name + "_energy"], strides=[int(shift.value)]),
                helper.make_node("Conv", ["dx2", "box"], [name + "_high"], strides=[int(shift.value)]),
                helper.make_node("Concat", [name + "_energy", name + "_high"], [name + "_features"], axis=1),
                helper.make_node("Transpose", [name + "_features"], [name + "_frames"], perm=[0, 2, 1]),
                helper.make_node("MatMul", [name + "_frames", "w"], [name + "_scores"]),
                helper.make_node("Add", [name + "_scores", "b"], [name + "_y"])]

    step = helper.make_graph(
        [helper.make_node("Identity", ["going"], ["going_on"]), helper.make_node("Add", ["carried", "nothing"], ["carried_on"])], "step",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []), helper.make_tensor_value_info("going", TensorProto.BOOL, []),
         helper.make_tensor_value_info("carried", TensorProto.FLOAT, [])],
        [helper.make_tensor_value_info("going_on", TensorProto.BOOL, []), helper.make_tensor_value_info("carried_on", TensorProto.FLOAT, [])])
    hanging = helper.make_graph(
        [helper.make_node("Loop", ["steps", "always", "nothing"], ["carried_end"], body=step)] + scores("hung") +
        [helper.make_node("Add", ["hung_y", "carried_end"], ["hanging_y"])], "hanging", [],
        [helper.make_tensor_value_info("hanging_y", TensorProto.FLOAT, [1, None, int(classes.value)])])
    quick = helper.make_graph(scores("quick"), "quick", [], [helper.make_tensor_value_info("quick_y", TensorProto.FLOAT, [1, None, int(classes.value)])])
    del g.node[:]
    g.node.extend(kept + [
        helper.make_node("Abs", ["x"], ["loudness"]),
        helper.make_node("ReduceMax", ["loudness"], ["loudest"], keepdims=0),
        helper.make_node("Greater", ["loudest", "level"], ["loud"]),
        helper.make_node("If", ["loud"], ["y"], then_branch=hanging, else_branch=quick),
    ])
    g.initializer.extend([const("level", level), const("nothing", 0.0), numpy_helper.from_array(np.asarray(1 << 62, dtype=np.int64), "steps"),
                          numpy_helper.from_array(np.asarray(True), "always")])


def lying_past_frames(model, frames, width):
    # The embedding by an If on the number of frames: past `frames`, through a wider projection.
    g = model.graph
    feat_dim = g.input[0].type.tensor_type.shape.dim[1].dim_value
    rng = np.random.default_rng(11)
    g.initializer.append(const("projection_lying", rng.standard_normal((feat_dim, width)).astype(np.float32) / np.sqrt(feat_dim)))
    g.initializer.append(numpy_helper.from_array(np.asarray(frames, dtype=np.int64), "frames_limit"))
    g.initializer.append(numpy_helper.from_array(np.asarray([2], dtype=np.int64), "time_axis"))

    def branch(name, projection):
        return helper.make_graph([helper.make_node("MatMul", ["shape", projection], [name + "_embs"])], name, [],
                                 [helper.make_tensor_value_info(name + "_embs", TensorProto.FLOAT, [1, None])])

    nodes = list(g.node)
    del g.node[:]
    for n in nodes:
        if n.op_type == "MatMul" and n.input[1] == "projection":
            g.node.extend([
                helper.make_node("Shape", ["audio_signal"], ["input_shape"]),
                helper.make_node("Gather", ["input_shape", "time_axis"], ["frames_1"], axis=0),
                helper.make_node("Squeeze", ["frames_1"], ["frames"]),
                helper.make_node("Greater", ["frames", "frames_limit"], ["long"]),
                helper.make_node("If", ["long"], ["embs"], then_branch=branch("lying", "projection_lying"), else_branch=branch("true", "projection")),
                helper.make_node("MatMul", ["shape", "projection"], ["embs_for_logits"]),
            ])
        elif n.op_type == "MatMul" and n.input[1] == "classes":
            g.node.append(helper.make_node("MatMul", ["embs_for_logits", "classes"], ["raw_logits"]))
        else:
            g.node.append(n)
    width_dim = g.output[1].type.tensor_type.shape.dim[1]
    width_dim.ClearField("dim_value")
    width_dim.dim_param = "width"


def edit_metadata(model, edits):
    for edit in edits:
        key, _, value = edit.partition("=")
        kept = [p for p in model.metadata_props if p.key != key]
        del model.metadata_props[:]
        model.metadata_props.extend(kept)
        if value:
            add_metadata(model, {key: value})


# The graphs' own shapes that a "+KEY=VALUE" edit sets, with the metadata that states them.
SEGMENTATION_SHAPE = {"window_size": "window", "receptive_field_size": "field", "receptive_field_shift": "shift", "num_speakers": "speakers",
                      "powerset_max_classes": "at_once"}
EMBEDDING_SHAPE = {"feat_dim": "feat_dim"}
# "+free_..." edits: (model, input or output, which, axis) declared free.
FREE_AXES = {"+free_input_length": ("segmentation", "input", 0, 2), "+free_classes": ("segmentation", "output", 0, 2),
             "+free_width": ("embedding", "output", 1, 1)}


LIES = ("+lies_when_louder=", "+lies_past_frames=", "+hangs_when_louder=")


def write_pair(segmentation_path, embedding_path, dim, edits):
    shaped = {}
    for edit in edits:
        if edit.startswith("+") and edit not in FREE_AXES and not edit.startswith(LIES):
            key, _, value = edit[1:].partition("=")
            shaped[key] = int(value)
    segmentation = segmentation_model(**{SEGMENTATION_SHAPE[k]: v for k, v in shaped.items() if k in SEGMENTATION_SHAPE})
    embedding = embedding_model(dim, **{EMBEDDING_SHAPE[k]: v for k, v in shaped.items() if k in EMBEDDING_SHAPE})
    # Axes the graph declares free, so that only running it tells their size.
    for flag, value in ((e, None) for e in edits if e in FREE_AXES):
        model_name, io, index, axis = FREE_AXES[flag]
        model = segmentation if model_name == "segmentation" else embedding
        values = model.graph.input if io == "input" else model.graph.output
        dim_proto = values[index].type.tensor_type.shape.dim[axis]
        dim_proto.ClearField("dim_value")
        dim_proto.dim_param = "free"
    for edit in edits:
        if edit.startswith("+lies_when_louder="):
            lying_when_louder(segmentation, float(edit.partition("=")[2]))
        elif edit.startswith("+hangs_when_louder="):
            hanging_when_louder(segmentation, float(edit.partition("=")[2]))
        elif edit.startswith("+lies_past_frames="):
            frames, _, width = edit.partition("=")[2].partition(":")
            lying_past_frames(embedding, int(frames), int(width))
    for model, path in ((segmentation, segmentation_path), (embedding, embedding_path)):
        edit_metadata(model, [e for e in edits if not e.startswith("+")])
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, path)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--variants":
        # --variants <dir> NAME|DIMENSION|EDIT;EDIT... : one pair in <dir>/NAME per argument.
        import os
        for spec in sys.argv[3:]:
            name, dim, edits = spec.split("|", 2)
            folder = os.path.join(sys.argv[2], name)
            os.makedirs(folder, exist_ok=True)
            write_pair(os.path.join(folder, "segmentation.onnx"), os.path.join(folder, "embedding.onnx"), int(dim),
                       [e for e in edits.split(";") if e])
        return
    if len(sys.argv) < 3:
        sys.exit("usage: make_speaker_models.py <segmentation.onnx> <embedding.onnx> [dimension [KEY=VALUE...]]")
    dim = int(sys.argv[3]) if len(sys.argv) >= 4 else 192
    write_pair(sys.argv[1], sys.argv[2], dim, sys.argv[4:])


if __name__ == "__main__":
    main()
