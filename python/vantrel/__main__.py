"""python -m vantrel: the same as the `vantrel` command."""

import sys

from vantrel.cli import main

sys.exit(main())
