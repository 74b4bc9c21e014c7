// The property keys the engine reads are declared by the SDK's headers but defined
// by none of the import libraries every toolchain has: defined once here.
#include <initguid.h>

#include "audio_platform.h"
