// An owning reference to a COM object for tests: released when it goes.
#pragma once

#include "audio_platform.h"

namespace kelvane::test {

template <class Interface>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    Interface* get() const { return pointer_; }
    Interface* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    Interface** put() {
        reset();
        return &pointer_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (pointer_) pointer_->Release();
        pointer_ = nullptr;
    }
    // Releases and returns the count the object reports as remaining.
    ULONG release() {
        ULONG remaining = pointer_->Release();
        pointer_ = nullptr;
        return remaining;
    }

private:
    Interface* pointer_ = nullptr;
};

}  // namespace kelvane::test
