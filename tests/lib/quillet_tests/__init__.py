"""The pieces every Python test family shares (black-box, serving, e2e, wine, bench smoke):
quillet's log texts and log checks, the fault-injecting build's plans, traces and memory-scan
reports, and the upstream stand-in. Put `tests/lib` on sys.path, then `from quillet_tests
import logs`."""
