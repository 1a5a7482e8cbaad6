"""Reads the latest frame of a region with get_latest_arrays and prints, per
stream, what a consumer sees: the view's format, shape, strides and read-only flag,
the numpy array's dtype and shape, and the bytes."""

import json
import sys
import time

import numpy as np

import zelk_core

client = zelk_core.Client()
deadline = time.monotonic() + 30
frame = None
while frame is None and time.monotonic() < deadline:
    if client.open(sys.argv[1]):
        frame = client.get_latest_arrays()
    if frame is None:
        time.sleep(0.01)
out = {}
for key, entry in frame.items():
    if key == "__metadata__":
        continue
    view = entry["data"]
    array = np.asarray(view)
    try:
        array[...] = 0
        wrote = True
    except ValueError:
        wrote = False
    out[key] = {
        "format": view.format,
        "shape": list(view.shape),
        "strides": list(view.strides),
        "readonly": view.readonly,
        "dtype": str(array.dtype),
        "array_shape": list(array.shape),
        "wrote": wrote,
        "hex": view.tobytes().hex(),
    }
print(json.dumps(out))
