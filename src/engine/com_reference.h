// Holds one reference to a COM object and releases it when it goes.
#pragma once

namespace kelvane {

template <class Interface>
struct ComReference {
    Interface* pointer = nullptr;

    ComReference() = default;
    explicit ComReference(Interface* held) : pointer(held) {}
    ~ComReference() {
        if (pointer) pointer->Release();
    }
    void reset() {
        if (pointer) pointer->Release();
        pointer = nullptr;
    }
    ComReference(const ComReference&) = delete;
    ComReference& operator=(const ComReference&) = delete;
};

}  // namespace kelvane
