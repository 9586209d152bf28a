"""record's capture rule fed the headers of an hour of exactly stamped blocks:
at high rates, this century, a stream stamped to the nanosecond never leaves
its capture, and a shift of two samples does."""

from __future__ import annotations

import pytest

from vantrel.cli.record import TimeRule
from vantrel.sigmf_io import exact_rate

T0 = 1_800_000_000_000_000_123  # 2027: a float's step here is 256 ns
HOUR_S = 3600


def stamp(sample: int, num: int, den: int) -> int:
    """T0 plus sample/rate in ns, rounded half up, in integers as an exact producer does."""
    return T0 + (2 * sample * 1_000_000_000 * den + num) // (2 * num)


# (rate, samples per block, every how many blocks the rule is asked). The
# rule keeps no state while a capture carries on, so block boundaries spread
# evenly over the hour (the last one included) stand for all of them; 1996
# samples is what a USRP puts in one packet of 16-bit samples.
HOUR_CASES = [(61.44e6, 1 << 20, 1), (61.44e6, 1996, 149), (250e6, 1996, 2003),
              (30.72e6, 4096, 131), (56e6, 4096, 251)]


@pytest.mark.parametrize("tolerance_s", [0.0, None], ids=["exact rule", "default"])
@pytest.mark.parametrize("rate, block, stride", HOUR_CASES)
def test_an_hour_of_exact_stamps_stays_one_capture(rate, block, stride, tolerance_s):
    rule = TimeRule(tolerance_s)
    r = exact_rate(rate)
    num, den = r.numerator, r.denominator
    blocks = int(HOUR_S * rate) // block
    asked = [*range(1, blocks, stride), blocks]
    departed = [k for k in asked if rule.departs(T0, k * block, rate, stamp(k * block, num, den), block)]
    assert departed == []
    # The last block an hour on, two samples late or early, leaves the capture under the exact rule.
    end = blocks * block
    two_samples = round(2e9 / rate)
    for shift in (two_samples, -two_samples):
        assert rule.departs(T0, end, rate, stamp(end, num, den) + shift, block) == (tolerance_s == 0.0)


# (tolerance option, block samples, rate, the timestamp's offset from exact in ns, whether it departs)
TOLERANCE_CASES = {
    "default: 1 ms carries on": (None, 1000, 1e6, 999_999, False),
    "default: past 1 ms departs": (None, 1000, 1e6, 1_000_001, True),
    "default: a long block's duration carries on": (None, 100_000, 1e6, 99_000_000, False),
    "default: past a long block departs": (None, 100_000, 1e6, 100_000_001, True),
    "default: late the other way departs": (None, 1000, 1e6, -1_000_001, True),
    "0: one sample carries on": (0.0, 1000, 1e6, 1000, False),
    "0: past one sample departs": (0.0, 1000, 1e6, 1001, True),
    "0.5 s carries on": (0.5, 1000, 1e6, 499_999_999, False),
    "0.5 s departs past it": (0.5, 1000, 1e6, 500_000_001, True),
    "below one sample is one sample": (1e-9, 1000, 1e3, 999_999, False),
}


@pytest.mark.parametrize("case", TOLERANCE_CASES)
def test_the_tolerance(case):
    tolerance_s, block, rate, offset_ns, departs = TOLERANCE_CASES[case]
    elapsed = 10 * block
    exact = T0 + round(elapsed * 1e9 / rate)  # whole nanoseconds at these rates
    assert TimeRule(tolerance_s).departs(T0, elapsed, rate, exact + offset_ns, block) is departs
