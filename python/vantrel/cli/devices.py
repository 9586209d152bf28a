"""vantrel devices: list the radios SoapySDR finds."""

from __future__ import annotations

import argparse

from . import capture

NAME = "devices"

EXAMPLE = """\
example:
  vantrel devices
  vantrel devices driver=rtlsdr

  One line per device: its driver, label and serial, and the argument
  string that opens it (for vantrel capture, GQRX, SDR++ or SoapySDRUtil).
  With SOAPY_ARGS, only the devices that match them.
"""


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="list the radios SoapySDR finds", description=__doc__.split(":", 1)[1].strip(),
                       epilog=EXAMPLE, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("filter", metavar="SOAPY_ARGS", nargs="?", default="", help="only devices matching these arguments")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    return capture.run_program(["--list", *([args.filter] if args.filter else [])])
