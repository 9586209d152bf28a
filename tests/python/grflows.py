"""Headless GNU Radio flowgraphs for the interop tests.

Run under Debian's /usr/bin/python3, which has the GNU Radio bindings (the
test interpreter has our module and not those); the tests talk to them only
through ZeroMQ, TCP and files.

    python3 grflows.py zmq-pub ADDR OUT.cf32 N TAGS.json   # signal -> tags -> head -> pub_sink
    python3 grflows.py zmq-sub ADDR OUT.cf32 N TAGS.jsonl  # sub_source -> vector sink, tags kept
    python3 grflows.py rtltcp HOST:PORT RATE FREQ N OUT.cf32
    python3 grflows.py soapy gr-soapy|osmosdr ARGS RATE N OUT   # a SoapySDR device -> head -> file
    python3 grflows.py sigmf-sink BASE N cf32|rf32|ci16|ri16   # a tone -> sigmf_sink_minimal

A flowgraph prints "ready" once its sockets exist and waits for a line on
stdin before it starts: the test first makes sure the peer has joined (PUB/SUB
drops what is published before a subscriber's handshake)."""

from __future__ import annotations

import json
import os
import subprocess
import sys

GR_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))


def gnuradio_missing(osmosdr: bool = False) -> str | None:
    """Why the flowgraphs cannot run here, or None."""
    if not os.access(GR_PYTHON, os.X_OK):
        return f"{GR_PYTHON} is missing (GNU Radio's bindings are for Debian's Python)"
    mods = "from gnuradio import gr, zeromq, blocks, analog" + ("; import osmosdr" if osmosdr else "")
    r = subprocess.run([GR_PYTHON, "-c", mods], capture_output=True, text=True)
    if r.returncode:
        what = "gr-osmosdr" if osmosdr else "GNU Radio with gr-zeromq"
        return f"{what} is not installed (scripts/setup.sh --gnuradio): {r.stderr.strip().splitlines()[-1:]}"
    return None


def start(*args: str) -> subprocess.Popen:
    env = dict(os.environ, PYTHONPATH="")  # none of the test interpreter's packages
    return subprocess.Popen([GR_PYTHON, os.path.join(HERE, "grflows.py"), *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def wait_ready(proc: subprocess.Popen) -> None:
    assert proc.stdout is not None
    line = proc.stdout.readline()
    if line.strip() != "ready":
        raise AssertionError(f"flowgraph did not start: {line!r} {proc.stderr.read() if proc.stderr else ''}")


def go(proc: subprocess.Popen) -> None:
    assert proc.stdin is not None
    proc.stdin.write("go\n")
    proc.stdin.flush()


def _pmt_value(pmt, key, value):
    if key == "rx_time":
        return pmt.make_tuple(pmt.from_uint64(int(value[0])), pmt.from_double(float(value[1])))
    return pmt.from_double(float(value))


def _tag_injector(gr, pmt, np, tags):
    """Adds (offset, key, value) tags as the items pass."""

    class Injector(gr.sync_block):
        def __init__(self):
            gr.sync_block.__init__(self, "tag_injector", [np.complex64], [np.complex64])
            self.pending = sorted(tags)

        def work(self, input_items, output_items):
            n = len(input_items[0])
            output_items[0][:] = input_items[0]
            first = self.nitems_written(0)
            while self.pending and self.pending[0][0] < first + n:
                at, key, value = self.pending.pop(0)
                self.add_item_tag(0, at, pmt.intern(key), _pmt_value(pmt, key, value))
            return n

    return Injector()


def _wait_for_go():
    print("ready", flush=True)
    sys.stdin.readline()


def zmq_pub(addr, out_path, n, tags_path, pattern="pub"):
    import numpy as np
    import pmt
    from gnuradio import analog, blocks, gr, zeromq

    tags = [tuple(t) for t in json.load(open(tags_path))]
    tb = gr.top_block()
    src = analog.sig_source_c(1e6, analog.GR_COS_WAVE, 12_345, 0.5)
    noise = analog.noise_source_c(analog.GR_GAUSSIAN, 0.1, 7)
    add = blocks.add_cc()
    head = blocks.head(gr.sizeof_gr_complex, n)
    inject = _tag_injector(gr, pmt, np, tags)
    if pattern == "push":
        sink = zeromq.push_sink(gr.sizeof_gr_complex, 1, addr, 100, True, -1)
    else:
        sink = zeromq.pub_sink(gr.sizeof_gr_complex, 1, addr, 100, True, -1)
    fsink = blocks.file_sink(gr.sizeof_gr_complex, out_path)
    tb.connect(src, (add, 0))
    tb.connect(noise, (add, 1))
    tb.connect(add, head, inject, sink)
    tb.connect(inject, fsink)
    _wait_for_go()
    tb.run()
    fsink.close()
    # The sink's socket lingers to deliver what is queued; give it a moment before exit.
    import time
    time.sleep(1.0)


def zmq_pub_fast(addr, n, vlen_items=8192):
    """As fast as GNU Radio goes: a constant source, head, pub_sink with tags."""
    from gnuradio import blocks, gr, zeromq

    tb = gr.top_block()
    src = blocks.vector_source_c([complex(k, -k) for k in range(vlen_items)], True)
    head = blocks.head(gr.sizeof_gr_complex, n)
    sink = zeromq.pub_sink(gr.sizeof_gr_complex, 1, addr, 100, True, -1)
    tb.connect(src, head, sink)
    _wait_for_go()
    tb.run()
    import time
    time.sleep(1.0)


def zmq_sub(addr, out_path, n, tags_path):
    """Collects n items and their tags; a ZeroMQ source never ends by itself,
    so the flowgraph stops when they are in (or after a minute)."""
    import time

    import pmt
    from gnuradio import blocks, gr, zeromq

    tb = gr.top_block()
    src = zeromq.sub_source(gr.sizeof_gr_complex, 1, addr, 100, True, -1)
    sink = blocks.vector_sink_c()
    tb.connect(src, sink)
    tb.start()
    print("ready", flush=True)
    deadline = time.monotonic() + 60
    while len(sink.data()) < n and time.monotonic() < deadline:
        time.sleep(0.05)
    tb.stop()
    tb.wait()
    import numpy as np
    np.asarray(sink.data()[:n], dtype=np.complex64).tofile(out_path)
    with open(tags_path, "w") as out:
        for tag in sink.tags():
            out.write(json.dumps([tag.offset, pmt.symbol_to_string(tag.key), pmt.to_python(tag.value)]) + "\n")
    if len(sink.data()) < n:
        sys.exit(f"only {len(sink.data())} of {n} items arrived")


def rtltcp(hostport, rate, freq, n, out_path):
    import osmosdr
    from gnuradio import blocks, gr

    tb = gr.top_block()
    src = osmosdr.source(f"rtl_tcp={hostport}")
    src.set_sample_rate(float(rate))
    src.set_center_freq(float(freq))
    src.set_gain(20.0)
    skip = blocks.skiphead(gr.sizeof_gr_complex, 8192)  # as with a real dongle, the first samples are dropped
    head = blocks.head(gr.sizeof_gr_complex, int(n))
    fsink = blocks.file_sink(gr.sizeof_gr_complex, out_path)
    tb.connect(src, skip, head, fsink)
    print("ready", flush=True)
    tb.run()
    fsink.close()


def soapy(kind, args, rate, n, out_path):
    """N items from a SoapySDR device: GNU Radio's own soapy source (CS16 as
    pairs of shorts), or gr-osmosdr's, which GQRX uses (gr_complex)."""
    from gnuradio import blocks, gr

    tb = gr.top_block()
    if kind == "gr-soapy":
        from gnuradio import soapy as gr_soapy
        src = gr_soapy.source(args, "sc16", 1, "", "", [""], [""])
        src.set_sample_rate(0, float(rate))
        itemsize = 2 * gr.sizeof_short
    else:
        import osmosdr
        src = osmosdr.source(args)
        src.set_sample_rate(float(rate))
        itemsize = gr.sizeof_gr_complex
    head = blocks.head(itemsize, int(n))
    fsink = blocks.file_sink(itemsize, out_path)
    tb.connect(src, head, fsink)
    print("ready", flush=True)
    tb.run()
    fsink.close()


def sigmf_sink(base, n, kind):
    """GNU Radio's own minimal SigMF sink: a tone in noise, n items of the
    kind (ci16: interleaved shorts, two items a sample), author and hardware set."""
    from gnuradio import analog, blocks, gr

    tb = gr.top_block()
    src = analog.sig_source_c(1e6, analog.GR_COS_WAVE, 12_500, 0.5)
    items = n * (2 if kind == "ci16" else 1)
    if kind == "cf32":
        chain, size = [], gr.sizeof_gr_complex
    elif kind == "rf32":
        chain, size = [blocks.complex_to_real()], gr.sizeof_float
    elif kind == "ci16":
        chain, size = [blocks.complex_to_interleaved_short(False, 16384.0)], gr.sizeof_short
    else:
        chain, size = [blocks.complex_to_real(), blocks.float_to_short(1, 16384.0)], gr.sizeof_short
    head = blocks.head(size, items)
    sink = blocks.sigmf_sink_minimal(size, base, 1e6, 433.92e6, "a GNU Radio user", "a test tone",
                                     "simulated", kind.startswith("c"))
    tb.connect(src, *chain, head, sink)
    tb.run()


if __name__ == "__main__":
    what, *rest = sys.argv[1:]
    if what == "zmq-pub":
        zmq_pub(rest[0], rest[1], int(rest[2]), rest[3], *(rest[4:5]))
    elif what == "zmq-pub-fast":
        zmq_pub_fast(rest[0], int(rest[1]))
    elif what == "zmq-sub":
        zmq_sub(rest[0], rest[1], int(rest[2]), rest[3])
    elif what == "rtltcp":
        rtltcp(*rest)
    elif what == "soapy":
        soapy(*rest)
    elif what == "sigmf-sink":
        sigmf_sink(rest[0], int(rest[1]), rest[2])
    else:
        sys.exit(f"unknown flowgraph {what}")
    # GNU Radio's threads can hold the interpreter at exit; the files are closed.
    sys.stdout.flush()
    os._exit(0)
