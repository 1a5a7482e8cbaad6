"""Tools written in Python on top of the zelk_core module: recording and replay of
regions, and the live view in a browser."""
