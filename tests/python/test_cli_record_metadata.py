"""What a recording says beyond its samples, carried from play to record over
nats:// and shm:// (global fields, annotations at their samples), and what
record's own options add."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

from clirun import Background, play_into_record, record_while, validated, vantrel

RATE, FC = 1_000_000.0, 100e6

CARRYING = pytest.mark.parametrize("transport", ["nats", "shm"], indirect=True)
N = 5000
T0_NS = 1_714_564_800_000_000_000  # 2024-05-01T12:00:00Z

GLOBAL = {"core:author": "a tester", "core:hw": "RTL-SDR v3, discone", "core:description": "the 433 MHz band",
          "core:license": "https://creativecommons.org/licenses/by/4.0/"}
# Two captures: annotations in the second are placed by that capture's time.
ANNOTATIONS = [(120, 300, {"core:label": "burst", "core:freq_lower_edge": FC - 1e4, "core:freq_upper_edge": FC + 1e4}),
               (3100, 50, {"core:label": "second", "core:comment": "after the retune"}),
               (4990, None, {"core:comment": "no count"})]


def source(tmp_path: Path) -> Path:
    from sigmf import SigMFFile

    data = tmp_path / "src.sigmf-data"
    np.arange(2 * N, dtype=np.int16).tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={"core:datatype": "ci16_le", "core:sample_rate": RATE,
                                                       **GLOBAL})
    meta.add_capture(0, {"core:frequency": FC, "vantrel:timestamp_ns": T0_NS})
    meta.add_capture(3000, {"core:frequency": FC + 1e6, "vantrel:timestamp_ns": T0_NS + 10**9})
    for start, count, fields in ANNOTATIONS:
        meta.add_annotation(start, count, dict(fields))
    meta.set_global_field("core:extensions", [{"name": "vantrel", "version": "1.0.0", "optional": True}])
    meta.tofile(str(tmp_path / "src"))
    return tmp_path / "src.sigmf-meta"


def play_and_record(src: Path, endpoint: str, out: Path, *record_args: str) -> dict:
    play_into_record(src, endpoint, out, ("--block", "700"), record_args)
    return json.loads(Path(f"{out}.sigmf-meta").read_text())


def annotations(meta: dict) -> list[tuple]:
    return [(a["core:sample_start"], a.get("core:sample_count"),
             {k: v for k, v in a.items() if k not in ("core:sample_start", "core:sample_count")})
            for a in meta["annotations"]]


@CARRYING
def test_play_then_record_keeps_the_global_fields_and_annotations(transport, tmp_path):
    meta = play_and_record(source(tmp_path), transport.endpoint("carry"), tmp_path / "out")
    for key, value in GLOBAL.items():
        assert meta["global"][key] == value
    assert meta["global"]["core:recorder"].startswith("vantrel record")
    assert annotations(meta) == [(s, c, f) for s, c, f in ANNOTATIONS]
    assert Path(tmp_path / "out.sigmf-data").read_bytes() == (tmp_path / "src.sigmf-data").read_bytes()


@CARRYING
def test_record_options_add_to_and_win_over_what_the_stream_carried(transport, tmp_path):
    meta = play_and_record(source(tmp_path), transport.endpoint("opts"), tmp_path / "out",
                           "--author", "someone else", "--hw", "a HackRF", "--description", "mine",
                           "--annotate", "field test", "--annotate", "day 2")
    g = meta["global"]
    assert (g["core:author"], g["core:hw"], g["core:description"]) == ("someone else", "a HackRF", "mine")
    assert g["core:license"] == GLOBAL["core:license"]
    labels = [(s, c, f) for s, c, f in annotations(meta) if f.get("core:label") in ("field test", "day 2")]
    assert labels == [(0, N, {"core:label": "field test"}), (0, N, {"core:label": "day 2"})]
    assert len(meta["annotations"]) == len(ANNOTATIONS) + 2


@pytest.mark.parametrize("options, field, value", [
    ([], "core:description", "recorded from "),
    (["--author", "me"], "core:author", "me"),
])
def test_record_of_a_stream_without_metadata(nats_server, stream_name, tmp_path, options, field, value):
    out = tmp_path / "gen"
    endpoint = nats_server.endpoint(stream_name)

    def gen() -> None:
        r = vantrel("gen", endpoint, "--rate", "100k", "--duration", "0.2", "--fast")
        assert r.returncode == 0, r.stderr

    rc, err = record_while(endpoint, out, gen, *options)
    assert rc == 0, err
    validated(out)
    assert json.loads(Path(f"{out}.sigmf-meta").read_text())["global"][field].startswith(value)


def test_play_no_metadata_sends_only_the_samples(nats_server, stream_name, tmp_path):
    src = source(tmp_path)
    endpoint = nats_server.endpoint(stream_name)
    out = tmp_path / "out"
    play_into_record(src, endpoint, out, ("--no-metadata",))
    meta = json.loads(Path(f"{out}.sigmf-meta").read_text())
    assert "core:author" not in meta["global"] and meta["annotations"] == []


@pytest.mark.parametrize("message, warning", [
    ({"global": {"core:author": 5}, "annotations": []}, "not valid SigMF: global/core:author"),
    ({"global": {"core:sha512": "0" * 128}, "annotations": []}, "it sets core:sha512"),
    ({"global": {}, "annotations": [{"core:label": "when?"}]}, "an annotation without a whole"),
    ({"global": {}, "annotations": [{"core:sample_count": -3, "vantrel:timestamp_ns": 5}]},
     "not valid SigMF: annotations/0/core:sample_count"),
])
@CARRYING
def test_metadata_no_recording_can_hold_is_left_out(transport, tmp_path, message, warning):
    import vantrel
    from vantrel import stream_metadata

    endpoint = transport.endpoint("forged")
    out = tmp_path / "out"

    def forge() -> None:
        with vantrel.Publisher(endpoint, "tlm") as tlm, vantrel.Publisher(endpoint, "ci16") as pub:
            tlm.send(stream_metadata.encode(message, vantrel.TLM_DTYPE), RATE, FC)
            tlm.flush(1000)
            for _ in range(3):
                pub.send(np.zeros((1000, 2), np.int16), RATE, FC)
            pub.send_eos()
            pub.drain(2000)

    rc, err = record_while(endpoint, out, forge)
    assert rc == 0, err
    assert warning in err and "Traceback" not in err
    validated(out)
    meta = json.loads(Path(f"{out}.sigmf-meta").read_text())
    assert "core:author" not in meta["global"] and meta["annotations"] == []


@pytest.mark.parametrize("source_scheme, target_scheme", [("shm", "nats"), ("nats", "nats"), ("nats", "shm")])
def test_the_metadata_crosses_a_bridge(transports, tmp_path, source_scheme, target_scheme):
    source_ep = transports.get(source_scheme).endpoint("near")
    target_ep = transports.get(target_scheme).endpoint("far")
    out = tmp_path / "out"
    bridge = Background("bridge", source_ep, target_ep, "--once")
    try:
        bridge.wait_for_stderr("forwarding")

        def play() -> None:
            r = vantrel("play", str(source(tmp_path)), source_ep, "--fast", "--block", "700")
            assert r.returncode == 0, r.stderr

        rc, err = record_while(target_ep, out, play)
        assert rc == 0, err
        assert bridge.finish()[0] == 0
    finally:
        bridge.kill()
    meta = json.loads(Path(f"{out}.sigmf-meta").read_text())
    assert meta["global"]["core:author"] == GLOBAL["core:author"]
    assert annotations(meta) == [(s, c, f) for s, c, f in ANNOTATIONS]
