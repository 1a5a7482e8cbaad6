"""Thumbnails of image streams: the pixels of one record, downscaled and
encoded as JPEG.

A record comes typed by the shape its stream declares (the row stride
already taken out by the read).  Images are downscaled by taking every n-th pixel (cheap, and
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


def pixels(stream: dict, array: np.ndarray, max_width: int) -> np.ndarray | None:
    """Every n-th pixel of a record typed by its stream's shape, at most
    max_width wide, or None when the record is not the image its stream
    declares (another size, so typed by its elements only, or another dtype)."""
    size = image_size(stream)
    if size is None:
        return None
    dtype, channels, _ = ENCODINGS[stream["encoding"]]
    if (
        array.shape[:2] != size
        or array.dtype != dtype
        or array.size != size[0] * size[1] * channels
    ):
        return None
    step = max(1, -(-size[1] // max_width))
    return np.ascontiguousarray(array.reshape(*size, channels)[::step, ::step])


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
