"""Fixtures of the end-to-end lane: the development control plane in process."""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DEVSERVER_DIR = REPO / "devserver"
STANDINS_DIR = REPO / "devtools" / "macos"
sys.path.insert(0, str(DEVSERVER_DIR))
