"""`vantrel capture` and `vantrel devices` with real SoapySDR devices: the
driver=vantrel module fed by a known stream, and the audio module over a
JACK dummy server playing a sine."""

from __future__ import annotations

import shutil
import signal
import subprocess
import time
import uuid

import numpy as np
import pytest

import clirun
import soapyfixture as sf


def collect(sub, until_eos: bool = True, seconds: float = 30) -> list:
    """Sample blocks until the end of stream (or for `seconds`)."""
    import vantrel

    blocks, deadline = [], time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            block = sub.recv(timeout_ms=500)
        except vantrel.StreamTimeout:
            continue
        if block.kind == "eos":
            return blocks
        blocks.append(block)
    assert not until_eos, f"no end of stream within {seconds} s ({len(blocks)} blocks)"
    return blocks


@pytest.fixture
def soapy_path(monkeypatch):
    sf.need_module()
    monkeypatch.setenv("SOAPY_SDR_PLUGIN_PATH", str(sf.module_dir()))


@pytest.mark.parametrize("dst_scheme", ["nats", "shm"])
def test_capture_from_the_vantrel_module_is_sample_exact(dst_scheme, soapy_path, transports, stream_name):
    import vantrel

    src = transports.get("nats").endpoint(stream_name)
    dst = transports.get(dst_scheme).endpoint(stream_name + "_out")
    with sf.KnownStream(src, rate_hz=256e3, fc_hz=96.3e6) as stream, vantrel.Subscriber(dst) as sub:
        # 3000 does not divide the stream's 4096: capture blocks start mid-block.
        run = clirun.Background("capture", f"driver=vantrel,stream={src}", dst, "--duration", "1",
                                "--block", "3000")
        blocks = collect(sub)
        rc, _, err = run.finish()
    assert rc == 0, err
    assert "0 overflows, 0 timeouts, 0 blocks dropped, 0 gaps" in err
    assert [b.seq for b in blocks] == list(range(len(blocks)))
    samples = np.concatenate([b.samples.reshape(-1, 2) for b in blocks])
    assert len(samples) == 256_000
    first = sf.index_of(samples[:1])[0]
    np.testing.assert_array_equal(samples, sf.known_samples(first, len(samples)))
    at = first
    for b in blocks:
        assert b.sample_type == "ci16" and b.sample_rate == 256e3 and b.center_freq == 96.3e6
        assert abs(b.timestamp_ns - stream.time_ns(at)) <= 1
        at += b.num_samples


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["int", "term", "hup"])
def test_stop_signals_end_the_capture_cleanly(signo, soapy_path, transports, stream_name):
    """Every stop signal ends the capture as Ctrl-C does: the stream gets its
    end, the summary is printed, and the exit status is 128 + the signal."""
    import vantrel

    src = transports.get("nats").endpoint(stream_name)
    dst = transports.get("nats").endpoint(stream_name + "_out")
    with sf.KnownStream(src, rate_hz=256e3, fc_hz=96.3e6), vantrel.Subscriber(dst) as sub:
        run = clirun.Background("capture", f"driver=vantrel,stream={src}", dst)
        try:
            run.wait_for_stderr("capturing")
            assert collect(sub, until_eos=False, seconds=1.0), "no block before the signal"
            run.proc.send_signal(signo)
            collect(sub, seconds=10)  # asserts the end of stream arrives
            rc, _, err = run.finish()
        finally:
            run.kill()
    assert rc == 128 + signo, err
    assert "stopped by a signal" in err and "Traceback" not in err


@pytest.mark.parametrize("argv,status,text", [
    (["capture", "driver=vantrel"], 2, "need DST"),
    (["capture", "driver=nonesuch_xyz", "nats://127.0.0.1:1/x", "--duration", "1"], 1, "cannot open the device"),
    (["capture", "driver=vantrel", "nats://127.0.0.1:1/x", "--probe"], 2, "--probe takes SOAPY_ARGS only"),
    (["capture", "driver=vantrel", "ftp://x"], 2, "unknown endpoint scheme"),
    (["capture", "driver=vantrel", "shm://x", "--stall", "-1"], 2, "must be 0 or more: '-1'"),
])
def test_capture_refusals(argv, status, text, soapy_path):
    done = clirun.vantrel(*argv)
    assert done.returncode == status, done.stderr
    assert text in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr


def test_native_program_conventions(soapy_path):
    program, env = __import__("vantrel.cli.capture", fromlist=["program"]).program()
    run = lambda *a: subprocess.run([program, *a], capture_output=True, text=True, env=env, timeout=30)  # noqa: E731
    shown = run("--help")
    assert shown.returncode == 0 and "Example: vantrel-capture driver=" in shown.stdout
    assert run("--version").stdout.startswith("vantrel-capture ")
    for bad in (["--rate", "fast", "driver=x", "shm://x"], ["driver=x"], ["--frobnicate"],
                ["--stall", "-1", "driver=x", "shm://x"]):
        refused = run(*bad)
        assert refused.returncode == 2 and len(refused.stderr.splitlines()) == 1, refused.stderr


# --------------------------------------------------------------------------
# The audio module over a JACK dummy server
# --------------------------------------------------------------------------

@pytest.fixture
def jack(monkeypatch):
    sf.need_module()
    for tool in ("jackd", "jack_simple_client", "jack_connect", "jack_lsp"):
        if shutil.which(tool) is None:
            pytest.skip(f"JACK not installed ({tool} missing): {sf.SETUP_HINT}")
    if not _audio_module():
        pytest.skip(f"SoapySDR's audio module not installed: {sf.SETUP_HINT}")
    name = f"vt{uuid.uuid4().hex[:8]}"
    monkeypatch.setenv("JACK_DEFAULT_SERVER", name)
    monkeypatch.setenv("SOAPY_SDR_PLUGIN_PATH", str(sf.module_dir()))
    # A long client timeout: on a loaded machine (sanitizers, parallel tests)
    # the default 500 ms lets the server drop a slow client, and the audio
    # module then falls back to ALSA, which has no device here.
    procs = [subprocess.Popen(["jackd", "-n", name, "-t", "10000", "-d", "dummy", "-r", "48000"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        _wait_for(lambda: subprocess.run(["jack_lsp"], capture_output=True).returncode == 0, "the JACK server")
        procs.append(subprocess.Popen(["jack_simple_client"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        _wait_for(lambda: "jack_simple_client:output1" in _ports(), "jack_simple_client")
        yield name
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def _audio_module() -> bool:
    done = subprocess.run(["SoapySDRUtil", "--info"], capture_output=True, text=True, timeout=30)
    return "audio" in done.stdout


def _ports() -> str:
    return subprocess.run(["jack_lsp"], capture_output=True, text=True).stdout


def _wait_for(ready, what: str, seconds: float = 10) -> None:
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not come up within {seconds} s")
        time.sleep(0.05)


def tone_of(iq: np.ndarray, rate_hz: float) -> tuple[float, float]:
    """(frequency of the strongest line, mean power in full-scale units)."""
    x = iq[:, 0].astype(np.float64) / 32768 + 1j * iq[:, 1].astype(np.float64) / 32768
    spectrum = np.abs(np.fft.fft(x * np.hanning(len(x))))
    freqs = np.fft.fftfreq(len(x), 1 / rate_hz)
    return abs(freqs[np.argmax(spectrum)]), float(np.mean(np.abs(x) ** 2))


def test_capture_a_jack_tone_and_stop_on_ctrl_c(jack, nats_server, stream_name):
    import vantrel

    dst = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(dst) as sub:
        run = clirun.Background("capture", "driver=audio", dst)
        run.wait_for_stderr("capturing")
        _wait_for(lambda: "RtApiJack:inport 0" in _ports(), "the audio module's JACK input")
        subprocess.run(["jack_connect", "jack_simple_client:output1", "RtApiJack:inport 0"], check=True)
        connected = time.time_ns()
        blocks = []
        while not blocks or blocks[-1].timestamp_ns < connected + 1_500_000_000:
            blocks += collect(sub, until_eos=False, seconds=0.5)
        run.interrupt()
        blocks += collect(sub, seconds=10)
        rc, _, err = run.finish()
    assert rc == 130, err
    assert "stopped by a signal" in err
    rate = blocks[0].sample_rate
    assert rate == 48000 and all(b.sample_type == "ci16" for b in blocks)
    # The host clock at the first sample, advanced by the sample count: no
    # per-block jitter.
    at = 0
    for b in blocks:
        assert abs(b.timestamp_ns - (blocks[0].timestamp_ns + round(at * 1e9 / rate))) <= 1
        at += b.num_samples
    # The last second, well after the connection: jack_simple_client's sine,
    # 48000 / 200 samples per turn, amplitude 0.2 on I.
    tail = np.concatenate([b.samples.reshape(-1, 2) for b in blocks])[-48000:]
    freq, power = tone_of(tail, rate)
    assert freq == pytest.approx(240.0, abs=2.0)
    assert 10 * np.log10(power) == pytest.approx(10 * np.log10(0.2 ** 2 / 2), abs=1.0)


def test_devices_and_probe_show_the_audio_device(jack):
    # Enumeration asks every installed module; network ones (remote, uhd)
    # would search the network, so this runs without one but loopback.
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a network namespace (unshare -n needs root)")
    inside = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *clirun.COMMAND]
    listed = subprocess.run([*inside, "devices"], capture_output=True, text=True, timeout=60, env=clirun.env())
    assert listed.returncode == 0, listed.stderr
    assert any(line.startswith("driver=audio\t") for line in listed.stdout.splitlines()), listed.stdout
    probed = subprocess.run([*inside, "capture", "driver=audio", "--probe"], capture_output=True, text=True,
                            timeout=60, env=clirun.env())
    assert probed.returncode == 0, probed.stderr
    assert "native CS16" in probed.stdout and "sample rate:" in probed.stdout


def ask(endpoint: str, request: bytes) -> dict:
    import json

    import vantrel

    with vantrel.Requester(endpoint, "ci16", timeout_ms=5000) as req:
        return json.loads(req.request_bytes(request))


def test_retuning_while_capturing(jack, nats_server, stream_name, tmp_path):
    import vantrel

    dst = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(dst) as sub:
        run = clirun.Background("capture", "driver=audio", dst, "--freq", "1M")
        run.wait_for_stderr("retuning requests answered on")
        try:
            answer = ask(f"{dst}.ctl", b'{"freq_hz": 7e6}')
            assert answer == {"ok": True, "freq_hz": 7e6, "gain_db": answer["gain_db"], "rate_hz": 48000.0}
            for bad, why in [(b"tune please", "expected a JSON object"), (b'{"rate_hz": -5}', "above 0")]:
                refused = ask(f"{dst}.ctl", bad)
                assert refused["ok"] is False and why in refused["error"]
            blocks = collect(sub, until_eos=False, seconds=1)
            assert blocks[-1].center_freq == 7e6
            # A SoapySDR application on the stream tunes the radio through
            # driver=vantrel, which asks the capture's control name.
            if subprocess.run([sf.SYSTEM_PYTHON, "-c", "import SoapySDR"], capture_output=True).returncode == 0:
                report, _ = sf.Reader(f"driver=vantrel,stream={dst}", "CS16", 1000, tmp_path / "r.raw",
                                      "--tune", "7.1e6").result()
                assert report["freq"] == 7e6 and report["tuned"] == 7.1e6
                assert ask(f"{dst}.ctl", b'{"gain_db": 0}')["freq_hz"] == 7.1e6
        finally:
            run.interrupt()
            rc, _, err = run.finish()
    assert rc == 130, err


def test_a_refused_retune_says_why(soapy_path, nats_server, stream_name):
    src, dst = nats_server.endpoint(stream_name), nats_server.endpoint(stream_name + "_out")
    with sf.KnownStream(src, rate_hz=256e3):
        run = clirun.Background("capture", f"driver=vantrel,stream={src}", dst)
        run.wait_for_stderr("retuning requests answered on")
        try:
            refused = ask(f"{dst}.ctl", b'{"rate_hz": 1e6}')
        finally:
            run.interrupt()
            run.finish()
    assert refused["ok"] is False and "sample rate is 256000 Hz" in refused["error"]


@pytest.mark.parametrize("listed,want", [
    (None, []),
    ("nats://127.0.0.1:4222/rtl  shm://radio2", ["nats://127.0.0.1:4222/rtl", "shm://radio2"]),
])
def test_enumeration_finds_the_listed_streams(listed, want, soapy_path, monkeypatch):
    if listed is None:
        monkeypatch.delenv("VANTREL_SOAPY_STREAMS", raising=False)
    else:
        monkeypatch.setenv("VANTREL_SOAPY_STREAMS", listed)
    done = clirun.vantrel("devices", "driver=vantrel")
    assert done.returncode == 0, done.stderr
    labels = [line.split("\t")[1] for line in done.stdout.splitlines()]
    assert labels == [f"label=vantrel {s}" for s in want]


# --------------------------------------------------------------------------
# A radio unplugged mid-stream: the driver=vantrel device whose producer, or
# whose NATS server, goes away while `vantrel capture` and vantrel-capture
# read it. A recording made downstream stays a valid, sample-exact file.
# --------------------------------------------------------------------------

def capture_command(face: str) -> list[str] | None:
    """None: `vantrel capture`; else the native program of this build."""
    if face == "python":
        return None
    return [str(sf.build_dir() / "tools" / "capture" / "vantrel-capture")]


@pytest.mark.parametrize("face", ["python", "native"])
@pytest.mark.parametrize("unplug", ["producer", "server"])
def test_a_radio_unplugged_mid_stream_ends_the_capture(face, unplug, soapy_path, nats_server, stream_name, tmp_path):
    from natsfixture import NatsServer

    source_server = NatsServer().start() if unplug == "server" else None
    src = (source_server or nats_server).endpoint(stream_name)
    dst = nats_server.endpoint(stream_name + "_out")
    base = tmp_path / "rec"
    command = capture_command(face)
    record = clirun.Background("record", dst, str(base))
    stream = sf.KnownStream(src, rate_hz=256e3)
    capture = None
    try:
        record.wait_for_stderr("recording")
        stream.__enter__()
        args = (f"driver=vantrel,stream={src}", dst, "--stall", "1")
        capture = clirun.Background(*(args if command else ("capture", *args)), command=command)
        capture.wait_for_stderr("MS/s")  # samples flow
        if source_server is not None:
            source_server.cleanup()
        else:
            stream.__exit__(None, None, None)
        rc, _, err = capture.finish(timeout_s=30)
        record_rc, _, record_err = record.finish(timeout_s=30)
    finally:
        for proc in (capture, record):
            if proc is not None:
                proc.kill()
        if source_server is not None:
            stream.__exit__(None, None, None)
            source_server.cleanup()
    assert rc == 1, err
    assert "the device delivered no samples for 1 s: unplugged" in err and "Traceback" not in err, err
    assert err.strip().splitlines()[-1].startswith("vantrel-capture: sent "), err  # the summary still comes
    assert record_rc == 0, record_err
    assert clirun.validated(base).get_global_field("core:datatype") == "ci16_le"
    iq = np.fromfile(f"{base}.sigmf-data", dtype="<i2").reshape(-1, 2)
    assert len(iq) > 0
    np.testing.assert_array_equal(iq, sf.known_samples(sf.index_of(iq[:1])[0], len(iq)))
