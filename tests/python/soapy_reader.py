"""A SoapySDR application for the tests, run under Debian's /usr/bin/python3
with python3-soapysdr: opens a device by its argument string, reads COUNT
samples in FORMAT and writes them raw to OUT; prints one JSON object with the
device's figures and every read's (result, flags, time) on stdout.

    /usr/bin/python3 soapy_reader.py ARGS FORMAT COUNT OUT [--tune HZ] [--read-elems N]
"""

import argparse
import json
import sys

import numpy as np
import SoapySDR

DTYPES = {"CS16": np.int16, "CF32": np.float32, "CS8": np.int8}


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("args")
    p.add_argument("format", choices=sorted(DTYPES))
    p.add_argument("count", type=int)
    p.add_argument("out")
    p.add_argument("--tune", type=float)
    p.add_argument("--read-elems", type=int, default=1000)
    a = p.parse_args()
    dev = SoapySDR.Device(a.args)
    report = {"rate": dev.getSampleRate(SoapySDR.SOAPY_SDR_RX, 0),
              "freq": dev.getFrequency(SoapySDR.SOAPY_SDR_RX, 0),
              "formats": list(dev.getStreamFormats(SoapySDR.SOAPY_SDR_RX, 0))}
    if a.tune is not None:
        try:
            dev.setFrequency(SoapySDR.SOAPY_SDR_RX, 0, a.tune)
            report["tuned"] = dev.getFrequency(SoapySDR.SOAPY_SDR_RX, 0)
        except Exception as error:  # SoapySDR raises RuntimeError with the driver's text
            report["tune_error"] = str(error)
    stream = dev.setupStream(SoapySDR.SOAPY_SDR_RX, getattr(SoapySDR, "SOAPY_SDR_" + a.format), [0])
    dev.activateStream(stream)
    print("reading", file=sys.stderr, flush=True)
    buf = np.zeros(2 * a.read_elems, DTYPES[a.format])
    got = 0
    reads = []
    timeouts = 0
    with open(a.out, "wb") as out:
        while got < a.count and timeouts < 10:
            sr = dev.readStream(stream, [buf], min(a.read_elems, a.count - got), timeoutUs=1_000_000)
            reads.append([sr.ret, sr.flags, sr.timeNs])
            if sr.ret == SoapySDR.SOAPY_SDR_TIMEOUT:
                timeouts += 1
            if sr.ret > 0:
                out.write(buf[: 2 * sr.ret].tobytes())
                got += sr.ret
    dev.deactivateStream(stream)
    dev.closeStream(stream)
    report["reads"] = reads
    report["got"] = got
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
