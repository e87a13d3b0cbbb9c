// Conversion between the window system's own events and qvnsdl::Event. Included only by
// the layer's implementation files (it pulls in SDL's headers).
#pragma once
#include <SDL.h>

#include "platform/sdl/sdl.h"

namespace qvnsdl {

// Translates one SDL event; false for kinds this layer does not carry. Takes ownership of
// the file name of a drop event (frees it).
bool FromSdl(SDL_Event& in, Event* out);
// Builds the SDL event for a qvnsdl::Event (used to push synthetic events); false for kinds
// that cannot be pushed. Text longer than SDL's fixed buffer is cut at a character boundary.
bool ToSdl(const Event& in, SDL_Event* out);
// The SDL window handle behind a Window and back.
inline SDL_Window* Native(Window* w) { return reinterpret_cast<SDL_Window*>(w); }
inline Window* Wrap(SDL_Window* w) { return reinterpret_cast<Window*>(w); }

}  // namespace qvnsdl
