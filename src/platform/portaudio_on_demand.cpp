// PortAudio, opened on first use (see util/on_demand_library.hpp): the
// functions the program calls, each calling PortAudio's own. The microphone
// is first needed when a recording or the microphone check starts.
// Hidden: with GTK's --export-dynamic they would otherwise be exported, and
// the library's calls to its own functions would come back through here.
#pragma GCC visibility push(hidden)
#include <portaudio.h>
#pragma GCC visibility pop

#include "util/on_demand_library.hpp"

#define VARNEL_PORTAUDIO(name) varnel::on_demand::function<&name>(VARNEL_PORTAUDIO_SONAME, #name)

extern "C" {

// Without the library nothing was initialised: every call says so.
PaError Pa_Initialize() {
    auto* real = VARNEL_PORTAUDIO(Pa_Initialize);
    return real != nullptr ? real() : paNotInitialized;
}

PaError Pa_Terminate() {
    auto* real = VARNEL_PORTAUDIO(Pa_Terminate);
    return real != nullptr ? real() : paNotInitialized;
}

const char* Pa_GetErrorText(PaError code) {
    auto* real = VARNEL_PORTAUDIO(Pa_GetErrorText);
    return real != nullptr ? real(code) : "bibliothèque PortAudio (" VARNEL_PORTAUDIO_SONAME ") introuvable";
}

PaDeviceIndex Pa_GetDefaultInputDevice() {
    auto* real = VARNEL_PORTAUDIO(Pa_GetDefaultInputDevice);
    return real != nullptr ? real() : paNoDevice;
}

const PaDeviceInfo* Pa_GetDeviceInfo(PaDeviceIndex device) {
    auto* real = VARNEL_PORTAUDIO(Pa_GetDeviceInfo);
    return real != nullptr ? real(device) : nullptr;
}

PaError Pa_IsFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                             double sample_rate) {
    auto* real = VARNEL_PORTAUDIO(Pa_IsFormatSupported);
    return real != nullptr ? real(input, output, sample_rate) : paNotInitialized;
}

PaError Pa_OpenStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                      double sample_rate, unsigned long frames_per_buffer, PaStreamFlags flags,
                      PaStreamCallback* callback, void* user_data) {
    auto* real = VARNEL_PORTAUDIO(Pa_OpenStream);
    return real != nullptr ? real(stream, input, output, sample_rate, frames_per_buffer, flags, callback, user_data)
                           : paNotInitialized;
}

PaError Pa_SetStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) {
    auto* real = VARNEL_PORTAUDIO(Pa_SetStreamFinishedCallback);
    return real != nullptr ? real(stream, callback) : paNotInitialized;
}

PaError Pa_StartStream(PaStream* stream) {
    auto* real = VARNEL_PORTAUDIO(Pa_StartStream);
    return real != nullptr ? real(stream) : paNotInitialized;
}

PaError Pa_AbortStream(PaStream* stream) {
    auto* real = VARNEL_PORTAUDIO(Pa_AbortStream);
    return real != nullptr ? real(stream) : paNotInitialized;
}

PaError Pa_CloseStream(PaStream* stream) {
    auto* real = VARNEL_PORTAUDIO(Pa_CloseStream);
    return real != nullptr ? real(stream) : paNotInitialized;
}

}  // extern "C"
