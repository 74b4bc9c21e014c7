// Asynchronous activation of an audio interface on a device interface path (the
// virtual device of per-process loopback capture), through one replaceable function,
// as class activation is: the platform's by default (ActivateAudioInterfaceAsync on
// Windows, the sound-server backend elsewhere), a test's fake in its place.
#pragma once

namespace kelvane::platform {

using AudioInterfaceActivator = HRESULT (*)(LPCWSTR device_path, REFIID iid, PROPVARIANT* parameters,
                                            IActivateAudioInterfaceCompletionHandler* handler,
                                            IActivateAudioInterfaceAsyncOperation** operation);

// Installs `activator` for every later activation and returns the one it replaces.
// Passing nullptr restores the platform's default.
AudioInterfaceActivator set_audio_interface_activator(AudioInterfaceActivator activator);

// The platform's default activation. E_NOTIMPL where the system has none.
HRESULT default_activate_audio_interface(LPCWSTR device_path, REFIID iid, PROPVARIANT* parameters,
                                         IActivateAudioInterfaceCompletionHandler* handler,
                                         IActivateAudioInterfaceAsyncOperation** operation);

// Activates through the installed activator.
HRESULT activate_audio_interface(LPCWSTR device_path, REFIID iid, PROPVARIANT* parameters,
                                 IActivateAudioInterfaceCompletionHandler* handler,
                                 IActivateAudioInterfaceAsyncOperation** operation);

}  // namespace kelvane::platform
