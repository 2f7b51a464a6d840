"""Audio through VST3 and LV2 effect chains hosted by tarvo_bridge, a process of its
own: a plug-in that crashes raises BridgeCrashed instead of ending the
interpreter. render_files renders many files, here or on a Dask cluster; edit
sets a chain in the plug-ins' own windows."""

import os as _os

from . import _native

# The programs are found from where this package sits (its own tarvo/bin,
# its install's bin/, its build tree's), never where it was built for.
_native._set_module_folder(_os.path.dirname(_os.path.abspath(__file__)))

from ._native import (Bridge, BridgeCrashed, BridgeError, BridgeTimeout, PluginLoadError, plugin_info, process,
                      scan)
from .cluster import render_files
from .editing import EditorError, edit

__all__ = ["Bridge", "BridgeCrashed", "BridgeError", "BridgeTimeout", "EditorError", "PluginLoadError", "edit",
           "plugin_info", "process", "render_files", "scan"]
