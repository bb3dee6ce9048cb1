"""Time limits of the test harness: guards against a test that never ends, never a measure of speed.

Each is far above what any test takes on a slow, shared machine, so a busy machine gives slow
passes; only a hang reaches one.
"""

# A child process (a script, a notebook cell, a node typesetter run).
HANG_GUARD = 1800.0
# A notebook kernel coming up.
KERNEL_START_GUARD = 600.0
