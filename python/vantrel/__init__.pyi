from ._roles import (
    TLM_DTYPE as TLM_DTYPE,
    Block as Block,
    Publisher as Publisher,
    Pull as Pull,
    Push as Push,
    Replier as Replier,
    Requester as Requester,
    StreamError as StreamError,
    StreamInterrupted as StreamInterrupted,
    StreamNoResponders as StreamNoResponders,
    StreamTimeout as StreamTimeout,
    Subscriber as Subscriber,
    library_version as library_version,
    redact_endpoint as redact_endpoint,
)

__version__: str
__all__: list[str]
