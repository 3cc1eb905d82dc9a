"""Application state handed to commands as ``state``."""

from ib_async import Stock

__all__ = ["AppState"]


class AppState:
    """What a command may ask of the running client: the gateway link and symbol lookup."""

    def __init__(self, ib):
        self.ib = ib

    @property
    def connected(self):
        """True while the broker API client has a live gateway connection."""
        return bool(self.ib is not None and self.ib.isConnected())

    async def positionalQuoteRepopulate(self, symbol):
        """Resolve ``symbol`` as a US stock through the gateway.

        Returns ``(resolved_symbol, contract)`` with the qualified contract, or
        ``(None, None)`` when the gateway does not know the symbol.
        """
        contract = Stock(symbol, "SMART", "USD")
        await self.ib.qualifyContractsAsync(contract)
        if contract.conId:
            return contract.symbol, contract
        return None, None
