"""Secrets in endpoints, through every face: the Python roles and the library
show endpoints by one rule (vantrel.redact_endpoint), every vantrel tool and
vantrel-bridge keep passwords and tokens out of what they print and write,
NUL bytes never cut an endpoint short, and percent-encoded user info means
the same on one server as in a list."""

from __future__ import annotations

import os
import re
import socket
import subprocess
from pathlib import Path
from urllib.parse import quote

import pytest

import vantrel
from clirun import COMMAND, Background, bridge_program, env, vantrel as run_vantrel
from natsfixture import NatsServer
from vantrel.cli import common
from vantrel.wfm import wfm_sink

# Each piece between the special bytes is a word found nowhere else, so that
# a secret shown only in part is caught too.
SECRETS = {
    "slash": "Kqv3/Jmw8",
    "at_sign": "Kqv3@Jmw8",
    "percent": "Kqv3%Jmw8",
    "comma": "Kqv3,Jmw8",
    "question_mark": "Kqv3?Jmw8",
    "non_ascii": "Kqv3\u00e9\u20acJmw8",
    "all": "Kqv3/@%,?Jmw8/Tzr5",
}
# Raw bytes that are no UTF-8: only the command line can carry them.
BINARY_SECRET = b"Kqv3\xff\x01\xfeJmw8"

ROLES = {
    "Publisher": lambda ep: vantrel.Publisher(ep, "cf32"),
    "Publisher_tlm": lambda ep: vantrel.Publisher(ep, "tlm"),
    "Subscriber": lambda ep: vantrel.Subscriber(ep),
    "Push": lambda ep: vantrel.Push(ep, "ci16"),
    "Pull": lambda ep: vantrel.Pull(ep),
    "Requester": lambda ep: vantrel.Requester(ep, "cf32"),
    "Replier": lambda ep: vantrel.Replier(ep, "cf32"),
    "StreamSink": lambda ep: wfm_sink.StreamSink(ep, "ci16"),
}


def as_bytes(text: str | bytes) -> bytes:
    return text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


def pieces(secret: str | bytes) -> list[bytes]:
    raw = as_bytes(secret)
    return [raw, quote(raw, safe="").encode(), *re.findall(rb"[A-Za-z0-9]{4,}", raw)]


def assert_hidden(secret: str | bytes, text: str | bytes, where: str) -> None:
    shown = as_bytes(text)
    for piece in pieces(secret):
        assert piece not in shown, f"{piece!r} in {where}: {shown[:2000]!r}"


def dead_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def endpoints_with(secret: str, port: int, other: int, name: str = "sec") -> list[str]:
    """Every place an endpoint may carry the secret, raw and percent-encoded.
    Left out, as they are other endpoints: a raw ',' in a token before any
    '/' (a list whose first member is a host), and a mistyped user:secret
    whose secret holds '@' (user info and a host) or, without a name, '/'."""
    enc = quote(secret, safe="")
    eps = [
        f"nats://alice:{secret}@127.0.0.1:{port}/{name}",
        f"nats://alice:{enc}@127.0.0.1:{port}/{name}",
        f"nats://{enc}@127.0.0.1:{port}/{name}",
        f"nats://alice:{enc}@127.0.0.1:{other},alice:{enc}@127.0.0.1:{port}/{name}",
        f"nats://127.0.0.1:{other},alice:{enc}@127.0.0.1:{port}/{name}",
        f"nats://alice:{secret}@127.0.0.1:{port},127.0.0.1:{other}/{name}",
        f"tls://alice:{enc}@127.0.0.1:{port}/{name}",
    ]
    comma = secret.find(",")
    if comma < 0 or 0 <= secret.find("/") < comma:
        eps += [f"nats://{secret}@127.0.0.1:{port}/{name}", f"tls://{secret}@127.0.0.1:{port}/{name}"]
    if "@" not in secret:
        eps += [f"nats://alice:{secret}/{name}", f"nats://127.0.0.1:{other},alice:{secret}/{name}"]
        if "/" not in secret:
            eps.append(f"nats://alice:{secret}")
    return eps


# ---------------------------------------------------------------------------
# The one rule
# ---------------------------------------------------------------------------

REDACTED = {
    "password": ("nats://u:S3c@h:1/r", "nats://***@h:1/r"),
    "token": ("tls://S3c@h:1/r", "tls://***@h:1/r"),
    "every_member": ("nats://u:S3c@a:1,u:S3c@b:2/r", "nats://***@a:1,***@b:2/r"),
    "later_member_only": ("nats://a:1,u:S3c@b:2/r", "nats://a:1,***@b:2/r"),
    "slash_in_password": ("nats://u:p/S3c@h:1/r", "nats://***@h:1/r"),
    "slash_in_token": ("nats://T0k/S3c@h:1/r", "nats://***@h:1/r"),
    "mistyped": ("nats://alice:S3c/x", "nats://alice:***/x"),
    "mistyped_with_slash": ("nats://alice:S3c/Jmw8/x", "nats://alice:***/x"),
    "options_untouched": ("nats://u:S3c@h:1/r?label=a@b", "nats://***@h:1/r?label=a@b"),
    "shm_untouched": ("shm://a@b?x=c@d", "shm://a@b?x=c@d"),
    "surrogate_bytes": ("nats://u:\udcffS3c@h:1/r", "nats://***@h:1/r"),
}


@pytest.mark.parametrize("case", REDACTED)
def test_redact_endpoint_is_the_library_rule(case):
    endpoint, shown = REDACTED[case]
    assert vantrel.redact_endpoint(endpoint) == shown
    assert vantrel.redact_endpoint(as_bytes(endpoint)) == as_bytes(shown)
    assert common.redact(endpoint) == shown


def test_redact_endpoint_refuses_other_types():
    with pytest.raises(TypeError):
        vantrel.redact_endpoint(7)


@pytest.mark.parametrize("label", SECRETS)
@pytest.mark.parametrize("role", ROLES)
def test_no_role_create_shows_the_secret(role, label):
    secret = SECRETS[label]
    for endpoint in endpoints_with(secret, dead_port(), dead_port()):
        with pytest.raises(Exception) as caught:
            ROLES[role](endpoint)
        assert_hidden(secret, str(caught.value), f"{role}({endpoint!r})")
        assert_hidden(secret, repr(caught.value.args), f"{role}({endpoint!r}).args")


# ---------------------------------------------------------------------------
# NUL bytes
# ---------------------------------------------------------------------------

NUL_ENDPOINTS = {
    "name": "nats://127.0.0.1:{port}/r3nul\0.other",
    "shm_path": "shm://x\0/../..",
    "password": "nats://alice:S3cr\0et@127.0.0.1:{port}/x",
    "list_password": "nats://alice:S3cr\0et@127.0.0.1:{port},127.0.0.1:{port}/x",
}


@pytest.mark.parametrize("kind", [str, bytes])
@pytest.mark.parametrize("case", NUL_ENDPOINTS)
@pytest.mark.parametrize("role", ROLES)
def test_an_endpoint_with_a_nul_is_refused(role, case, kind):
    endpoint = NUL_ENDPOINTS[case].format(port=dead_port())
    with pytest.raises(ValueError) as caught:
        ROLES[role](endpoint if kind is str else endpoint.encode())
    assert "NUL" in str(caught.value) or "null" in str(caught.value)
    assert "S3cr" not in str(caught.value)


def test_a_nul_in_the_name_reaches_no_subscriber_of_its_prefix(nats_server, stream_name):
    sub = vantrel.Subscriber(nats_server.endpoint(stream_name), timeout_ms=300)
    with pytest.raises(ValueError):
        vantrel.Publisher(nats_server.endpoint(stream_name + "\0.other"), "cf32")
    with pytest.raises(vantrel.StreamTimeout):
        sub.recv()


ESCAPED_NUL = {
    "single_password": "nats://alice:S3cr%00et@127.0.0.1:{port}/x",
    "single_after_password": "nats://dp%20user:p%40ss%3Aw%25rd%2C%2Fx%00@127.0.0.1:{port}/x",
    "single_user": "nats://al%00ice:S3cr@127.0.0.1:{port}/x",
    "single_token": "nats://S3cr%00@127.0.0.1:{port}/x",
    "list_password": "nats://alice:S3cr%00@127.0.0.1:{port},127.0.0.1:{port}/x",
    "tls_password": "tls://alice:S3cr%00@127.0.0.1:{port}/x",
}


@pytest.mark.parametrize("case", ESCAPED_NUL)
def test_a_percent_escaped_nul_in_user_info_is_refused(escaped_auth_server, case):
    endpoint = ESCAPED_NUL[case].format(port=escaped_auth_server.port)
    for role in ("Publisher", "Subscriber", "Push", "Pull", "Requester", "Replier"):
        with pytest.raises(vantrel.StreamError) as caught:
            ROLES[role](endpoint)
        assert "%00 (NUL)" in str(caught.value), str(caught.value)
        assert "S3cr" not in str(caught.value) and "p%40ss" not in str(caught.value)
    # The sink's error has no reason; it must still not connect.
    with pytest.raises(RuntimeError):
        ROLES["StreamSink"](endpoint)
    # The command says why too.
    r = run_vantrel("gen", endpoint, "--duration", "0.01", "--fast")
    assert r.returncode != 0
    assert "%00 (NUL)" in r.stderr and "Traceback" not in r.stderr, r.stderr
    assert "S3cr" not in r.stderr and "p%40ss" not in r.stderr


# ---------------------------------------------------------------------------
# Percent-encoded user info, one server and a list
# ---------------------------------------------------------------------------

ESCAPED_PASSWORD = "p@ss:w%rd,/x"
ESCAPED_USERINFO = "dp%20user:p%40ss%3Aw%25rd%2C%2Fx"
ESCAPED_TOKEN = "t@k/%,?x"


@pytest.fixture(scope="module")
def escaped_auth_server():
    server = NatsServer(user="dp user", password=ESCAPED_PASSWORD).start()
    yield server
    server.cleanup()


@pytest.fixture(scope="module")
def escaped_token_server():
    server = NatsServer(token=ESCAPED_TOKEN).start()
    yield server
    server.cleanup()


def round_trip(endpoint: str) -> None:
    sub = vantrel.Subscriber(endpoint, timeout_ms=5000)
    pub = vantrel.Publisher(endpoint, "cf32")
    import numpy as np

    pub.send(np.arange(8, dtype=np.complex64), 1e6, 0.0)
    block = sub.recv()
    assert block.num_samples == 8
    pub.drain()


ESCAPED_FORMS = {
    "single": "nats://{info}@{live}/{name}",
    "single_default_name": "nats://{info}@{live}",
    "list": "nats://{info}@{dead},{info}@{live}/{name}",
    "list_first_member_only": "nats://{info}@{live},{dead}/{name}",
}


@pytest.mark.parametrize("form", ESCAPED_FORMS)
@pytest.mark.parametrize("auth", ["password", "token"])
def test_percent_encoded_user_info_connects_alike(escaped_auth_server, escaped_token_server, stream_name,
                                                  auth, form):
    server = escaped_auth_server if auth == "password" else escaped_token_server
    info = ESCAPED_USERINFO if auth == "password" else quote(ESCAPED_TOKEN, safe="")
    endpoint = ESCAPED_FORMS[form].format(info=info, live=f"127.0.0.1:{server.port}",
                                          dead=f"127.0.0.1:{dead_port()}", name=stream_name)
    round_trip(endpoint)


@pytest.mark.parametrize("form", ["single", "list"])
def test_percent_encoded_user_info_through_the_command(escaped_auth_server, stream_name, tmp_path, form):
    live = f"127.0.0.1:{escaped_auth_server.port}"
    endpoint = ESCAPED_FORMS[form].format(info=ESCAPED_USERINFO, live=live, dead=f"127.0.0.1:{dead_port()}",
                                          name=stream_name)
    rec = Background("record", endpoint, str(tmp_path / "r"))
    try:
        rec.wait_for_stderr("recording")
        r = run_vantrel("gen", endpoint, "--duration", "0.05", "--fast")
        assert r.returncode == 0, r.stderr
        rc, out, err = rec.finish()
    finally:
        rec.kill()
    assert rc == 0, err
    assert Path(f"{tmp_path / 'r'}.sigmf-data").stat().st_size > 0
    for shown in (out, err, r.stdout, r.stderr, Path(f"{tmp_path / 'r'}.sigmf-meta").read_text()):
        assert_hidden(ESCAPED_PASSWORD, shown, "record/gen")
        assert "p%40ss" not in shown


@pytest.mark.parametrize("wrong", ["dp%20user:p%40ss%3Aw%25rd%2C%2Fy", "dp%20user:p@ss:w%25rd"])
def test_a_wrong_encoded_password_is_refused_on_one_server(escaped_auth_server, wrong):
    with pytest.raises(vantrel.StreamError) as caught:
        vantrel.Subscriber(f"nats://{wrong}@127.0.0.1:{escaped_auth_server.port}/x")
    assert "Authorization" in str(caught.value), str(caught.value)
    assert "p%40ss" not in str(caught.value) and "p@ss" not in str(caught.value)


# ---------------------------------------------------------------------------
# Every tool: banners, errors and the files they write
# ---------------------------------------------------------------------------

def native_bridge(*args: str) -> Background:
    return Background(*args, command=[bridge_program()])


LIVE_SECRETS = {label: s for label, s in SECRETS.items()}


@pytest.mark.parametrize("label", LIVE_SECRETS)
def test_no_tool_shows_or_stores_a_live_secret(label, tmp_path):
    """A server whose password is the secret: every tool connects through a
    list (a dead member first) or one server, prints its banners, writes its
    files; none of it holds the secret."""
    secret = LIVE_SECRETS[label]
    server = NatsServer(user="alice", password=secret).start()
    try:
        enc = quote(secret, safe="")
        live, dead = f"127.0.0.1:{server.port}", f"127.0.0.1:{dead_port()}"
        name = f"sec_{label}_{os.getpid()}"
        single = f"nats://alice:{enc}@{live}/{name}"
        listed = f"nats://alice:{enc}@{dead},alice:{enc}@{live}/{name}"
        shown: list[tuple[str, str | bytes]] = []
        rec = Background("record", listed, str(tmp_path / "rec"))
        mon = Background("monitor", listed, "--duration", "20")
        bridge = Background("bridge", listed, f"shm://{name}_b")
        native = native_bridge(listed, f"shm://{name}_n")
        children = [rec, mon, bridge, native]
        try:
            rec.wait_for_stderr("recording")
            mon.wait_for_stderr("watching")
            bridge.wait_for_stderr("forwarding")
            native.wait_for_stderr("forwarding")
            gen = Background("gen", single, "--duration", "1.5")
            children.append(gen)
            r = run_vantrel("spectrum", listed, "--out", str(tmp_path / "live.png"), "--duration", "0.2",
                            "--timeout", "10")
            assert r.returncode == 0, r.stderr
            shown += [("spectrum stdout", r.stdout), ("spectrum stderr", r.stderr)]
            rc, out, err = gen.finish()
            assert rc == 0, err
            shown += [("gen stdout", out), ("gen stderr", err)]
            rc, out, err = rec.finish()
            assert rc == 0, err
            shown += [("record stdout", out), ("record stderr", err)]
            for child in (mon, bridge, native):
                child.interrupt()
                _, out, err = child.finish()
                shown += [(f"{child.args} stdout", out), (f"{child.args} stderr", err)]
        finally:
            for child in children:
                child.kill()
        r = run_vantrel("play", f"{tmp_path / 'rec'}.sigmf-meta", listed, "--fast")
        assert r.returncode == 0, r.stderr
        shown += [("play stdout", r.stdout), ("play stderr", r.stderr)]
        # No producer: the timeout error names the endpoint.
        r = run_vantrel("spectrum", listed + "_silent", "--out", str(tmp_path / "none.png"), "--timeout", "0.5")
        assert r.returncode != 0 and "no sample block" in r.stderr, r.stderr
        shown += [("spectrum timeout", r.stderr)]
        meta = Path(f"{tmp_path / 'rec'}.sigmf-meta").read_bytes()
        assert b"recorded from nats://***@" in meta
        shown += [(".sigmf-meta", meta), ("png", (tmp_path / "live.png").read_bytes())]
        for where, text in shown:
            assert_hidden(secret, text, where)
    finally:
        server.cleanup()


def run_bytes(argv: list[bytes]) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, timeout=60, stdin=subprocess.DEVNULL, env=env())


@pytest.fixture(scope="module")
def small_recording(tmp_path_factory):
    server = NatsServer().start()
    path = tmp_path_factory.mktemp("secrets") / "small"
    try:
        endpoint = server.endpoint("secrets_small")
        rec = Background("record", endpoint, str(path))
        try:
            rec.wait_for_stderr("recording")
            assert run_vantrel("gen", endpoint, "--duration", "0.05", "--fast").returncode == 0
            assert rec.finish()[0] == 0
        finally:
            rec.kill()
    finally:
        server.cleanup()
    return Path(f"{path}.sigmf-meta")


def tool_runs(endpoint: bytes, meta: Path, tmp: Path) -> dict[str, list[bytes]]:
    py = [os.fsencode(a) for a in COMMAND]
    png = os.fsencode(tmp / "s.png")
    return {
        "gen": [*py, b"gen", endpoint, b"--duration", b"0.01"],
        "play": [*py, b"play", os.fsencode(meta), endpoint],
        "record": [*py, b"record", endpoint, os.fsencode(tmp / "r")],
        "monitor": [*py, b"monitor", endpoint, b"--duration", b"0.1"],
        "spectrum": [*py, b"spectrum", endpoint, b"--out", png, b"--timeout", b"0.2"],
        "bridge_src": [*py, b"bridge", endpoint, b"shm://sec_dst"],
        "bridge_dst": [*py, b"bridge", b"shm://sec_src", endpoint],
        "vantrel-bridge_src": [os.fsencode(bridge_program()), endpoint, b"shm://sec_dst"],
        "web": [*py, b"web", endpoint, b"--listen", b"127.0.0.1:0"],
    }


FAILING_SECRETS = {**SECRETS, "binary": BINARY_SECRET}


@pytest.mark.parametrize("tool", ["gen", "play", "record", "monitor", "spectrum", "bridge_src", "bridge_dst",
                                  "vantrel-bridge_src", "web"])
@pytest.mark.parametrize("label", FAILING_SECRETS)
def test_no_tool_error_shows_the_secret(label, tool, small_recording, tmp_path):
    """Endpoints no server answers (or that cannot work): each tool fails
    with a one-line reason, and neither it nor anything written holds the
    secret."""
    secret = FAILING_SECRETS[label]
    text = secret if isinstance(secret, str) else secret.decode("utf-8", "surrogateescape")
    enc = quote(as_bytes(text), safe="")
    port, other = dead_port(), dead_port()
    for endpoint in (f"nats://alice:{text}@127.0.0.1:{port}/sec",
                     f"nats://alice:{enc}@127.0.0.1:{other},alice:{enc}@127.0.0.1:{port}/sec"):
        argv = tool_runs(as_bytes(endpoint), small_recording, tmp_path)[tool]
        if tool == "bridge_dst":
            # The destination opens with the first block, which never comes:
            # what shows it is the banner.
            child = Background(*[os.fsdecode(a) for a in argv[len(COMMAND):]])
            try:
                child.wait_for_stderr("forwarding")
                child.interrupt()
                _, out, err = child.finish()
            finally:
                child.kill()
            assert_hidden(secret, out + err, f"{tool} {endpoint!r}")
            continue
        r = run_bytes(argv)
        assert r.returncode != 0, (endpoint, r.stderr)
        assert b"Traceback" not in r.stderr, r.stderr
        assert_hidden(secret, r.stdout + r.stderr, f"{tool} {endpoint!r}")
        for written in tmp_path.glob("r.*"):
            assert_hidden(secret, written.read_bytes(), str(written))


USAGE_ERRORS = {
    "extra_argument": ["monitor", "nats://127.0.0.1:1/x", "nats://alice:{secret}@h:1/x"],
    "unknown_option_with_endpoint": ["gen", "--to=nats://alice:{secret}@h:1/x", "nats://127.0.0.1:1/x"],
    "unknown_scheme": ["gen", "nat://alice:{secret}@h:1/x"],
    "not_an_endpoint_in_bridge": ["bridge", "nats://alice:{secret}@h:1/x", "nats:/alice:{secret}@h"],
    "vantrel-bridge_unknown_option": ["--src=nats://alice:{secret}@h:1/x", "shm://a", "shm://b"],
}


@pytest.mark.parametrize("case", USAGE_ERRORS)
@pytest.mark.parametrize("label", ["slash", "all", "binary"])
def test_usage_errors_show_no_secret(case, label):
    secret = FAILING_SECRETS[label]
    text = secret if isinstance(secret, str) else secret.decode("utf-8", "surrogateescape")
    args = [as_bytes(a.format(secret=text)) for a in USAGE_ERRORS[case]]
    program = [os.fsencode(bridge_program())] if case.startswith("vantrel-bridge") else \
        [os.fsencode(a) for a in COMMAND]
    r = run_bytes([*program, *args])
    assert r.returncode == 2, r.stderr
    assert b"Traceback" not in r.stderr and len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert_hidden(secret, r.stdout + r.stderr, case)


HANDLE_ENDPOINTS = {
    "shm_at_sign_kept": ("shm://{name}@b", "shm://{name}@b"),
    "nats_user_info_hidden": ("nats://{info}@{live}/{name}", "nats://***@{live}/{name}"),
    "list_user_info_hidden": ("nats://{info}@{dead},{info}@{live}/{name}", "nats://***@{dead},***@{live}/{name}"),
}


@pytest.mark.parametrize("case", HANDLE_ENDPOINTS)
def test_handle_endpoint_is_shown_by_the_rule(escaped_auth_server, stream_name, case):
    given, shown = HANDLE_ENDPOINTS[case]
    fill = dict(info=ESCAPED_USERINFO, live=f"127.0.0.1:{escaped_auth_server.port}",
                dead=f"127.0.0.1:{dead_port()}", name=stream_name)
    with vantrel.Subscriber(given.format(**fill), timeout_ms=100) as sub:
        assert sub.endpoint == shown.format(**fill)
