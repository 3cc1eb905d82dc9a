"""kline against the loopback gateway of the tests: make demo ARGS="AAPL day 20".

Starts the fake broker gateway of tests/fakegw.py on 127.0.0.1 on a free port,
answering every symbol asked with the bars that the request's duration and end
date cover, and runs the command line against it through the real ib_async
client. The prices are a made-up random walk; no internet is needed.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from fakegw import FakeGateway, served  # noqa: E402
from korvantis import cli  # noqa: E402

DEFAULT_WORDS = ["AAPL", "day", "20"]


def main(words):
    words = words or DEFAULT_WORDS
    symbols = {w.upper() for w in words if not w.startswith("-")}
    with served(FakeGateway(symbols, bars=None)) as gw:
        print(f"demo: loopback test gateway on {gw.host}:{gw.port}", file=sys.stderr)
        return cli.main(["--gateway", f"{gw.host}:{gw.port}", "kline", *words])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
