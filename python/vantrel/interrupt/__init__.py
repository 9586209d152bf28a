"""The package's process-wide interrupt flag and poll latency.

The functions live in the extension module ``vantrel.interrupt.interrupt``::

    from vantrel.interrupt import interrupt as vi
    vi.interrupt()   # blocking receives of every module of the package return
    vi.resume()

The names are not re-exported here: ``interrupt`` is both the module and one
of its functions, and re-exporting would hide the module.
"""
