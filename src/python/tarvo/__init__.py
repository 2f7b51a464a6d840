"""Audio through VST3 and LV2 effect chains hosted by tarvo_bridge, a process of its
own: a plug-in that crashes raises BridgeCrashed instead of ending the
interpreter. render_files renders many files, here or on a Dask cluster."""

from ._native import (Bridge, BridgeCrashed, BridgeError, BridgeTimeout, PluginLoadError, plugin_info, process,
                      scan)
from .cluster import render_files

__all__ = ["Bridge", "BridgeCrashed", "BridgeError", "BridgeTimeout", "PluginLoadError", "plugin_info", "process",
           "render_files", "scan"]
