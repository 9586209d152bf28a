"""What every subcommand shares: exit statuses, one-line errors, argument
types with SI prefixes, Ctrl-C, SIGTERM and SIGHUP that end cleanly, and
opening stream handles with failures turned into the right exit status."""

from __future__ import annotations

import argparse
import contextlib
import functools
import math
import signal
import sys
import threading
import time
from typing import Any, Callable, Iterator, NoReturn

# The one exit rule of every subcommand (vantrel-bridge keeps the same one).
EXIT_OK = 0            # nothing was lost
EXIT_FAILURE = 1       # something was lost, skipped, refused or not sent, or the stream or server failed
EXIT_USAGE = 2         # bad arguments, a refused name, endpoint or option, an unreadable or invalid file
EXIT_INTERRUPTED = 130  # Ctrl-C; files are complete all the same
EXIT_HANGUP = 129      # SIGHUP, ended as on Ctrl-C
EXIT_TERMINATED = 143  # SIGTERM, ended as on Ctrl-C

# Signals that end a command cleanly; each gives 128 + its number, which
# wins over every other status.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stop_signals() -> list[int]:
    """The stop signals to catch now: a SIGHUP ignored by the launcher
    (nohup) stays ignored."""
    return [s for s in STOP_SIGNALS if not (s == signal.SIGHUP and signal.getsignal(s) == signal.SIG_IGN)]


EXIT_RULE = """\
exit status:
  0        nothing was lost
  1        anything lost, skipped, refused or not sent (sequence gaps and
           invalid blocks too), or the stream or the server failed
  2        bad arguments, a refused stream name, endpoint or option, an
           unreadable or invalid file
  129/130/143  ended by SIGHUP/Ctrl-C/SIGTERM, cleanly (files complete,
           end-of-stream sent); these win over the others
"""

# The endpoint forms every stream argument takes (the library judges them),
# for each subcommand's help.
ENDPOINT_FORMS = """\
endpoints (every stream argument):
  nats://HOST:PORT/NAME        a NATS server; the name defaults to "default"
  tls://HOST:PORT/NAME         the same over TLS (VANTREL_TLS_CA, _CERT, _KEY)
  nats://H1:P1,H2:P2/NAME      a server list, tried in order (tls:// too)
  nats://USER:PASS@HOST:PORT/NAME
                               user info percent-encoded (%40 for @); else
                               VANTREL_NATS_CREDS, _NKEY or _TOKEN
  shm://NAME                   shared memory on this host
  NAME?reconnect_buffer=BYTES  an option after a nats:// or tls:// name
"""

# The same, short, for an argument's own help line.
ENDPOINT_HELP = "nats://HOST:PORT/NAME, tls://, a server list or shm://NAME"


def epilog(example: str, *more: str) -> str:
    """A subcommand's help after its options: the example, what else it
    explains, the endpoint forms and the exit rule."""
    return "\n".join((example, *more, ENDPOINT_FORMS, EXIT_RULE))


# Library status codes that mean "the caller passed something wrong".
_DP_ERR_INVALID = -4
_DP_ERR_INIT = -1
# Create reasons that refuse what the caller wrote (a name, an endpoint, an
# option, a setting) rather than report a server or system failure; creates
# give DP_ERR_INIT for both, so the reason's own words tell them apart.
_REFUSED_CREATE_REASONS = ("stream name ", "shm stream name ", "endpoint ", "unknown endpoint option",
                           "shm:// endpoints carry", "invalid sample type", "VANTREL_")
# A shm:// subscriber's receive gives this once when the writer it read died.
_DP_ERR_RECV = -3
# A block larger than the destination carries.
_DP_ERR_TOO_LARGE = -7

_SI = {"k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9}


class CliError(Exception):
    """An expected failure: printed as one line, no traceback."""

    def __init__(self, message: str, status: int = EXIT_FAILURE):
        super().__init__(message)
        self.status = status


class UsageError(CliError):
    def __init__(self, message: str):
        super().__init__(message, EXIT_USAGE)


_say_lock = threading.Lock()


def say(prog: str, message: str) -> None:
    """One line on stderr, written whole: threads (serve's clients) never mix theirs."""
    with _say_lock:
        sys.stderr.write(f"{prog}: {message}\n")
        sys.stderr.flush()


# Every argument the parsers were given: argparse quotes arguments in its
# errors ("unrecognized arguments: ..."), and an endpoint among them is shown
# only redacted.
_parsed_arguments: list[str] = []


class Parser(argparse.ArgumentParser):
    """argparse with a one-line error and exit status 2."""

    def parse_known_args(self, args=None, namespace=None):  # type: ignore[override]
        _parsed_arguments.extend(sys.argv[1:] if args is None else args)
        return super().parse_known_args(args, namespace)

    def error(self, message: str) -> NoReturn:
        for argument in sorted({a for a in _parsed_arguments if "://" in a}, key=len, reverse=True):
            message = message.replace(argument, redact(argument))
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def number(text: str) -> float:
    """A float with an optional SI suffix: 2.4M, 125k, 1e6."""
    text = text.strip()
    scale = 1.0
    if text and text[-1] in _SI:
        scale = _SI[text[-1]]
        text = text[:-1]
    try:
        value = float(text) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def positive_number(text: str) -> float:
    value = number(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be greater than 0: {text!r}")
    return value


def sample_rate(text: str) -> float:
    """A --rate: finite, above 0, at most 1 THz."""
    value = positive_number(text)
    if value > MAX_SAMPLE_RATE_HZ:
        raise argparse.ArgumentTypeError(f"a sample rate of at most 1e12 Hz: {text!r}")
    return value


def positive_int(text: str) -> int:
    value = number(text)
    if value != int(value) or value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1: {text!r}")
    return int(value)


def non_negative_int(text: str) -> int:
    value = number(text)
    if value != int(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 0: {text!r}")
    return int(value)


def wrapped(text: str, width: int = 76) -> str:
    """A paragraph for a RawDescriptionHelpFormatter description."""
    import textwrap

    return textwrap.fill(text, width)


ENDPOINT_SCHEMES = ("nats", "tls", "shm")


def endpoint(text: str) -> str:
    """Only the scheme is checked here; the library judges the rest."""
    scheme, sep, _ = text.partition("://")
    if not sep:
        raise argparse.ArgumentTypeError(f"not an endpoint: {redact(text)!r} (expected nats://HOST:PORT/NAME or shm://NAME)")
    if scheme not in ENDPOINT_SCHEMES:
        raise argparse.ArgumentTypeError(
            f"unknown endpoint scheme {scheme!r} in {redact(text)!r} (known: {', '.join(ENDPOINT_SCHEMES)})")
    return text


def redact(endpoint_text: str) -> str:
    """An endpoint as it may be shown or stored: the library's one rule
    (vantrel.redact_endpoint), so that the command shows what C shows."""
    from vantrel import redact_endpoint

    return redact_endpoint(endpoint_text)


def without_options(endpoint_text: str) -> str:
    """The endpoint without the options after its stream name: they start at
    the first "?" after the name's "/" (nats://, tls://) or after "shm://";
    a "?" in the server part (a password) is no option."""
    if endpoint_text.startswith("shm://"):
        return endpoint_text.partition("?")[0]
    scheme, sep, rest = endpoint_text.partition("://")
    server, slash, tail = rest.partition("/")
    return scheme + sep + server + slash + tail.partition("?")[0]


def package_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("vantrel")
    except PackageNotFoundError:
        return "unknown"


def counted(n: int, noun: str) -> str:
    """3, "block" -> "3 blocks"; 1 -> "1 block"."""
    return f"{n} {noun}{'' if n == 1 else 's'}"


def si(value: float, unit: str) -> str:
    """1.5e6, "Hz" -> "1.5 MHz"."""
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= factor:
            return f"{value / factor:.6g} {prefix}{unit}"
    return f"{value:.6g} {unit}"


def dbfs(power: float) -> float:
    return 10.0 * math.log10(power) if power > 0 else -math.inf


def stream_api() -> Any:
    """The vantrel Python API, imported when a command first needs a stream."""
    try:
        import vantrel
        vantrel.Subscriber  # noqa: B018 -- fail here if the roles are missing
    except (ImportError, AttributeError) as error:
        raise CliError(f"the vantrel stream API is not available: {error}") from None
    return vantrel


def create_refused(error: Exception) -> bool:
    """True when a create failed on what the caller wrote (name, endpoint,
    option, a VANTREL_ setting), False for a server that cannot be reached
    and the like. The reason follows " -- " in the error's text."""
    status = getattr(error, "status", None)
    if status == _DP_ERR_INVALID:
        return True
    if status != _DP_ERR_INIT:
        return False
    reason = str(error).partition(" -- ")[2]
    return reason.startswith(_REFUSED_CREATE_REASONS) or " VANTREL_" in reason or ": VANTREL_" in reason


def open_handle(factory: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Create a stream handle; a refused name, endpoint or option is a usage
    error, anything else (no server, authentication) a stream failure."""
    api = stream_api()
    try:
        return factory(*args, **kwargs)
    except api.StreamError as error:
        raise CliError(str(error), EXIT_USAGE if create_refused(error) else EXIT_FAILURE) from None
    except (TypeError, ValueError) as error:
        raise UsageError(str(error)) from None


# Above any analogue-to-digital converter; the Python sends refuse more.
MAX_SAMPLE_RATE_HZ = 1e12


def check_rate(rate: float, what: str = "sample rate") -> float:
    """A sample rate the sends take: finite, above 0, at most 1 THz."""
    if not (isinstance(rate, (int, float)) and math.isfinite(rate) and 0 < rate <= MAX_SAMPLE_RATE_HZ):
        raise UsageError(f"{what} {rate!r} is not a finite number above 0 Hz and at most 1e12 Hz")
    return float(rate)


class Invalid:
    """Blocks the library refused on receipt (a malformed frame, a block
    whose fragments did not all come): each is a gap, counted and
    reported, never the end of the command. Reported on stderr the first
    time and then at most every REPORT_S, so that a stream of garbage does
    not flood the log. Kept by the commands whose summary and exit status
    count what was lost (record, monitor, bridge, spectrum); the others go
    past refusals with refused_frames."""

    REPORT_S = 10.0

    def __init__(self, prog: str):
        self.prog = prog
        self.count = 0
        self.last_reason = ""
        self._next_report = 0.0

    def take(self, error: Exception | str) -> None:
        self.count += 1
        self.last_reason = str(error)
        now = time.monotonic()
        if now >= self._next_report:
            self._next_report = now + self.REPORT_S
            say(self.prog, f"an invalid block was skipped ({self.count} so far): {error}")

    def text(self) -> str:
        return f"{counted(self.count, 'invalid block')} skipped"


def receive(api: Any, sub: Any, timeout_ms: int, prog: str, refused: Callable[[str], None]) -> Any | None:
    """One receive: a block, or None when the wait ended without one.

    A producer that dies goes unnoticed by a NATS subscriber, which simply
    gets the next producer's blocks; a shm:// subscriber reports the dead
    writer once and then waits for the next one (and a lossless one that the
    writer stopped waiting for reports that once and goes on). Both are carried on from
    alike, so that a command outlives its producers on either transport.
    A frame or block a peer sent that the library refused (counted by the
    handle, sub.refused) is handed to `refused` with its reason and the
    receive gives None: the stream goes on after it, as after a gap. The
    commands that count losses pass Invalid.take; the others refused_frames."""
    try:
        return sub.recv(timeout_ms=timeout_ms)
    except api.StreamTimeout:
        return None
    except api.StreamError as error:
        status = getattr(error, "status", None)
        if status == _DP_ERR_INVALID:
            refused(getattr(sub, "last_refusal", None) or str(error))
            return None
        if not (sub.endpoint.startswith("shm://") and status == _DP_ERR_RECV):
            raise
        if sub.connected:
            # A lossless reader whose writer stopped waiting for it: the
            # writer is there, the blocks skipped come as a gap.
            say(prog, f"the writer of {sub.endpoint} went on without this reader after it fell "
                      "behind by more than VANTREL_SHM_STALL_MS; the skipped blocks are lost")
        else:
            say(prog, f"the writer of {sub.endpoint} died; waiting for the next one")
        return None


class Skips:
    """What a command goes past instead of stopping (a refused frame, a block
    the destination cannot take): counted per kind, each kind reported on
    stderr the first time only, the counts given in the summary."""

    def __init__(self, prog: str):
        self.prog = prog
        self.counts: dict[str, int] = {}

    def skip(self, kind: str, detail: str = "") -> None:
        first = kind not in self.counts
        self.counts[kind] = self.counts.get(kind, 0) + 1
        if first:
            said = f": {detail}" if detail else ""
            say(self.prog, f"skipping {kind}{said} (counted; later ones are not reported)")

    def summary(self) -> str:
        """"" when nothing was skipped, else e.g. "2 refused frames skipped"."""
        return ", ".join(f"{n} {kind} skipped" for kind, n in self.counts.items())


def refused_frames(prog: str) -> Callable[[str], None]:
    """receive()'s `refused` for a command that keeps no loss count of its
    own: each refusal is gone past, the first one reported."""
    return functools.partial(Skips(prog).skip, "refused frames")


def unforwardable(error: Exception) -> str | None:
    """The kind of a send failure that concerns one block only (a block the
    destination cannot take), so that a forwarding command skips it and goes
    on; None for a failure of the destination itself."""
    status = getattr(error, "status", None)
    if status == _DP_ERR_TOO_LARGE:
        return "blocks too large for the destination"
    if status == _DP_ERR_INVALID:
        return "blocks the destination refused"
    return None


def refused_state(handle: Any) -> str:
    """The handle's refusal count as text; "—" while the library does not report it."""
    value = getattr(handle, "refused", None)
    return "—" if value is None else str(value)


def striped(endpoint: str) -> bool:
    """True for an endpoint that asks for stripes ("...NAME?stripes=N")."""
    _, _, options = endpoint.partition("://")[2].partition("/")[2].partition("?")
    return any(option.startswith("stripes=") for option in options.split("&"))


def stripe_state(handle: Any) -> tuple[str, ...]:
    """Stripes up/all, reordered, late and held_max as text; () while the
    library does not report them."""
    figures = getattr(handle, "stripes", None)
    if not figures:
        return ()
    return (f"{figures['connected']}/{figures['stripes']}", str(figures["reordered"]),
            str(figures["late"]), str(figures["held_max"]))


def connection_state(handle: Any) -> tuple[str, str, str]:
    """connected / reconnects / dropped as text; "—" while the library does not report them."""
    out = []
    for name in ("connected", "reconnects", "dropped"):
        value = getattr(handle, name, None)
        if value is None:
            out.append("—")
        elif name == "connected":
            out.append("yes" if value else "no")
        else:
            out.append(str(value))
    return out[0], out[1], out[2]


class Interrupted(KeyboardInterrupt):
    """A stop signal (SIGINT, SIGTERM, SIGHUP): a KeyboardInterrupt, so that
    each command ends on all three exactly as on Ctrl-C, carrying which."""

    def __init__(self, signo: int = signal.SIGINT):
        super().__init__()
        self.signo = int(signo)


def signal_status(signo: int) -> int:
    return 128 + int(signo)


def interrupted_status(error: BaseException) -> int:
    """The exit status of a command ended by this KeyboardInterrupt."""
    return signal_status(getattr(error, "signo", signal.SIGINT))


def stop_reason(error: BaseException) -> str:
    signo = getattr(error, "signo", signal.SIGINT)
    return "interrupted" if signo == signal.SIGINT else f"interrupted by {signal.Signals(signo).name}"


def ended(prog: str, error: BaseException) -> tuple[int, str]:
    """(exit status, why it stopped) of a stream loop that a stop signal (a
    KeyboardInterrupt) or a stream failure ended; the failure is said."""
    if isinstance(error, KeyboardInterrupt):
        return interrupted_status(error), stop_reason(error)
    say(prog, f"the stream failed: {error}")
    return EXIT_FAILURE, "the stream failed"


class InterruptGate:
    """Ctrl-C, SIGTERM and SIGHUP raise `Interrupted`, except inside
    `deferred()`, where the signal is held until the block ends: a sample
    block is written whole and its bookkeeping updated before the command
    stops. Inside `held()` it is only remembered: the clean end (files
    closed, end-of-stream sent) always runs to its end. The first stop signal
    is remembered in `signo`; later ones change nothing, so that the clean
    end they would cut short runs on."""

    def __init__(self) -> None:
        self._depth = 0
        self._pending = False
        self.signo: int | None = None

    def install(self) -> "InterruptGate":
        global _installed
        for signo in stop_signals():
            signal.signal(signo, self._handler)
        if _installed is not None and _installed.signo is not None and self.signo is None:
            self.signo = _installed.signo
        _installed = self
        return self

    def _handler(self, signo: int, frame: Any) -> None:
        if self.signo is not None:
            return
        self.signo = signo
        if self._depth:
            self._pending = True
        else:
            raise Interrupted(signo)

    @contextlib.contextmanager
    def deferred(self) -> Iterator[None]:
        self._depth += 1
        try:
            yield
        finally:
            self._depth -= 1
            if not self._depth and self._pending:
                self._pending = False
                raise Interrupted(self.signo or signal.SIGINT)

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        self._depth += 1
        try:
            yield
        finally:
            self._depth -= 1
            if not self._depth:
                self._pending = False


_installed: InterruptGate | None = None


def gate() -> InterruptGate:
    """The gate of this process, installed on first use."""
    return _installed if _installed is not None else InterruptGate().install()


def run_command(prog: str, func: Callable[[argparse.Namespace], int], args: argparse.Namespace) -> int:
    """Run one subcommand with the conventions: expected failures as one
    line, a stop signal as 128 + its number (over any other status), a
    closed stdout (| head) as a quiet end."""
    # Launchers (shells running background jobs) may start us with SIGINT
    # ignored; Ctrl-C must still end the command properly.
    InterruptGate().install()
    try:
        status = func(args)
    except CliError as error:
        say(prog, str(error))
        status = error.status
    except KeyboardInterrupt as error:
        say(prog, stop_reason(error))
        status = interrupted_status(error)
    except BrokenPipeError:
        with contextlib.suppress(OSError):
            sys.stdout = open("/dev/null", "w")  # noqa: SIM115 -- no flush error at exit
        status = EXIT_OK
    signo = gate().signo
    return signal_status(signo) if signo is not None else status
