"""Argument descriptors of a command and their application to the typed words."""

from dataclasses import dataclass

__all__ = ["DArg", "apply_argmap"]


@dataclass(frozen=True, slots=True)
class DArg:
    """One entry of a command's argument map.

    A plain ``name`` takes the next word, passed through ``convert`` when one is
    given. A name starting with ``*`` takes all remaining words as a list; the
    attribute it fills is the name without the star.
    """

    name: str
    convert: object = None

    @property
    def takes_rest(self):
        return self.name.startswith("*")

    @property
    def attr(self):
        return self.name[1:] if self.takes_rest else self.name


def apply_argmap(obj, argmap, words):
    """Set attributes of ``obj`` from ``words`` as the descriptors of ``argmap`` say.

    Descriptors consume words in order. A plain descriptor with no word left gets
    "" (``convert`` is applied only to words actually given). A rest descriptor
    gets a new list of the remaining words, possibly empty. Words left over after
    the last descriptor are ignored.
    """
    words = list(words)
    pos = 0
    for arg in argmap:
        if arg.takes_rest:
            value = words[pos:]
            pos = len(words)
        elif pos < len(words):
            value = words[pos]
            pos += 1
            if arg.convert is not None:
                value = arg.convert(value)
        else:
            value = ""
        setattr(obj, arg.attr, value)
