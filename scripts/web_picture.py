"""Regenerate docs/img/web.png, the page of `vantrel web` in the README:
`vantrel gen` streams three tones and noise through a local nats-server,
`vantrel web` serves it and headless Chromium (Debian's `chromium`) shows the
page once the waterfall has filled. Needs the built package (.venv) and
scripts/setup.sh --browser.

    .venv/bin/python scripts/web_picture.py [OUT.png]
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from browser import Browser  # noqa: E402
from natsfixture import NatsServer  # noqa: E402
from webfixture import Web  # noqa: E402

from clirun import Background  # noqa: E402


def main() -> int:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / "img" / "web.png"
    server = NatsServer().start()
    procs = []
    browser = None
    try:
        endpoint = server.endpoint("picture")
        web = Web(endpoint, "--rows-per-s", "60")
        procs.append(web)
        procs.append(Background("gen", endpoint, "--rate", "2.4M", "--fc", "433.92M", "--tone", "125k:-20",
                                "--tone=-300k:-35", "--tone", "700k:-50", "--noise", "-75"))
        browser = Browser(1280, 760)
        page = browser.open(web.url())
        page.wait_for("window.vantrelView.rows >= 420", timeout_s=30)
        page.evaluate("document.getElementById('hold').click()")
        page.wait_for("window.vantrelView.rows >= 480", timeout_s=10)
        out.parent.mkdir(parents=True, exist_ok=True)
        page.screenshot(out)
    finally:
        if browser is not None:
            browser.close()
        for p in procs:
            p.kill()
        server.cleanup()
    print(f"web_picture: wrote {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
