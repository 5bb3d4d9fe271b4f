"""The release tool behind scripts/sign: Authenticode signing of the shipped exe and the check
that a signed file is the build plus a signature and nothing else. One module a concern."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_EXE = os.path.join(ROOT, "build", "windows", "VorlaLogChecker.exe")
SIGNED_DIR = os.path.join(ROOT, "build", "windows", "signed")
