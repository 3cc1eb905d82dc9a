"""Names commands take from the client with ``from korvantis.helpers import *``."""

from ib_async import Future

__all__ = ["Future"]
