// Class activation through one replaceable factory. The engine creates its device
// enumerator through create_instance(); by default that is the platform's own
// activation (CoCreateInstance on Windows, the sound-server backend elsewhere), and a
// test can put a fake backend in its place without touching the engine.
#pragma once

namespace kelvane::platform {

using ClassFactory = HRESULT (*)(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** result);

// Installs `factory` for every later activation and returns the one it replaces.
// Passing nullptr restores the platform's default.
ClassFactory set_class_factory(ClassFactory factory);

// The platform's default activation.
HRESULT default_create_instance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** result);

// Activates a class through the installed factory.
HRESULT create_instance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** result);

}  // namespace kelvane::platform
