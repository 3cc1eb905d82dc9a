"""Command base class and the registry of command words."""

__all__ = ["COMMANDS", "IOp", "UnknownCommandError", "command", "lookup"]

#: Command word -> command class, filled by ``@command`` as command modules import.
COMMANDS = {}


class IOp:
    """Base of every command class.

    Command classes are usually dataclasses whose generated ``__init__`` does not
    call this class, so nothing here depends on initialisation: ``state`` (the
    application state) and ``ib`` (the broker API client) are class-level
    defaults that the framework overwrites on each instance after creating it.
    """

    state = None
    ib = None


class UnknownCommandError(LookupError):
    """No command class is registered under the requested word."""

    def __init__(self, word):
        self.word = word
        known = ", ".join(sorted(COMMANDS)) or "none"
        super().__init__(f"unknown command {word!r} (known: {known})")


def command(names):
    """Return a class decorator that registers the class under each word of ``names``.

    The class is returned unchanged. Registering a word again replaces the earlier
    class, so re-importing a command module keeps the registry current.
    """
    if isinstance(names, str):
        raise TypeError("command() names must be a list of words, not a single string")
    words = list(names)
    if not words:
        raise ValueError("command() needs at least one command word")
    for word in words:
        if not isinstance(word, str) or not word:
            raise TypeError(f"command word must be a non-empty string, got {word!r}")

    def register(cls):
        for word in words:
            COMMANDS[word] = cls
        return cls

    return register


def lookup(word):
    """Return the command class registered under ``word``; raise UnknownCommandError otherwise."""
    try:
        return COMMANDS[word]
    except (KeyError, TypeError):
        raise UnknownCommandError(word) from None
