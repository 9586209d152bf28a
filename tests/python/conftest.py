import itertools

import pytest

from natsfixture import NatsServer
from transports import TRANSPORTS, Transports


@pytest.fixture(scope="session")
def nats_server():
    """One server with JetStream and the default 1 MiB max payload."""
    server = NatsServer().start()
    yield server
    server.cleanup()


@pytest.fixture(scope="session")
def small_payload_server():
    """A server whose max payload is 4096 bytes, so fragmentation stays cheap."""
    server = NatsServer(max_payload=4096).start()
    yield server
    server.cleanup()


_names = itertools.count()


@pytest.fixture
def stream_name(request):
    """A name no other test uses, so subjects and streams never collide."""
    return f"t{next(_names)}_{request.node.name.split('[')[0][:24]}"


@pytest.fixture
def transports(request):
    """Transports by scheme (`transports.get("shm")`), for tests that join two."""
    made = Transports(request)
    yield made
    made.cleanup()


@pytest.fixture(params=list(TRANSPORTS))
def transport(request, transports):
    """Each transport in turn; tests that need a capability only some have
    parametrise it themselves with transports.having(...)."""
    return transports.get(request.param)
