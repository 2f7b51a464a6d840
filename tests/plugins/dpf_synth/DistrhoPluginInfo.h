// DPF build settings of the test synth.
#pragma once

#define DISTRHO_PLUGIN_BRAND "Tarvo"
#define DISTRHO_PLUGIN_NAME "TarvoDpfSynth"
#define DISTRHO_PLUGIN_URI "urn:tarvo:test:dpf-synth"
#define DISTRHO_PLUGIN_CLAP_ID "tarvo.test.dpf-synth"

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
// Gives run its MIDI event arguments, which the synth's override needs.
#define DISTRHO_PLUGIN_IS_SYNTH 1
#define DISTRHO_PLUGIN_NUM_INPUTS 0
// The synth's run writes outputs[0] and outputs[1] on every frame.
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_LATENCY 0
#define DISTRHO_PLUGIN_WANT_STATE 0
