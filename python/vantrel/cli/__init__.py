"""The `vantrel` command: generate, monitor, record, play, draw the spectrum
of, watch in a browser and bridge streams of IQ samples, and capture them
from SoapySDR radios.

    vantrel gen nats://127.0.0.1:4222/radio1 --duration 10
    vantrel record nats://127.0.0.1:4222/radio1 capture
    vantrel --help
    vantrel --version

Exit status (the same for every subcommand): 0 when nothing was lost; 1
when anything was lost, skipped, refused or not sent, or the stream or the
server failed; 2 on bad arguments, refused names or endpoints, unreadable or
invalid files; 129, 130, 143 after SIGHUP, Ctrl-C, SIGTERM (files written are
complete), over any other status.
"""

from __future__ import annotations

import argparse
import sys

from . import bridge, capture, common, devices, gen, monitor, play, record, serve, spectrum, web

SUBCOMMANDS = (gen, monitor, record, play, spectrum, web, bridge, serve, capture, devices)

EXAMPLE = """\
examples:
  vantrel gen nats://127.0.0.1:4222/radio1 --rate 2.4M --tone 125k --duration 10
  vantrel monitor nats://127.0.0.1:4222/radio1
  vantrel record nats://127.0.0.1:4222/radio1 capture --duration 5
  vantrel play capture.sigmf-meta nats://127.0.0.1:4222/replay
  vantrel spectrum capture.sigmf-meta --out capture.png
  vantrel web nats://127.0.0.1:4222/radio1 --listen 127.0.0.1:8073
  vantrel serve rtltcp://127.0.0.1:1234 nats://127.0.0.1:4222/radio1
  vantrel capture driver=rtlsdr nats://127.0.0.1:4222/radio1 --rate 2.4M --freq 100M
  vantrel devices
"""


class VersionAction(argparse.Action):
    """--version: the package's version and the loaded library's, which
    differ when the package finds another shared object than its own."""

    def __init__(self, option_strings: list[str], dest: str = argparse.SUPPRESS, **kwargs: object):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="show the package's and the library's versions and exit")

    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
        library, status = library_version_text()
        print(f"vantrel {common.package_version()}\nlibrary {library}", flush=True)
        parser.exit(status)


def library_version_text() -> tuple[str, int]:
    """(what --version says of the library, exit status): a library that
    cannot be loaded is a failure."""
    try:
        import vantrel
        import vantrel.wfm.wfm_sink as module

        version = vantrel.library_version()
    except (ImportError, OSError, AttributeError) as error:
        return f"not loadable: {error}", common.EXIT_FAILURE
    return f"{version or 'of unknown version'} ({module.__file__})", common.EXIT_OK


def parser() -> argparse.ArgumentParser:
    top = common.Parser(prog="vantrel", description="Tools for vantrel IQ sample streams.",
                        epilog=common.epilog(EXAMPLE), formatter_class=argparse.RawDescriptionHelpFormatter)
    top.add_argument("--version", action=VersionAction)
    sub = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=common.Parser)
    for module in SUBCOMMANDS:
        module.add_parser(sub)
    return top


def main(argv: list[str] | None = None) -> int:
    top = parser()
    args = top.parse_args(sys.argv[1:] if argv is None else argv)
    if args.command is None:
        top.print_help(sys.stderr)
        return common.EXIT_USAGE
    return common.run_command(f"vantrel {args.command}", args.run, args)
