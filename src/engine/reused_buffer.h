// Storage that the capture thread reuses from packet to packet, so that a packet costs
// no heap work once the largest one so far has been seen.
#pragma once

#include <cstddef>
#include <memory>

namespace kelvane {

template <class Sample>
class ReusedBuffer {
public:
    // Room for at least `count` samples; earlier contents are not kept when it grows.
    Sample* at_least(std::size_t count) {
        if (count > capacity_) {
            data_.reset(new Sample[count]);
            capacity_ = count;
        }
        return data_.get();
    }

private:
    std::unique_ptr<Sample[]> data_;
    std::size_t capacity_ = 0;
};

}  // namespace kelvane
