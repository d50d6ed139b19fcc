"""Random ROS 2 message values for a concatenated message definition, and plain-value views of
what the decoders return, so outputs of different decoders compare with ==."""

import array
import dataclasses
import math
import random
import struct
from types import SimpleNamespace

INT_LIMITS = {
    "int8": (-(2**7), 2**7 - 1),
    "uint8": (0, 2**8 - 1),
    "byte": (0, 2**8 - 1),
    "char": (-(2**7), 2**7 - 1),
    "int16": (-(2**15), 2**15 - 1),
    "uint16": (0, 2**16 - 1),
    "int32": (-(2**31), 2**31 - 1),
    "uint32": (0, 2**32 - 1),
    "int64": (-(2**63), 2**63 - 1),
    "uint64": (0, 2**64 - 1),
}
TEXTS = ["", "base_link", "ümlaut ✓ 雷", "a" * 70, "tab\tand\nnewline"]


def split_definition(text):
    """{type name: [(type token, field name)]} with the main definition under None."""
    sections = {None: []}
    current = None
    for line in text.splitlines():
        if line.startswith("===="):
            current = ""
            sections[current] = []
            continue
        if line.startswith("MSG: "):
            name = line[5:].strip()
            sections[name] = sections.pop(current)
            current = name
            continue
        code = line.split("#", 1)[0].strip()
        tokens = code.split()
        if len(tokens) < 2 or any("=" in t for t in tokens[1:]):
            continue
        sections[current].append((tokens[0], tokens[1]))
    return sections


def _resolve(sections, type_name):
    for key in (type_name, type_name.replace("/msg/", "/")):
        if key in sections:
            return sections[key]
    short = type_name.split("/")[-1]
    for key in sections:
        if key and key.split("/")[-1] == short:
            return sections[key]
    raise KeyError(type_name)


class ValueMaker:
    def __init__(self, definition, seed=0, max_seq=4, extremes=False):
        self.sections = split_definition(definition)
        self.rng = random.Random(seed)
        self.max_seq = max_seq
        self.extremes = extremes

    def message(self):
        return self._struct(self.sections[None])

    def _struct(self, fields):
        return {name: self._field(token) for token, name in fields}

    def _field(self, token):
        if "[" in token:
            base, suffix = token.split("[", 1)
            suffix = suffix.rstrip("]")
            if suffix.isdigit():
                count = int(suffix)
            else:
                bound = int(suffix[2:]) if suffix.startswith("<=") else self.max_seq
                count = self.rng.randint(0, min(bound, self.max_seq))
            return [self._scalar(base) for _ in range(count)]
        return self._scalar(token)

    def _scalar(self, token):
        base = token.split("<=", 1)[0]
        rng = self.rng
        if base in INT_LIMITS:
            lo, hi = INT_LIMITS[base]
            return rng.choice([lo, hi, 0]) if self.extremes and rng.random() < 0.5 else rng.randint(lo, hi)
        if base == "bool":
            return rng.random() < 0.5
        if base == "float64":
            return rng.choice([0.0, -1.5, 1e300, -2.5e-300, rng.uniform(-1e6, 1e6)])
        if base == "float32":
            value = rng.choice([0.0, 3.25, -1e30, rng.uniform(-1e3, 1e3)])
            return struct.unpack("<f", struct.pack("<f", value))[0]
        if base == "string":
            return rng.choice(TEXTS)
        return self._struct(_resolve(self.sections, base))


def plain(value):
    """Namespaces and dicts as dicts, sequences (lists, tuples, arrays, bytes) as lists."""
    if isinstance(value, SimpleNamespace):
        slots = getattr(type(value), "__slots__", None)
        value = {k: getattr(value, k) for k in slots} if slots is not None else vars(value)
    elif dataclasses.is_dataclass(value) and not isinstance(value, type):
        value = {f.name: getattr(value, f.name) for f in dataclasses.fields(value)
                 if not f.name.isupper()}
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items() if not k.startswith("_")}
    if isinstance(value, (list, tuple, array.array, bytes, bytearray)):
        return [plain(v) for v in value]
    if hasattr(value, "tolist"):  # numpy arrays from rosbags
        return plain(value.tolist())
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value
