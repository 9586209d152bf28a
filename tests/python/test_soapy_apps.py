"""SDR applications on the driver=vantrel module: GNU Radio's soapy source in
a headless flowgraph, gr-osmosdr (what GQRX reads through) opened with the
README's GQRX device string, and enumeration as SDR++ uses it, with the
README's stream listing, each reading a known stream sample-exactly."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

import grflows
import soapyfixture as sf

README = Path(__file__).resolve().parents[2] / "README.md"
# The stream the README's examples name; the tests put their own in its place.
README_STREAM = "nats://127.0.0.1:4222/rtl"


def readme_text(pattern: str) -> str:
    """The README's text that `pattern`'s group matches (the argument strings to type)."""
    found = re.search(pattern, README.read_text())
    assert found, f"README no longer has {pattern!r}"
    return found.group(1)


def flowgraph(kind: str, args: str, rate: float, n: int, out: Path) -> None:
    """grflows.py's soapy flowgraph, run to its end with the module on the plugin path."""
    env = dict(sf.soapy_env(), PYTHONPATH="")
    done = subprocess.run([grflows.GR_PYTHON, os.path.join(grflows.HERE, "grflows.py"), "soapy", kind, args,
                           str(rate), str(n), str(out)], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr[-2000:]


def need_flowgraph(osmosdr: bool) -> None:
    sf.need_module()
    missing = grflows.gnuradio_missing(osmosdr=osmosdr)
    if missing:
        pytest.skip(missing)
    if not osmosdr:
        probe = subprocess.run([grflows.GR_PYTHON, "-c", "from gnuradio import soapy"], capture_output=True)
        if probe.returncode != 0:
            pytest.skip("GNU Radio's soapy blocks (gr-soapy) are not installed: scripts/setup.sh --gnuradio")


def assert_consecutive_known(iq: np.ndarray, n: int) -> None:
    """n samples of the known stream, one after the other from wherever the reader joined."""
    assert len(iq) == n
    first = sf.index_of(iq[:1])[0]
    np.testing.assert_array_equal(iq, sf.known_samples(first, n))


N_ITEMS = 200_000
RATE = 256e3


@pytest.mark.parametrize("kind", ["gr-soapy", "osmosdr"])
def test_flowgraph_reads_the_module_sample_exact(kind, nats_server, stream_name, tmp_path):
    """GNU Radio's soapy source with driver=vantrel's own arguments, and
    gr-osmosdr with exactly the GQRX device string the README gives."""
    need_flowgraph(osmosdr=kind == "osmosdr")
    endpoint = nats_server.endpoint(stream_name)
    if kind == "osmosdr":
        gqrx = readme_text(r"# GQRX: Configure I/O devices.*\n#\s+(\S+)")
        assert README_STREAM in gqrx
        args = gqrx.replace(README_STREAM, endpoint)
    else:
        args = f"driver=vantrel,stream={endpoint}"
    out = tmp_path / "read.raw"
    with sf.KnownStream(endpoint, rate_hz=RATE):
        flowgraph(kind, args, RATE, N_ITEMS, out)
    if kind == "osmosdr":  # gr_complex, full scale 1.0: the ci16 values over 32768, exactly
        iq = np.round(np.fromfile(out, dtype=np.float32).reshape(-1, 2) * 32768).astype(np.int16)
    else:
        iq = np.fromfile(out, dtype=np.int16).reshape(-1, 2)
    assert_consecutive_known(iq, N_ITEMS)


def test_the_readme_listing_is_what_enumeration_offers(nats_server, stream_name, tmp_path):
    """SDR++ offers only what enumeration finds: the README's
    VANTREL_SOAPY_STREAMS setting lists the stream under the label it
    names, and the device it gives reads the stream."""
    sf.need_system_soapy()
    endpoint = nats_server.endpoint(stream_name)
    listing = readme_text(r'VANTREL_SOAPY_STREAMS="([^"]+)" sdrpp')
    label = readme_text(r'pick "(vantrel [^"]+)"')
    assert listing == README_STREAM and label == f"vantrel {README_STREAM}"
    script = ("import SoapySDR, sys\n"
              "found = [dict(d) for d in SoapySDR.Device.enumerate('driver=vantrel')]\n"
              "mine = [d for d in found if d['label'] == sys.argv[1]]\n"
              "print(len(found), len(mine))\n"
              "print(','.join(f'{k}={v}' for k, v in mine[0].items()) if mine else '')\n")
    env = sf.soapy_env(VANTREL_SOAPY_STREAMS=listing.replace(README_STREAM, endpoint))
    done = subprocess.run([sf.SYSTEM_PYTHON, "-c", script, label.replace(README_STREAM, endpoint)],
                          capture_output=True, text=True, env=env, timeout=30)
    assert done.returncode == 0, done.stderr
    counts, device_args = done.stdout.splitlines()
    assert counts == "1 1", done.stdout
    with sf.KnownStream(endpoint, rate_hz=RATE):
        report, samples = sf.Reader(device_args, "CS16", 50_000, tmp_path / "r.raw").result()
    assert_consecutive_known(samples, 50_000)
