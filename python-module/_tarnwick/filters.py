"""The converter's filters as keywords of the Python helpers (to_parquet, convert_many): passed on
to Run.arrow and tarnwick.to_mgf as they are, which check them, and written as the command's options
for the mzML that convert_many has the command write. The values are those the command line takes
("1-2", "60:120", "+", "keep-flanking", "linear,slof"), or their Python forms: an int or an
iterable of ints for ms_level, a (start, end) pair for rt, and "positive" or "negative".
"""

KEYWORDS = ("ms_level", "rt", "polarity", "zero_samples")


def given(ms_level=None, rt=None, polarity=None, zero_samples=None):
    """The filter keywords that are not None, as a dict."""
    values = {"ms_level": ms_level, "rt": rt, "polarity": polarity, "zero_samples": zero_samples}
    return {key: value for key, value in values.items() if value is not None}


def command_args(filters, numpress=None):
    """The command's options for the filters (a dict of given()) and numpress; TypeError for a value
    of no form the options take."""
    args = []
    for key, value in filters.items():
        option = "--" + key.replace("_", "-")
        if key == "ms_level":
            text = level_text(value)
        elif key == "rt":
            text = value if isinstance(value, str) else rt_text(value)
        else:
            text = require_text(key, value)
        args += [option, text]
    if numpress is not None:
        if isinstance(numpress, str):
            text = numpress
        else:
            text = ",".join(require_text("numpress", part) for part in numpress)
        args += ["--numpress", text]
    return args


def level_text(value):
    if isinstance(value, str):
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    try:
        levels = list(value)
    except TypeError:
        raise TypeError(f"ms_level must be an int, a str or an iterable of ints, not {type(value).__name__}") from None
    if not all(isinstance(level, int) and not isinstance(level, bool) for level in levels):
        raise TypeError("ms_level must be an int, a str or an iterable of ints")
    return ",".join(str(level) for level in levels)


def rt_text(value):
    try:
        start, end = value
    except (TypeError, ValueError):
        raise TypeError("rt must be a (start, end) pair of seconds") from None
    return f"{bound_text(start)}:{bound_text(end)}"


def bound_text(bound):
    if bound is None:
        return ""
    return repr(float(bound))  # the shortest text that reads back to the same value


def require_text(key, value):
    if not isinstance(value, str):
        raise TypeError(f"{key} must be a str or None, not {type(value).__name__}")
    return value
