"""Thumbnails of image streams: the pixels of one record, downscaled and
encoded as JPEG.

A record is read through the shape, encoding and row stride its stream
declares.  Images are downscaled by taking every n-th pixel (cheap, and
enough for a glance); 16-bit and float images are stretched from their
smallest to their largest finite value, which the caller shows beside them."""

import numpy as np
import simplejpeg

# encoding -> (numpy dtype, channels, simplejpeg colorspace); the colour
# order is handed to the encoder, so no channel is swapped in Python.
ENCODINGS = {
    "rgb8": (np.uint8, 3, "RGB"),
    "bgr8": (np.uint8, 3, "BGR"),
    "rgba8": (np.uint8, 4, "RGBA"),
    "bgra8": (np.uint8, 4, "BGRA"),
    "mono8": (np.uint8, 1, "GRAY"),
    "mono16": (np.uint16, 1, "GRAY"),
    "32FC1": (np.float32, 1, "GRAY"),
}

QUALITY = 80


def image_size(stream: dict) -> tuple[int, int] | None:
    """(height, width) of a stream whose encoding and shape describe an image, else None."""
    known = ENCODINGS.get(stream.get("encoding") or "")
    shape = tuple(stream.get("shape") or ())
    if known is None or len(shape) not in (2, 3):
        return None
    channels = shape[2] if len(shape) == 3 else 1
    if channels != known[1]:
        return None
    return shape[0], shape[1]


def pixels(stream: dict, record: memoryview, max_width: int) -> np.ndarray | None:
    """A downscaled copy of the record's pixels, or None when the record does
    not hold the image its stream declares (too short, a stride too small)."""
    size = image_size(stream)
    if size is None:
        return None
    height, width = size
    dtype, channels, _ = ENCODINGS[stream["encoding"]]
    row = width * channels * np.dtype(dtype).itemsize
    stride = int(stream.get("row_stride") or row)
    raw = np.frombuffer(record, np.uint8)
    if stride < row or raw.size < (height - 1) * stride + row:
        return None
    step = max(1, -(-width // max_width))
    pixel = channels * np.dtype(dtype).itemsize
    shape = (-(-height // step), -(-width // step), pixel)
    kept = np.lib.stride_tricks.as_strided(
        raw, shape, (stride * step, pixel * step, 1), writeable=False
    )
    # The one copy out of shared memory, of the kept pixels only.
    return kept.copy().view(dtype).reshape(shape[0], shape[1], channels)


def to_jpeg(encoding: str, image: np.ndarray) -> tuple[bytes, list[float] | None]:
    """JPEG bytes of pixels made by pixels(), and the value range that was
    stretched to black..white (None for 8-bit images, shown as they are)."""
    colorspace = ENCODINGS[encoding][2]
    if image.dtype == np.uint8:
        return simplejpeg.encode_jpeg(image, QUALITY, colorspace), None
    values = image.astype(np.float64)
    finite = np.isfinite(values)
    low, high = (values[finite].min(), values[finite].max()) if finite.any() else (0.0, 0.0)
    scale = 255.0 / (high - low) if high > low else 0.0
    gray = np.where(finite, (values - low) * scale, 0.0)
    gray = np.clip(gray + 0.5, 0, 255).astype(np.uint8)
    return simplejpeg.encode_jpeg(gray, QUALITY, "GRAY"), [float(low), float(high)]
