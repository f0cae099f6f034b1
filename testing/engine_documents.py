"""Engine configurations that the YAML reader must take or refuse cleanly,
shared by the backup worker's and the image requeue's tests."""
import contextlib
import datetime
import sys

try:
    import yaml as reference  # the node's own YAML library, where the host has it
except ImportError:
    reference = None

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


# (id, document, the configuration it gives): plain scalars typed by the
# YAML 1.1 implicit rules, and line breaks of every kind.
READ = [
    ("exponent-without-point", "origin: 1e3\n", {"origin": "1e3"}),
    ("exponent-without-sign", "origin: 1.5e3\n", {"origin": "1.5e3"}),
    ("signed-leading-point", "origin: -.5\n", {"origin": "-.5"}),
    ("not-octal", "origin: 08\n", {"origin": "08"}),
    ("no-0o-octal", "origin: 0o17\n", {"origin": "0o17"}),
    ("address", "origin: 10.0.0.1\n", {"origin": "10.0.0.1"}),
    ("ipv6-address", "origin: 2001:db8::1\n", {"origin": "2001:db8::1"}),
    ("binary", "origin: 0b101\n", {"origin": 5}),
    ("base-60-int", "origin: 1:30\n", {"origin": 90}),
    ("base-60-float", "origin: 190:20:30.15\n", {"origin": 685230.15}),
    ("date", "origin: 2001-12-14\n", {"origin": datetime.date(2001, 12, 14)}),
    ("typed-values",
     "origin: origin.node\nport: 0x50\nretries: 1_000\nmode: 0750\nratio: .5\nscale: 1.5e+3\n"
     "enabled: on\nwindow: 1:30:00\nsince: 2001-12-14 21:59:43.10 -5\n",
     {"origin": "origin.node", "port": 80, "retries": 1000, "mode": 488, "ratio": 0.5, "scale": 1500.0,
      "enabled": True, "window": 5400,
      "since": datetime.datetime(2001, 12, 14, 21, 59, 43, 100000,
                                 tzinfo=datetime.timezone(-datetime.timedelta(hours=5)))}),
    ("cr-line-breaks", "origin: cr.node\rport: 80\rlist:\r  - a\r  - b\r",
     {"origin": "cr.node", "port": 80, "list": ["a", "b"]}),
    ("crlf-line-breaks", "origin: crlf.node\r\nport: 80\r\n", {"origin": "crlf.node", "port": 80}),
    ("nel-line-breaks", "origin: nel.node\x85port: 80\x85", {"origin": "nel.node", "port": 80}),
]
READ_IDS = [case[0] for case in READ]

# (id, document, failure): what the node's library refuses, refused as an
# ordinary failure of the read.
REFUSED = [
    ("two-documents", "origin: first.node\n---\norigin: second.node\n", ValueError),
    ("a-second-document-start", "origin: first.node\n---\n", ValueError),
    ("merge-key-as-value", "origin: <<\n", ValueError),
    ("binary-without-digits", "origin: 0b_\n", ValueError),
    ("no-such-day", "origin: 2001-02-30\n", ValueError),
]
REFUSED_IDS = [case[0] for case in REFUSED]


def merge_chain(count=12000):
    """`count` mappings each merging the one before, all merged at once by the
    top level."""
    lines = ["origin: own.node", "a0: &a0 {x: 0}"]
    lines += [f"a{i}: &a{i} {{<<: *a{i - 1}, y{i}: 1}}" for i in range(1, count)]
    return "\n".join(lines + [f"<<: *a{count - 1}"]) + "\n"


# (id, document): deeper than any reader goes; the failure is RecursionError.
DEEP = [
    ("12000-merges", merge_chain()),
    ("100000-brackets", "origin: " + "[" * 100000 + "]" * 100000 + "\n"),
    ("50000-block-levels", "origin: own.node\nlist:\n" + "- " * 50000 + "x\n"),
]
DEEP_IDS = [case[0] for case in DEEP]


def reference_reading(document):
    """What the node's own library makes of `document`: its value, or the
    class of its failure."""
    try:
        return reference.safe_load(document)
    except Exception as failure:
        return type(failure)
