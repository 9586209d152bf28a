"""`vantrel --version` and the endpoint forms each subcommand's help lists,
through both faces of the command (python -m vantrel and the installed
script), and a form the help lists (a server list) reaching a stream."""

from __future__ import annotations

import importlib.metadata
import subprocess
import sys
from pathlib import Path

import pytest

import vantrel.wfm.wfm_sink as wfm_sink
from vantrel import cli
from clirun import COMMAND, env, vantrel as run_vantrel
from natsfixture import free_port
from test_cli_monitor_figures import totals, watch  # noqa: F401 -- watch is a fixture
from test_version import project_version

SCRIPT = Path(sys.executable).parent / "vantrel"
FACES = {"module": COMMAND, "script": [str(SCRIPT)]}

# Every subcommand that takes a stream; devices takes none.
WITH_ENDPOINTS = ["gen", "monitor", "record", "play", "spectrum", "bridge", "serve", "capture"]
FORMS = ["nats://HOST:PORT/NAME", "tls://HOST:PORT/NAME", "nats://H1:P1,H2:P2/NAME", "shm://NAME",
         "?reconnect_buffer=BYTES"]


def run(face: str, *args: str) -> subprocess.CompletedProcess:
    if face == "script" and not SCRIPT.exists():
        pytest.skip(f"no vantrel script next to {sys.executable} (the package is not installed there)")
    return subprocess.run([*FACES[face], *args], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, env=env())


@pytest.mark.parametrize("face", FACES)
def test_version_names_the_package_and_the_library(face):
    r = run(face, "--version")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"vantrel {importlib.metadata.version('vantrel')}",
                                     f"library {project_version()} ({wfm_sink.__file__})"]


def assert_lists_the_forms(text: str, command: str) -> None:
    for form in FORMS:
        assert form in text, (command, form)


@pytest.mark.parametrize("face", FACES)
def test_the_command_help_lists_the_endpoint_forms(face):
    r = run(face, "--help")
    assert r.returncode == 0, r.stderr
    assert_lists_the_forms(r.stdout, "vantrel")


@pytest.mark.parametrize("command", WITH_ENDPOINTS)
def test_each_subcommand_help_lists_the_endpoint_forms(command, capsys):
    # In this process: the parsers are the command's own, and a child per
    # subcommand would cost seconds.
    with pytest.raises(SystemExit) as end:
        cli.main([command, "--help"])
    assert end.value.code == 0
    assert_lists_the_forms(capsys.readouterr().out, command)


def test_a_server_list_reaches_the_stream(nats_server, stream_name, watch):
    # The first member refuses connections; the list goes on to the next.
    listed = f"nats://127.0.0.1:{free_port()},127.0.0.1:{nats_server.port}/{stream_name}"
    mon = watch(listed)
    r = run_vantrel("gen", listed, "--rate", "100k", "--block", "1000", "--duration", "0.05", "--fast")
    rc, out, err = mon.finish()
    assert r.returncode == 0 and rc == 0, r.stderr + err
    assert totals(out)["ci16"]["count"] == "5"
