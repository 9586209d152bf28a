"""Wrong input to the vantrel command: exit status and a one-line message, never a traceback."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from clirun import vantrel
from natsfixture import free_port


def write_recording(base: Path, datatype: str = "ci16_le", channels: int = 1, data: bytes = b"\0" * 64,
                    **global_extra) -> Path:
    meta = {"global": {"core:datatype": datatype, "core:version": "1.2.0", "core:sample_rate": 1e6,
                       "core:num_channels": channels, **global_extra},
            "captures": [{"core:sample_start": 0, "core:frequency": 1e8}], "annotations": []}
    meta["global"] = {k: v for k, v in meta["global"].items() if v is not None}
    Path(f"{base}.sigmf-meta").write_text(json.dumps(meta))
    Path(f"{base}.sigmf-data").write_bytes(data)
    return Path(f"{base}.sigmf-meta")


def files(tmp: Path) -> dict[str, str]:
    """The input files the cases refer to, made fresh in tmp."""
    (tmp / "notsigmf.sigmf-meta").write_text(json.dumps({"name": "a JSON file, but not SigMF"}))
    (tmp / "broken.sigmf-meta").write_text("{ not json")
    (tmp / "nodata.sigmf-meta").write_text(write_recording(tmp / "tmp").read_text())
    (tmp / "schema.sigmf-meta").write_text(json.dumps(
        {"global": {"core:datatype": "ci16_le", "core:version": "1.2.0", "core:sample_rate": "fast"},
         "captures": [], "annotations": []}))
    write_recording(tmp / "exists")
    return {
        "no_order": str(write_recording(tmp / "no_order", "ci16")),
        "half_float": str(write_recording(tmp / "half_float", "cf16_le")),
        "wide_int": str(write_recording(tmp / "wide_int", "ri64_le")),
        "stereo": str(write_recording(tmp / "stereo", channels=2)),
        "norate": str(write_recording(tmp / "norate", **{"core:sample_rate": None})),
        "good": str(write_recording(tmp / "good")),
        "notsigmf": str(tmp / "notsigmf.sigmf-meta"),
        "broken": str(tmp / "broken.sigmf-meta"),
        "nodata": str(tmp / "nodata.sigmf-meta"),
        "schema": str(tmp / "schema.sigmf-meta"),
        "missing": str(tmp / "missing.sigmf-meta"),
        "exists": str(tmp / "exists"),
        "nodir": str(tmp / "no" / "such" / "dir" / "rec"),
    }


# (arguments with {file} and {ep} placeholders, exit status, text the message holds)
CASES = {
    "no subcommand": ([], 2, "usage: vantrel"),
    "unknown subcommand": (["bogus"], 2, "invalid choice: 'bogus'"),
    "gen without endpoint": (["gen"], 2, "the following arguments are required: endpoint"),
    "gen endpoint without scheme": (["gen", "127.0.0.1:4222"], 2, "not an endpoint"),
    "gen unknown endpoint scheme": (["gen", "foo://127.0.0.1:1/x"], 2, "unknown endpoint scheme 'foo'"),
    "gen negative rate": (["gen", "{ep}", "--rate", "-5"], 2, "must be greater than 0"),
    "gen rate not a number": (["gen", "{ep}", "--rate", "fast"], 2, "not a number: 'fast'"),
    "gen tone beyond half the rate": (["gen", "{ep}", "--rate", "1M", "--tone", "600k"], 2, "lies outside"),
    "gen tone above full scale": (["gen", "{ep}", "--tone", "1k:3"], 2, "above full scale"),
    "gen unknown type": (["gen", "{ep}", "--type", "cu8"], 2, "invalid choice: 'cu8'"),
    "gen realtime and fast": (["gen", "{ep}", "--fast", "--realtime"], 2, "not allowed with argument"),
    "gen block of zero": (["gen", "{ep}", "--block", "0"], 2, "whole number of at least 1"),
    "play missing file": (["play", "{missing}", "{ep}"], 2, "no such file"),
    "play JSON that is not SigMF": (["play", "{notsigmf}", "{ep}"], 2, "not SigMF metadata"),
    "play file that is not JSON": (["play", "{broken}", "{ep}"], 2, "not JSON"),
    "play metadata against the schema": (["play", "{schema}", "{ep}"], 2, "not valid SigMF: global/core:sample_rate: 'fast' is not of type 'number'"),
    "play metadata without data file": (["play", "{nodata}", "{ep}"], 2, "sigmf-data: no such file"),
    # Every SigMF sample format plays (test_sigmf_formats.py); what is none is refused.
    "play datatype without byte order": (["play", "{no_order}", "{ep}"], 2,
                                         "datatype 'ci16' does not say its byte order"),
    "play 16-bit floats": (["play", "{half_float}", "{ep}"], 2, "core:datatype: 'cf16_le' does not match"),
    "play 64-bit integers": (["play", "{wide_int}", "{ep}"], 2, "core:datatype: 'ri64_le' does not match"),
    "play two channels": (["play", "{stereo}", "{ep}"], 2, "2 channels; choose one with --channel (0 to 1)"),
    "play a channel the file lacks": (["play", "{stereo}", "{ep}", "--channel", "2"], 2,
                                      "channel 2 does not exist: the recording has 2 channels"),
    "play a negative channel": (["play", "{stereo}", "{ep}", "--channel", "-1"], 2, "at least 0"),
    "play without sample rate": (["play", "{norate}", "{ep}"], 2, "no positive core:sample_rate"),
    "play speed and fast": (["play", "{good}", "{ep}", "--fast", "--speed", "2"], 2, "not allowed with argument"),
    "play unreachable server": (["play", "{good}", "{ep}"], 1, "127.0.0.1:{port}"),
    "record existing output": (["record", "{ep}", "{exists}"], 2, "exists (use --force to replace it)"),
    "record into a missing directory": (["record", "{ep}", "{nodir}"], 2, "no such directory"),
    "record unreachable server": (["record", "{ep}", "{good_out}"], 1, "127.0.0.1:{port}"),
    "monitor unreachable server": (["monitor", "{ep}"], 1, "127.0.0.1:{port}"),
    "gen unreachable server": (["gen", "{ep}", "--duration", "1"], 1, "127.0.0.1:{port}"),
    "spectrum missing file": (["spectrum", "{missing}", "--csv", "{good_out}"], 2, "no such file"),
    "spectrum unsupported datatype": (["spectrum", "{half_float}", "--csv", "{good_out}"], 2,
                                      "'cf16_le' does not match"),
    "spectrum two channels": (["spectrum", "{stereo}", "--csv", "{good_out}"], 2, "choose one with --channel"),
    "spectrum channel of a stream": (["spectrum", "{ep}", "--channel", "1", "--csv", "{good_out}"], 2,
                                     "--channel picks a channel of a recording"),
    "spectrum without output": (["spectrum", "{good}"], 2, "nothing to write"),
    "spectrum shorter than one FFT": (["spectrum", "{good}", "--csv", "{good_out}"], 2,
                                      "16 samples are fewer than one FFT of 1024"),
    "spectrum unwritable output": (["spectrum", "{good}", "--fft", "16", "--csv", "{nodir}"], 2, "cannot write"),
    "spectrum unreachable server": (["spectrum", "{ep}", "--csv", "{good_out}"], 1, "127.0.0.1:{port}"),
    "bridge onto itself": (["bridge", "{ep}", "{ep}"], 2, "the same endpoint"),
    "bridge unreachable server": (["bridge", "{ep}", "{ep}2"], 1, "127.0.0.1:{port}"),
    "endpoint with a password is not shown": (["record", "nats://user:s3cret@127.0.0.1:{port}/x", "{good_out}"],
                                              1, "***@127.0.0.1:{port}"),
    "record endpoint with options": (["record", "{ep}?lossless", "{good_out}"], 2,
                                     "unknown endpoint option 'lossless' for nats:// endpoints"),
    "gen endpoint with options": (["gen", "{ep}?lanes=4", "--duration", "1"], 2,
                                  "unknown endpoint option 'lanes' for nats:// endpoints"),
    "monitor shm endpoint with options": (["monitor", "shm://cli_options?frobnicate"], 2,
                                          "unknown endpoint option 'frobnicate' for shm:// endpoints "
                                          "(known: lossless)"),
    "bridge onto itself with options": (["bridge", "{ep}", "{ep}?lossless"], 2, "the same endpoint"),
    "password with a question mark and options is not shown": (
        ["record", "nats://user:s3cret?x@127.0.0.1:{port}/x?lossless", "{good_out}"], 2,
        "***@127.0.0.1:{port}/x?lossless"),
}


@pytest.mark.parametrize("case", CASES)
def test_wrong_input(tmp_path, case):
    args, want_status, want_text = CASES[case]
    port = free_port()  # nothing listens there
    names = files(tmp_path)
    names.update(ep=f"nats://127.0.0.1:{port}/radio", port=str(port), good_out=str(tmp_path / "out"))
    r = vantrel(*[a.format(**names) for a in args], timeout_s=30)
    assert r.returncode == want_status, r.stderr
    assert want_text.format(**names) in r.stderr
    assert "Traceback" not in r.stderr
    assert "s3cret" not in r.stderr + r.stdout
    if case != "no subcommand":  # that one prints the usage
        assert len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert not (tmp_path / "out.sigmf-data").exists()
