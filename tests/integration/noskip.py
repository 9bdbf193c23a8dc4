"""Exit status of a process test: 77 (skipped: a tool or service is missing)
becomes a failure when VELQOR_NO_SKIP=1, as in CI, so a skip cannot pass quietly."""

import os

SKIP = 77


def exit_status(code):
    if code == SKIP and os.environ.get("VELQOR_NO_SKIP") == "1":
        print("FAIL: skipped, and VELQOR_NO_SKIP=1 forbids skipping")
        return 1
    return code
