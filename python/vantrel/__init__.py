"""vantrel: a streaming data plane for radio IQ samples over NATS.

Subpackages:
    vantrel.wfm        -- StreamSink, which publishes NumPy sample blocks.
    vantrel.interrupt  -- the process-wide interrupt flag of the package.
"""
