"""Python helpers of the tarnwick module: Parquet output (parquet) and conversion of many folders
on a Dask cluster (many). Private: the extension's tarnwick.to_parquet and tarnwick.convert_many
import these modules at their first call, and the command's Parquet conversion runs `command`.
Nothing here is imported by `import tarnwick`, and the optional libraries are imported only
where they are used.
"""

import importlib


def require(module, feature, extra):
    """The module imported, or ImportError naming the feature and the extra that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{feature} needs {module.split('.')[0]}: pip install 'tarnwick[{extra}]'") from error
