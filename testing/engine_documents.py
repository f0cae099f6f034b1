"""Engine configurations that the YAML reader must take or refuse cleanly,
shared by the backup worker's and the image requeue's tests."""
import contextlib
import sys

DIGITS = "1234567890" * 6000

# (document, origin it gives)
TAKEN = [
    ("base: &base {origin: merged.node, port: 80}\n<<: *base\nport: 81\n", "merged.node"),
    ("a: &a {origin: first.node}\nb: &b {origin: second.node}\n<<: [*a, *b]\n", "first.node"),
    ("a: &a {origin: merged.node}\n<<: *a\norigin: own.node\n", "own.node"),
    ("origin: own.node\nlong: 1." + DIGITS + "\nhex: 0x" + DIGITS + "\n", "own.node"),
]
TAKEN_IDS = ["merge", "merge-list-earlier-wins", "own-key-wins", "long-numbers"]

# A digit-led value longer than the host's integer-digit limit.
LONG_INTEGER = "origin: own.node\nbig: " + DIGITS + "\n"


def nested_aliases(levels=7):
    """Ten aliases of the level below at each level: 10**levels leaves."""
    lines = ["origin: own.node", "l0: &l0 [x, x, x, x, x, x, x, x, x, x]"]
    for level in range(1, levels):
        lines.append(f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 10) + "]")
    return "\n".join(lines) + "\n"


@contextlib.contextmanager
def int_digits_unlimited():
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(before)
