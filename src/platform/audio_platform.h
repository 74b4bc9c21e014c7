// The one header through which the engine reaches the platform: COM, Core Audio,
// Sleep and SetThreadPriority. On Windows these come from the SDK; elsewhere from our
// own declarations, served by the sound-server backend (or a test's fake).
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <mmreg.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>

template <class Interface> const IID& interface_id() { return __uuidof(Interface); }
#else
#include "com_substitute/com_api.h"
#endif

#include "audio_interface_activation.h"
#include "class_activation.h"
#include "process_loopback.h"

namespace kelvane::platform {

// REFERENCE_TIME counts 100-nanosecond units.
constexpr REFERENCE_TIME reference_time_per_second = 10000000;

// Whether a loopback capture delivers nothing while nothing plays on its device (so
// that a recorder keeps a silent stream playing there): so on Windows; a sound
// server's monitor source delivers all the time.
#if defined(_WIN32)
constexpr bool loopback_needs_playing_stream = true;
#else
constexpr bool loopback_needs_playing_stream = false;
#endif

// Whether a capture of the default device stays on the device it was opened on when
// another becomes the default (so that a recording follows the default by reopening
// when it is told of the change): so on Windows; a sound server moves a monitor
// stream to the new default sink itself.
#if defined(_WIN32)
constexpr bool capture_stays_on_its_device = true;
#else
constexpr bool capture_stays_on_its_device = false;
#endif

// Whether a shared stream's Initialize takes a nonzero period (hnsPeriodicity) as how
// often its recording should be handed over: a sound server's stream does (it asks for
// fragments of that length); Windows requires 0 in shared mode.
#if defined(_WIN32)
constexpr bool shared_stream_takes_period = false;
#else
constexpr bool shared_stream_takes_period = true;
#endif

}  // namespace kelvane::platform
