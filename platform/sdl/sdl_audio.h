// Audio part of the window-system layer: one playback device that pulls signed 16-bit
// little-endian stereo frames from a callback. Main thread, except the callback, which
// the window system runs on its own audio thread.
#pragma once
#include <cstdint>

namespace qvnsdl {

// Fills all of `bytes` bytes at out; runs on the audio thread and must not block.
using AudioCallback = void (*)(void* user, uint8_t* out, int bytes);

// Starts the audio subsystem (SDL_AUDIODRIVER picks the driver). False on failure.
bool StartAudio();
// Opens the default playback device, paused: signed 16-bit little-endian, 2 channels,
// rate Hz, 512-frame blocks handed straight to callback. False on failure or when a
// device is already open.
bool OpenAudio(int rate, AudioCallback callback, void* user);
// Starts the callbacks of the open device.
void ResumeAudio();
// Closes the device (waits for a running callback) and stops the audio subsystem.
void CloseAudio();
// The default playback device's name, "default" when the system gives none.
const char* AudioDeviceName();
// The running audio driver's name, "?" when none.
const char* AudioDriverName();
// Why the last audio call failed.
const char* AudioError();

}  // namespace qvnsdl
