"""Audio through VST3 and LV2 effect chains hosted by tarvo_bridge, a process of its
own: a plug-in that crashes raises BridgeCrashed instead of ending the
interpreter. render_files renders many files, here or on a Dask cluster; edit
sets a chain in the plug-ins' own windows."""

import os as _os

from . import _native

# pip's install carries the programs in tarvo/bin: they come before any other.
_PACKAGE_PROGRAMS = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "bin")
if _os.path.isdir(_PACKAGE_PROGRAMS):
    _native._set_package_programs(_PACKAGE_PROGRAMS)

from ._native import (Bridge, BridgeCrashed, BridgeError, BridgeTimeout, PluginLoadError, plugin_info, process,
                      scan)
from .cluster import render_files
from .editing import EditorError, edit

__all__ = ["Bridge", "BridgeCrashed", "BridgeError", "BridgeTimeout", "EditorError", "PluginLoadError", "edit",
           "plugin_info", "process", "render_files", "scan"]
