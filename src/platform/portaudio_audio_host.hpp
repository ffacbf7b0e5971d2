#pragma once

#include <memory>

#include "platform/audio_host.hpp"
#include "util/error.hpp"

namespace varnel::platform {

// The system's audio input through PortAudio (ALSA, and PulseAudio or
// PipeWire behind it). PortAudio is initialised for the life of the host;
// its devices and streams must be released before it.
//
// PortAudio offers no list of configuration ranges: the device's ranges are
// the configurations it accepts among 1 or 2 channels, F32 or I16, at 16 kHz
// and at its default rate, each reported as a single-rate range.
[[nodiscard]] Result<std::unique_ptr<AudioHost>> make_portaudio_host();

}  // namespace varnel::platform
