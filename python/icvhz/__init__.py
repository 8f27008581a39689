"""Codecs and conversions through the icvhz conversion modules.

Importing the package registers a codec for each encoding the modules
convert, under "icvhz-" and the encoding's name: "icvhz-hz" for HZ-GB2312
(also "icvhz-hz-gb2312", "icvhz-hz-gb-2312"), "icvhz-utf-8", "icvhz-ucs-4be".
Python's own "hz" keeps its name.

    "中文".encode("icvhz-hz")             b'~{VPND~}'
    b"~{VPND~}".decode("icvhz-hz")        '中文'
    open(path, encoding="icvhz-hz")

errors= takes "strict", "ignore", "replace", "icvhz-hex" (illegal bytes
read as IL--XX, characters the encoding lacks written as NI--XX and hex
strings in the text written as their bytes) and "icvhz-translit" (close
characters for those the encoding lacks, "?" where there is none).  These
set the module's flag word; any other handler name is called through
Python's error-handler protocol.

convert(data, from_, to, ...) converts bytes to bytes with icvconv's
options; "python3 -m icvhz convert" converts trees of files.
"""

import codecs as _codecs

from . import _icvhz

__all__ = ["convert", "ConversionError", "codec_names", "module_dirs"]

_PREFIX = "icvhz-"
# The name a codec is registered by, per encoding: HZ-GB2312 is "hz" to mail
# and to Python.
_SHORT = {"HZ-GB2312": "hz"}


def _norm(name):
    return name.strip().lower().replace("_", "-").replace(" ", "-")


def _table():
    """{normalised name after the prefix: (encoding, registered name)}."""
    table = {}
    for encoding, aliases in _icvhz.encodings():
        registered = _PREFIX + _SHORT.get(encoding, encoding.lower())
        for n in (encoding, *aliases):
            table.setdefault(_norm(n), (encoding, registered))
        table.setdefault(_norm(registered[len(_PREFIX):]), (encoding, registered))
    return table


_names = None
_infos = {}


def _names_table():
    global _names
    if _names is None:
        _names = _table()
    return _names


def codec_names():
    """The registered codec names, one per encoding."""
    return sorted({reg for _, reg in _names_table().values()})


def module_dirs():
    """The directories the conversion modules are loaded from."""
    return _icvhz.module_dirs()


def _make_info(encoding, registered):
    codec = _icvhz.codec(encoding, registered)
    if codec is None:
        return None

    class IncrementalEncoder(_codecs.IncrementalEncoder):
        def __init__(self, errors="strict"):
            super().__init__(errors)
            self._e = _icvhz.Encoder(codec)

        def encode(self, input, final=False):
            return self._e.encode(input, final, self.errors)

        def reset(self):
            self._e.reset()

        def getstate(self):
            return 0

        def setstate(self, state):
            self._e.reset()

    class IncrementalDecoder(_codecs.IncrementalDecoder):
        def __init__(self, errors="strict"):
            super().__init__(errors)
            self._d = _icvhz.Decoder(codec)

        def decode(self, input, final=False):
            return self._d.decode(input, final, self.errors)

        def reset(self):
            self._d.reset()

        def getstate(self):
            return self._d.getstate()

        def setstate(self, state):
            self._d.setstate(state)

    class StreamWriter(_codecs.StreamWriter):
        def __init__(self, stream, errors="strict"):
            super().__init__(stream, errors)
            self._e = _icvhz.Encoder(codec)

        def encode(self, input, errors="strict"):
            return self._e.encode(input, False, errors), len(input)

        def reset(self):
            # Ends the shift state in the stream, as a stateful writer must.
            self.stream.write(self._e.encode("", True, self.errors))

    class StreamReader(_codecs.StreamReader):
        def __init__(self, stream, errors="strict"):
            super().__init__(stream, errors)
            self._d = _icvhz.Decoder(codec)

        def decode(self, input, errors="strict"):
            # The decoder holds a cut character itself.
            return self._d.decode(input, False, errors), len(input)

        def read(self, size=-1, chars=-1, firstline=False):
            text = super().read(size, chars, firstline)
            if not text and not self.charbuffer:
                # At the end, a character cut short is an error like any other.
                text = self._d.decode(b"", True, self.errors)
            return text

        def reset(self):
            super().reset()
            self._d.reset()

    for cls in (IncrementalEncoder, IncrementalDecoder, StreamWriter, StreamReader):
        cls.__qualname__ = f"{registered}.{cls.__name__}"
    return _codecs.CodecInfo(
        name=registered,
        encode=codec.encode,
        decode=codec.decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamwriter=StreamWriter,
        streamreader=StreamReader,
        _is_text_encoding=True,
    )


def _search(name):
    n = _norm(name)
    if not n.startswith(_PREFIX):
        return None
    hit = _names_table().get(n[len(_PREFIX):])
    if hit is None:
        return None
    encoding, registered = hit
    if registered not in _infos:
        _infos[registered] = _make_info(encoding, registered)
    return _infos[registered]


# The two handler names of our own.  Our codecs answer them with the
# module's flag bits and never call these; other codecs do.
def _hex_handler(exc):
    if isinstance(exc, UnicodeDecodeError):
        bad = exc.object[exc.start:exc.end]
        return "".join(f"IL--{b:02X}" for b in bad), exc.end
    if isinstance(exc, UnicodeEncodeError):
        bad = exc.object[exc.start:exc.end].encode("utf-8", "surrogatepass")
        return "".join(f"NI--{b:02X}" for b in bad), exc.end
    raise TypeError(f"don't know how to handle {type(exc).__name__} in error callback")


def _translit_handler(exc):
    # Transliteration is the module's; other codecs get "?" per character.
    if isinstance(exc, UnicodeEncodeError):
        return "?" * (exc.end - exc.start), exc.end
    raise exc


_codecs.register(_search)
_codecs.register_error("icvhz-hex", _hex_handler)
_codecs.register_error("icvhz-translit", _translit_handler)


class ConversionError(ValueError):
    """Illegal or incomplete input stopped a conversion.

    offset: the byte offset in the input of the sequence that stopped it
    (offset_exact False: at or after it); reason: why; output: what was
    converted before it."""

    def __init__(self, message, offset, offset_exact, reason, output):
        super().__init__(message)
        self.offset = offset
        self.offset_exact = offset_exact
        self.reason = reason
        self.output = output


_DROP = _icvhz.CB_ILLEGAL_DISCARD | _icvhz.CB_NON_ID_DISCARD
_TRANSLIT = _icvhz.CB_NON_ID_TRANSLITERATE | _icvhz.ICV_NON_ID_TRANSLIT_FIRST


def flag_word(discard=False, replace_char=False, replace_hex=False, restore_hex=False, translit=False, flags=0):
    """The module flag word of icvconv's options (-c, --replace-char, ...)."""
    word = flags
    if discard:
        word |= _DROP
    if replace_char:
        word |= _icvhz.CB_ILLEGAL_REPLACE_CHAR
    if replace_hex:
        word |= _icvhz.CB_ILLEGAL_REPLACE_HEX | _icvhz.CB_NON_ID_REPLACE_HEX
    if restore_hex:
        word |= _icvhz.CB_ILLEGAL_RESTORE_HEX | _icvhz.CB_NON_ID_RESTORE_HEX
    if translit:
        word |= _TRANSLIT
    # As icvconv: a character the target lacks stops the conversion unless
    # "?" or a transliteration was asked for.
    if not word & (_icvhz.CB_ILLEGAL_REPLACE_CHAR | _icvhz.CB_NON_ID_TRANSLITERATE):
        word |= _icvhz.ICV_NON_ID_STOP
    if not 0 <= word <= 0xFFFFFFFF:
        raise ValueError(f"flag word {word:#x} is not a 32-bit value")
    return word


def _typed(name):
    """iconv(1)'s "NAME//TRANSLIT//IGNORE" -> (NAME, translit, ignore)."""
    base, sep, rest = name.partition("//")
    translit = ignore = False
    if sep:
        for word in rest.replace(",", "/").split("/"):
            if word.upper() == "TRANSLIT":
                translit = True
            elif word.upper() == "IGNORE":
                ignore = True
            elif word:
                raise ValueError(f'unknown suffix "{word}" in "{name}" (only //TRANSLIT and //IGNORE)')
    return base, translit, ignore


def convert(data, from_, to, *, discard=False, replace_char=False, replace_hex=False, restore_hex=False,
            translit=False, flags=0, module_dirs=None, counts=False):
    """Converts bytes from encoding from_ to encoding to, as icvconv does.

    The options are icvconv's: discard (-c), replace_char, replace_hex,
    restore_hex, translit, flags (a word ORed in) and module_dirs; to may
    end in //TRANSLIT or //IGNORE.  By default illegal input raises
    ConversionError, and so does a character the target lacks unless
    replace_char ("?" for both) or translit is given.  Returns
    the bytes, or with counts=True (bytes, characters replaced or dropped,
    illegal sequences dropped or replaced: at least 1 when any was)."""
    from_name = _typed(from_)[0]
    to_name, t_translit, t_ignore = _typed(to)
    word = flag_word(discard or t_ignore, replace_char, replace_hex, restore_hex, translit or t_translit, flags)
    out, result = _icvhz.convert_bytes(data, from_name, to_name, word, module_dirs)
    status, offset, exact, detail, err, replaced, illegal = result
    if status in ("illegal", "incomplete", "unconvertible"):
        what = {"illegal": "illegal input", "incomplete": "incomplete character or shift sequence",
                "unconvertible": "cannot convert"}[status]
        where = "" if exact else "or after "
        raise ConversionError(f"{what} at {where}byte offset {offset}: {detail}" if detail else
                              f"{what} at {where}byte offset {offset}", offset, exact, detail or what, out)
    if status != "ok":
        raise RuntimeError(f"conversion failed ({status}): {detail}")
    return (out, replaced, illegal) if counts else out
