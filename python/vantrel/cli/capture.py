"""vantrel capture: stream a SoapySDR radio to an endpoint."""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import subprocess
from pathlib import Path
from typing import Any

from . import common

NAME = "capture"
PROGRAM = "vantrel-capture"

EXAMPLE = """\
example:
  vantrel capture driver=rtlsdr nats://127.0.0.1:4222/radio1 --rate 2.4M --freq 100M --gain 30
  vantrel capture driver=rtlsdr --probe

  Opens the SoapySDR device named by its argument string (as SoapySDRUtil
  --find lists it) and publishes its samples in the wire type of its native
  format (CS16 as ci16, CF32 as cf32, CS8 and CU8 as ci8). Timestamps are
  the device's time where it has one, else the host clock at the first
  sample advanced by the sample count. Overflows and timeouts become gaps
  in the sequence numbers, counted in the summary. Per-second figures go
  to stderr. The streaming itself is the native program vantrel-capture.

  While it runs it answers retuning requests (NATS request/reply on
  NAME.ctl): JSON with any of freq_hz, gain_db, rate_hz, replied to with
  {"ok": true, "freq_hz": ..., "gain_db": ..., "rate_hz": ...} (the values
  in force) or {"ok": false, "error": "..."}. driver=vantrel sends its
  setFrequency and setGain there, so GQRX or SDR++ on the stream tune the
  radio.
"""


def program() -> tuple[str, dict[str, str]]:
    """The native program and the environment it runs in: $VANTREL_CAPTURE,
    the one in the package, or vantrel-capture on PATH."""
    env = dict(os.environ)
    given = os.environ.get("VANTREL_CAPTURE")
    if given:
        return given, env
    here = Path(__file__).resolve().parent.parent
    packaged = here / "libexec" / PROGRAM
    if packaged.exists():
        # The package holds the library as wfm/wfm_sink.so, not by its
        # soname: preloaded, it is the libvantrel.so.0 the program needs.
        library = here / "wfm" / "wfm_sink.so"
        env["LD_PRELOAD"] = " ".join(filter(None, [str(library), env.get("LD_PRELOAD", "")]))
        return str(packaged), env
    found = shutil.which(PROGRAM)
    if found:
        return found, env
    raise common.CliError(f"{PROGRAM} is not installed: it is built where SoapySDR is "
                          "(apt-get install libsoapysdr-dev, then scripts/build.sh)")


def run_program(args: list[str]) -> int:
    """Run the program to its end; Ctrl-C, SIGTERM and SIGHUP are passed on
    so that it ends its stream cleanly, and its exit status is ours."""
    path, env = program()
    try:
        proc = subprocess.Popen([path, *args], env=env, stdin=subprocess.DEVNULL)
    except OSError as error:
        raise common.CliError(f"cannot run {path}: {error.strerror}") from None

    def forward(signo: int, frame: Any) -> None:
        proc.send_signal(signo)

    # Not the gate's: the child ends its stream and its status is ours, so
    # the signal must not end this process too (nor its status win). A
    # SIGHUP ignored by the launcher (nohup) stays ignored, here as in the child.
    previous = {s: signal.signal(s, forward) for s in common.stop_signals()}
    try:
        return proc.wait()
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="stream a SoapySDR radio to an endpoint",
                       description=__doc__.split(":", 1)[1].strip(),
                       epilog=common.epilog(EXAMPLE), formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("device", metavar="SOAPY_ARGS", help='the device\'s argument string, e.g. "driver=rtlsdr,serial=0001"')
    p.add_argument("dst", nargs="?", type=common.endpoint, help=f"where to publish ({common.ENDPOINT_HELP})")
    p.add_argument("--rate", type=common.positive_number, help="sample rate in Hz (default: the device's)")
    p.add_argument("--freq", type=common.number, help="centre frequency in Hz")
    p.add_argument("--gain", type=common.number, help="overall gain in dB")
    p.add_argument("--bandwidth", type=common.positive_number, help="filter bandwidth in Hz")
    p.add_argument("--antenna", help="antenna name")
    p.add_argument("--channel", type=int, default=0, help="receive channel (default 0)")
    p.add_argument("--duration", type=common.positive_number, metavar="S", help="seconds of samples; without it, until Ctrl-C")
    p.add_argument("--block", type=common.positive_int, help="samples per block (default: a twentieth of a second)")
    p.add_argument("--stall", type=_seconds, metavar="S",
                   help="end with exit 1 when the device delivers nothing for S seconds (unplugged; default 5, "
                        "0: wait for ever)")
    p.add_argument("--control", type=common.endpoint, metavar="ENDPOINT",
                   help="answer retuning requests here (default for a nats:// DST: NAME.ctl on its server; "
                        "a shm:// DST needs one given, nats://HOST:PORT/NAME.ctl)")
    p.add_argument("--quiet", action="store_true", help="no per-second figures")
    p.add_argument("--probe", action="store_true", help="print the device's channels, formats and ranges, then exit")
    p.set_defaults(run=run)


def _seconds(text: str) -> float:
    value = common.number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return value


def run(args: argparse.Namespace) -> int:
    if args.probe:
        if args.dst is not None:
            raise common.UsageError("--probe takes SOAPY_ARGS only")
        return run_program(["--probe", args.device])
    if args.dst is None:
        raise common.UsageError("need DST, the endpoint to publish to")
    if args.channel < 0:
        raise common.UsageError(f"--channel must be 0 or more: {args.channel}")
    argv = []
    for flag in ("rate", "freq", "gain", "bandwidth", "duration", "block", "stall"):
        value = getattr(args, flag)
        if value is not None:
            argv += [f"--{flag}", repr(float(value)) if flag != "block" else str(value)]
    if args.antenna is not None:
        argv += ["--antenna", args.antenna]
    if args.control is not None:
        argv += ["--control", args.control]
    argv += ["--channel", str(args.channel)]
    if args.quiet:
        argv.append("--quiet")
    return run_program([*argv, args.device, args.dst])
