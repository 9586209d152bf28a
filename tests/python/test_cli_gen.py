"""vantrel gen's fast generation: the same tones as the sample-by-sample
formula, in every wire type and at any index, noise of the power asked, and
a paced producer that cannot keep up says so once."""

from __future__ import annotations

import numpy as np
import pytest

from clirun import Background
from vantrel.cli import gen

TONES = [gen.Tone(125e3, -20), gen.Tone(-300e3, -35)]


@pytest.mark.parametrize("wire_type", ["ci8", "ci16", "ci32", "cf32", "cf64"])
# (first sample asked, the index the formula gives the same samples at): the
# tones repeat after 96 samples at 2.4 Msps, and far into a run the table
# keeps the exact phase where the formula's float products would drift.
@pytest.mark.parametrize("first, same_as", [(0, 0), (95, 95), (12_345, 12_345), (96 * 10**10 + 7, 7)])
def test_tone_table_gives_the_formulas_samples(wire_type, first, same_as):
    fast = gen.make_generator(TONES, None, 2.4e6, 4096, wire_type)
    exact = gen.TestSignal(TONES, None, 2.4e6, 4096)
    got = np.asarray(fast(first, 4000))
    want = gen.to_wire(exact.block(same_as, 4000), wire_type)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_allclose(got.astype(np.complex128), want.astype(np.complex128), rtol=0, atol=1e-6)


@pytest.mark.parametrize("wire_type", ["ci16", "cf32"])
def test_noise_has_the_power_asked_and_changes_block_by_block(wire_type):
    fast = gen.make_generator([], -30.0, 1e6, 65536, wire_type)
    a = np.array(fast(0, 65536), dtype=np.float64 if wire_type == "ci16" else np.complex128)
    b = np.array(fast(65536, 65536), dtype=a.dtype)
    scale = gen.FULL_SCALE.get(wire_type, 1.0)
    x = (a.view(np.complex128).ravel() if wire_type == "ci16" else a) / scale
    assert 10 * np.log10(np.mean(np.abs(x) ** 2)) == pytest.approx(-30.0, abs=0.1)
    assert not np.array_equal(a, b)


def test_a_tone_set_without_a_short_period_is_computed_block_by_block():
    tones = [gen.Tone(1234.5678, -20)]
    assert gen.tone_period(tones, 61.44e6) is None
    got = gen.make_generator(tones, None, 61.44e6, 1024, "ci16")(10**9, 1000)
    want = gen.to_wire(gen.TestSignal(tones, None, 61.44e6, 1024).block(10**9, 1000), "ci16")
    assert np.array_equal(got, want)


def test_a_paced_producer_that_falls_behind_says_so_once(transport, stream_name):
    # Tones without a short period, with noise, take the slow path: far below 1 Gsps.
    producer = Background("gen", transport.endpoint(stream_name), "--rate", "1G", "--tone", "1234.5678",
                          "--tone=-2345.678:-30", "--noise", "-60", "--block", "262144", "--duration", "0.05")
    rc, _, err = producer.finish(timeout_s=60)
    assert rc == 0, err
    assert err.count("falling behind real time") == 1, err
    assert "1000 asked" in err
