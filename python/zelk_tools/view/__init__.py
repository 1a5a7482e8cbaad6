"""zelk-view, the live view of the regions in a browser (see cli.py)."""
