// IMMDeviceCollection: the endpoints the server had when they were listed. Each item
// is an endpoint of its own, recorded where it is (it does not follow any default).
#pragma once

#include <memory>
#include <vector>

#include "com_object.h"
#include "pulse_connection.h"
#include "pulse_endpoint_description.h"

namespace kelvane::platform::pulse {

class PulseDeviceCollection final : public ComObject<IMMDeviceCollection> {
public:
    PulseDeviceCollection(std::shared_ptr<PulseConnection> connection, std::vector<EndpointDescription> endpoints);

    HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) override;
    HRESULT STDMETHODCALLTYPE Item(UINT32 index, IMMDevice** device) override;

private:
    const std::shared_ptr<PulseConnection> connection_;
    const std::vector<EndpointDescription> endpoints_;
};

}  // namespace kelvane::platform::pulse
