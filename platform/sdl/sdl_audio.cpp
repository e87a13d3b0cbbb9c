// Audio device on SDL2: SDL_OpenAudioDevice with a callback that fills SDL's buffer.
#include "platform/sdl/sdl_audio.h"

#include <SDL2/SDL.h>

#include <cstdio>

namespace qvnsdl {
namespace {

SDL_AudioDeviceID g_dev = 0;
char g_name[256] = "default";

}  // namespace

bool StartAudio() { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }

bool OpenAudio(int rate, AudioCallback callback, void* user) {
  if (g_dev != 0) {
    SDL_SetError("an audio device is already open");
    return false;
  }
  SDL_AudioSpec want{};
  SDL_AudioSpec have{};
  want.freq = rate;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 512;
  want.callback = callback;
  want.userdata = user;
  // No changes allowed: SDL converts to the device's own format behind the callback.
  g_dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (g_dev == 0) return false;
  char* name = nullptr;
  SDL_AudioSpec spec{};
  if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name && name[0]) {
    std::snprintf(g_name, sizeof g_name, "%s", name);
  } else {
    std::snprintf(g_name, sizeof g_name, "default");
  }
  SDL_free(name);
  return true;
}

void ResumeAudio() {
  if (g_dev != 0) SDL_PauseAudioDevice(g_dev, 0);
}

void CloseAudio() {
  if (g_dev != 0) SDL_CloseAudioDevice(g_dev);
  g_dev = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

const char* AudioDeviceName() { return g_name; }

const char* AudioDriverName() {
  const char* d = SDL_GetCurrentAudioDriver();
  return d && d[0] ? d : "?";
}

const char* AudioError() { return SDL_GetError(); }

}  // namespace qvnsdl
