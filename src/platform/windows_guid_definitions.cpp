// The identifiers the engine names that the SDK's headers declare but none of the
// import libraries every toolchain has defines (the device enumerator's class id, the
// device name's property key): with <initguid.h> first, the headers define them here,
// once for the program, as mergeable (selectany) definitions.
#include <initguid.h>

#include "audio_platform.h"
