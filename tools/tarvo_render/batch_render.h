// Batch mode of tarvo_render: many files (or folders of them) into one
// folder, several at once, each through a bridge of its own. A bridge that
// crashes, hangs or ends badly costs only its file, which is tried once more
// in a fresh bridge and then reported with the reason.
#pragma once

#include "render_options.h"

#include <string>

namespace tarvo::render {

// Returns renderOk when every file rendered, renderBatchFailures when some
// did not (each is named with its reason), renderInterrupted on Ctrl-C.
int renderBatch(const RenderOptions& options, const std::string& bridgePath);

}  // namespace tarvo::render
