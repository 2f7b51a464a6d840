// One file, start to end: read INPUT, render it through the bridge, write
// OUTPUT through a temporary file that is renamed only when complete.
#pragma once

#include "progress_display.h"
#include "render_options.h"
#include "render_session.h"

#include <string>

namespace tarvo::render {

struct FileRender {
    int exitCode = renderOk;  // a RenderExit
    std::string error;        // one line when exitCode != renderOk
    RenderReport report;      // of the render itself, once it has run
    double audioSeconds = 0.0;
};

// `display` (may be null) shows the progress and the bridge's lines.
FileRender renderFile(const RenderOptions& options, const std::string& bridgePath, const std::string& inputPath,
                      const std::string& outputPath, ProgressDisplay* display);

}  // namespace tarvo::render
