"""Small file helpers shared by the tests that run the real executable under a temporary HOME."""

import os


def write(path, text, mode=None):
    """Writes `text` to `path` (creating its directories), then sets `mode` when given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()
