/// @file
/// A job with the state of its chain as it played: the user's job text, with
/// each slot's preset_b64 replaced by the plug-in's state that the bridge
/// wrote (ControlRequest::saveState), and the "parameters" of such a slot
/// dropped (the state holds them; kept, they would be set again over it).
/// Everything else of the job stays: members, their order, automation.
#pragma once

#include <string>

namespace tarvo::client {

/// The engine's job (`jobText`) with the chain's state from the job file the
/// bridge wrote (`stateText`) merged in, as a JSON text. Empty, with `error`
/// set, when either text is not a job, or when the job's slots are not the
/// ones the chain played (the job changed since). Pure text work with no
/// bridge involved; any thread, but it parses and allocates: not for an
/// audio thread.
std::string jobWithChainState(const std::string& jobText, const std::string& stateText, std::string& error);

}  // namespace tarvo::client
