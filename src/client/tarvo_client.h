/// @file
/// The client library of tarvo_bridge, for an engine: everything it needs
/// in one include. No JUCE; planar stereo float samples in and out.
///
/// - offline_render.h: a whole input through a job's chain, start to end.
/// - live_chain.h: a chain for an audio callback, with a deadline, a
///   fallback and restarts after a crash; parameters moved while playing.
/// - live_rack.h: many live chains in one callback.
/// - session.h: a bridge serving one block, for an engine that streams
///   blocks itself.
/// - job_state.h: a job with its chain's state as it played.
///
/// Each resource has one owner that releases it on every path: a
/// SessionHandle, a LiveChainHandle or a LiveRackHandle stops its bridges
/// and removes their blocks when it goes.
#pragma once

#include "client/job_state.h"
#include "client/live_chain.h"
#include "client/live_rack.h"
#include "client/live_status.h"
#include "client/offline_render.h"
#include "client/session.h"
