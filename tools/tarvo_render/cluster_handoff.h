// --scheduler ADDRESS: a batch rendered on a Dask cluster. tarvo_render hands
// its whole command line to the Python module (python3 -m tarvo.cluster),
// which plans the batch with tarvo_render --plan, renders each file as a
// task with the workers' own tarvo_render, and writes the same report;
// its lines and exit code come back as this program's own.
#pragma once

namespace tarvo::render {

int handOffToCluster(int argc, const char* const* argv);

}  // namespace tarvo::render
