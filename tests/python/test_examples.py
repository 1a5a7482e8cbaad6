"""The examples and the demo run, and the README shows the examples as they are."""

import ast
import os
import runpy
import subprocess
import sys
import types

import numpy as np
import pytest

import zelk_core

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")


def run(script, *args, timeout=60):
    return subprocess.Popen(
        [sys.executable, os.path.join(EXAMPLES, script), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def test_minimal_publisher_and_consumer(name):
    consumer = run("consumer.py", name)  # waits for the publisher
    publisher = run("publisher.py", name)
    out, err = consumer.communicate(timeout=60)
    assert consumer.returncode == 0, err
    assert out.strip() == "read 60 frames"
    out, err = publisher.communicate(timeout=60)
    assert publisher.returncode == 0, err
    assert "control 12288 b'thanks'" in out


def test_readme_shows_the_examples_verbatim():
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    for example in ("publisher.py", "consumer.py"):
        with open(os.path.join(EXAMPLES, example)) as f:
            code = f.read()
        body = code.split('"""', 2)[2].strip()  # without the docstring
        assert body in readme, f"README does not show examples/{example} as it is"


def test_demo_runs_to_completion():
    demo = run("demo.py", "--seconds", "3")
    out, err = demo.communicate(timeout=60)
    assert demo.returncode == 0, err
    assert "published" in out and "read/s" in out
    assert "Summary:" in out
    assert "every frame read was intact." in out
    assert "PROBLEMS" not in out


def test_type_stub_matches_the_module():
    with open(os.path.join(ROOT, "python", "zelk_core.pyi")) as f:
        tree = ast.parse(f.read())
    declared = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            defs = (ast.FunctionDef, ast.AsyncFunctionDef)
            declared[node.name] = [n.name for n in node.body if isinstance(n, defs)]
        elif isinstance(node, ast.FunctionDef):
            declared[node.name] = None
        elif isinstance(node, ast.AnnAssign):
            declared[node.target.id] = None
    public = [k for k in vars(zelk_core) if not k.startswith("_") or k == "__version__"]
    assert sorted(declared) == sorted(public)
    for cls in ("Client", "Server", "Inspector"):
        methods = [
            k
            for k in vars(getattr(zelk_core, cls))
            if not k.startswith("_") or k in ("__enter__", "__exit__")
        ]
        assert sorted(declared[cls]) == sorted(methods + ["__init__"])


@pytest.mark.parametrize("flipped", [None, 0, 7, 460_801, -1])
def test_demo_pixel_check_sees_any_one_wrong_byte(flipped):
    demo = types.SimpleNamespace(
        **runpy.run_path(os.path.join(EXAMPLES, "demo.py"), run_name="demo")
    )
    expected = demo.BASE + np.uint8(3)
    image = expected.copy()
    if flipped is not None:
        image.reshape(-1)[flipped] ^= 0x80
    assert demo.same_pixels(image, expected) == (flipped is None)
