// Declarations of the COM and Core Audio names that the engine uses, for platforms
// without the Windows SDK. The method tables follow the published interface order,
// so the same fake backend and engine code compile against these and the SDK's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- Basic types -------------------------------------------------------------------

using HRESULT = std::int32_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using LONGLONG = std::int64_t;
using REFERENCE_TIME = LONGLONG;  // 100-nanosecond units
using ULONG = std::uint32_t;
using BOOL = int;
using HANDLE = void*;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPVOID = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define STDMETHODCALLTYPE

// Only the sign matters, so S_FALSE (1) counts as success too. Code that must tell S_OK from
// S_FALSE has to compare with the constant itself.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The bit patterns of the HRESULT codes, as signed 32-bit values.
constexpr HRESULT hresult_from_bits(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// A set top bit makes the cast value negative, and that is what FAILED tests: 0x80004001 becomes
// -2147467263.
constexpr HRESULT E_NOTIMPL = hresult_from_bits(0x80004001u);
constexpr HRESULT E_NOINTERFACE = hresult_from_bits(0x80004002u);
constexpr HRESULT E_POINTER = hresult_from_bits(0x80004003u);
constexpr HRESULT E_FAIL = hresult_from_bits(0x80004005u);
constexpr HRESULT E_UNEXPECTED = hresult_from_bits(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = hresult_from_bits(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = hresult_from_bits(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = hresult_from_bits(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = hresult_from_bits(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = hresult_from_bits(0x800401F0u);
constexpr HRESULT RPC_E_CHANGED_MODE = hresult_from_bits(0x80010106u);

constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hresult_from_bits(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hresult_from_bits(0x88890002u);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hresult_from_bits(0x88890003u);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hresult_from_bits(0x88890004u);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = hresult_from_bits(0x88890005u);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hresult_from_bits(0x88890006u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hresult_from_bits(0x88890007u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hresult_from_bits(0x88890008u);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = hresult_from_bits(0x88890009u);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = hresult_from_bits(0x88890010u);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = hresult_from_bits(0x88890011u);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = hresult_from_bits(0x88890014u);
// The top bit is clear here (0x0889, not 0x8889), so SUCCEEDED holds although there is no packet
// to read. A capture loop has to compare with this code before it uses the data pointer.
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = hresult_from_bits(0x08890001u);

// ---- GUIDs -------------------------------------------------------------------------

struct GUID {
    // The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding between them, which the bytewise
    // comparison in IsEqualGUID relies on.
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;
using LPCGUID = const GUID*;

// Compares the raw bytes of both structures. This is valid only while GUID has no padding, since
// padding bytes could differ between equal identifiers.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// A const at namespace scope has internal linkage by default; these extern declarations let the
// single definitions in the runtime source be shared by all users. A new interface needs its
// identifier declared here, defined there, and mapped by an interface_id specialization below.
extern const CLSID CLSID_MMDeviceEnumerator;
extern const IID IID_IUnknown;
extern const IID IID_IMMDeviceEnumerator;
extern const IID IID_IMMDevice;
extern const IID IID_IAudioClient;
extern const IID IID_IAudioCaptureClient;
extern const IID IID_IAudioRenderClient;
extern const IID IID_IMMDeviceCollection;
extern const IID IID_IMMNotificationClient;
extern const IID IID_IPropertyStore;
extern const IID IID_IAgileObject;
extern const IID IID_IActivateAudioInterfaceCompletionHandler;
extern const IID IID_IActivateAudioInterfaceAsyncOperation;

// ---- Constants ---------------------------------------------------------------------

enum COINIT : DWORD {
    // Zero, so it cannot be tested as a bit. CoInitializeEx masks its flags with
    // COINIT_APARTMENTTHREADED and takes a result of 0 to mean this model.
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
};

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    // The union of the four contexts above: 0x1 | 0x2 | 0x4 | 0x10 = 0x17.
    CLSCTX_ALL = 0x17,
};

// These are plain values, not bits: eRender | eCapture gives 1, which is eCapture, so both
// directions have to be asked for with eAll.
enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

// Stream flags are separate bits that are ORed into the StreamFlags argument of
// IAudioClient::Initialize; event-driven loopback, for example, is 0x00020000 | 0x00040000 =
// 0x00060000.
constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

// One bit per state, so that EnumAudioEndpoints can take several in its mask: active or unplugged
// is 0x1 | 0x8 = 0x9.
constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD STGM_READ = 0x0;

// A packet can carry several of these at once, so test each with & and not with ==. A silent
// packet after a gap has the flags 0x1 | 0x2 = 0x3.
constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
// The buffer counts as silence whatever bytes it holds, so a reader must produce zeros and not
// copy the data.
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
// Says that the real sample format is in WAVEFORMATEXTENSIBLE::SubFormat. Code that looks only for
// the PCM or float tag would miss formats described this way.
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

constexpr int THREAD_PRIORITY_NORMAL = 0;
// SetThreadPriority treats this value and anything above it as one level, nice -11; lower values
// are multiplied by -2, so 1 gives nice -2.
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// ---- Wave formats ------------------------------------------------------------------

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    // Bytes in one frame, all channels together: two channels of 32 bits give 2 * 32 / 8 = 8. At
    // 48000 frames per second nAvgBytesPerSec is then 384000.
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;  // bytes of extension that follow this header
};

struct WAVEFORMATEXTENSIBLE {
    // Must stay the first member: a WAVEFORMATEX pointer may be cast to this type once wFormatTag
    // is WAVE_FORMAT_EXTENSIBLE and cbSize is at least 40 - 18 = 22.
    WAVEFORMATEX Format;
    union {
        // The meaningful bits within the container size given by Format.wBitsPerSample, such as 24
        // valid bits in a 32-bit sample.
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)

// Both sizes depend on the one-byte packing above. With natural alignment the header would round
// up from 18 to 20 bytes, and every field of the extension would move.
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is an 18-byte packed header");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");

// ---- Property values ---------------------------------------------------------------

enum VARENUM : WORD { VT_EMPTY = 0, VT_LPWSTR = 31, VT_BLOB = 65 };

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

// A tagged value. Only the kinds above are used: a string (owned, from
// CoTaskMemAlloc) and a blob (borrowed, as activation parameters).
struct PROPVARIANT {
    // Selects the union member that may be read. Set it together with that member, because
    // PropVariantClear decides from it alone whether there is a string to free.
    WORD vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        // PropVariantClear hands this to CoTaskMemFree when vt is VT_LPWSTR, so it must come from
        // CoTaskMemAlloc; a literal or a pointer from new would corrupt the heap.
        LPWSTR pwszVal;
        BLOB blob;
    };
};

// Zeroing also sets vt to VT_EMPTY (0). Call it before a value is first passed to
// PropVariantClear, since a leftover vt of 31 would free a garbage pointer. It releases nothing
// itself, so using it on a value that holds a string leaks the string.
inline void PropVariantInit(PROPVARIANT* value) { std::memset(value, 0, sizeof(PROPVARIANT)); }
// Frees what the value owns (a string) and empties it.
HRESULT PropVariantClear(PROPVARIANT* value);

// A property is identified by both fields together. No comparison operator is declared for this
// type, so an implementation has to match fmtid and pid.
struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
using REFPROPVARIANT = const PROPVARIANT&;

// The name a device is shown by.
extern const PROPERTYKEY PKEY_Device_FriendlyName;

// ---- Interfaces ----------------------------------------------------------------------

struct IMMNotificationClient;
struct IPropertyStore;
struct IMMDevice;

// The declaration order of the virtual methods is their order in the method table. Each interface
// below derives from this one alone and appends its own, so adding, removing or reordering a
// virtual method shifts the slots that callers use.
struct IUnknown {
    // On success the caller owns one reference and must Release it. query_single_interface shows
    // the pattern: it adds the reference before storing the pointer, and stores null when the
    // interface is not supported.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    // Not virtual, because a virtual destructor would take up slots in the method table ahead of
    // those of the derived interfaces. ComObject declares its own virtual one, which comes after
    // the interface's methods.
    ~IUnknown() = default;  // objects are destroyed through Release only
};

// The middle step on the way to a stream: the enumerator hands out a device, Activate on it gives
// an IAudioClient, and GetService on that gives the capture or render client.
struct IMMDevice : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams,
                                               void** ppInterface) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
    // The string is allocated for the caller, who frees it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* ppstrId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* pdwState) = 0;

protected:
    ~IMMDevice() = default;
};

struct IPropertyStore : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* cProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY* pkey) = 0;
    // Fills a value that the caller afterwards empties with PropVariantClear, which frees a
    // returned string.
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;

protected:
    ~IPropertyStore() = default;
};

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT32* pcDevices) = 0;
    // Valid indexes run from 0 to the count from GetCount minus 1; the device comes with a
    // reference that the caller releases.
    virtual HRESULT STDMETHODCALLTYPE Item(UINT32 nDevice, IMMDevice** ppDevice) = 0;

protected:
    ~IMMDeviceCollection() = default;
};

// Told of changes to the endpoints: a device's state, one added or removed, a new
// default for a flow and role (a null id when there is none), a changed property.
// Implemented by the caller and registered with an enumerator.
struct IMMNotificationClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR pwstrDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR pwstrDeviceId) = 0;
    // Reported per role, so one change of the default device can bring several calls. Check the id
    // for null before comparing or copying it.
    virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                             LPCWSTR pwstrDefaultDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) = 0;

protected:
    ~IMMNotificationClient() = default;
};

struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                                         IMMDeviceCollection** ppDevices) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                              IMMDevice** ppEndpoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
    // Takes the same pointer that was registered, and has to be called before the client's last
    // reference is released, or the enumerator could call a destroyed object.
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};

// Order matters: Initialize comes first, then SetEventHandle if the event flag was given, then
// GetService, and Start last. Calls that need a stream fail with AUDCLNT_E_NOT_INITIALIZED before
// Initialize has succeeded.
struct IAudioClient : IUnknown {
    // Durations are in 100-nanosecond units, so a 20 ms buffer is 200000.
    virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags,
                                                 REFERENCE_TIME hnsBufferDuration, REFERENCE_TIME hnsPeriodicity,
                                                 const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* pNumBufferFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* phnsLatency) = 0;
    // For a shared-mode render stream, the room left to write is the buffer size minus this
    // padding: 960 - 480 = 480 frames.
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* pNumPaddingFrames) = 0;
    // S_FALSE means the format is not supported as given but a close one is offered in
    // ppClosestMatch. SUCCEEDED holds for that too, so compare with S_OK; free the offered format
    // with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                                                        WAVEFORMATEX** ppClosestMatch) = 0;
    // The caller frees the result with CoTaskMemFree. It may be longer than the plain header, so a
    // copy has to take sizeof(WAVEFORMATEX) + cbSize bytes.
    virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** ppDeviceFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod,
                                                      REFERENCE_TIME* phnsMinimumDevicePeriod) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) = 0;

protected:
    ~IAudioClient() = default;
};

struct IAudioCaptureClient : IUnknown {
    // The data stays valid only until the matching ReleaseBuffer, so copy or process it before
    // then. A second GetBuffer without a release between them fails with AUDCLNT_E_OUT_OF_ORDER.
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                                                UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) = 0;
    // Pass the whole count from GetBuffer to consume the packet, or 0 to leave it for the next
    // read; a packet cannot be consumed in part.
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* pNumFramesInNextPacket) = 0;

protected:
    ~IAudioCaptureClient() = default;
};

struct IAudioRenderClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) = 0;
    // The count may be less than was requested but not more. With AUDCLNT_BUFFERFLAGS_SILENT in
    // dwFlags the buffer need not be filled.
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) = 0;

protected:
    ~IAudioRenderClient() = default;
};

// Asynchronous activation of an audio interface on a device path, such as the virtual
// device of per-process loopback capture.
struct IActivateAudioInterfaceAsyncOperation : IUnknown {
    // There are two results to check: the return value tells whether the query worked,
    // activateResult whether the activation did.
    virtual HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* activateResult, IUnknown** activatedInterface) = 0;

protected:
    ~IActivateAudioInterfaceAsyncOperation() = default;
};

struct IActivateAudioInterfaceCompletionHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* activateOperation) = 0;

protected:
    ~IActivateAudioInterfaceCompletionHandler() = default;
};

// Marks an object as callable from any thread; it has no methods of its own.
struct IAgileObject : IUnknown {
protected:
    ~IAgileObject() = default;
};

// Interface identifiers by type, for QueryInterface implementations.
template <class Interface> const IID& interface_id();
// The primary template has no body, so a type without a specialization fails to link instead of
// yielding a wrong identifier. A full specialization is not implicitly inline; without the
// keyword, each source that includes this header would define it again.
template <> inline const IID& interface_id<IUnknown>() { return IID_IUnknown; }
template <> inline const IID& interface_id<IMMDeviceEnumerator>() { return IID_IMMDeviceEnumerator; }
template <> inline const IID& interface_id<IMMDevice>() { return IID_IMMDevice; }
template <> inline const IID& interface_id<IAudioClient>() { return IID_IAudioClient; }
template <> inline const IID& interface_id<IAudioCaptureClient>() { return IID_IAudioCaptureClient; }
template <> inline const IID& interface_id<IAudioRenderClient>() { return IID_IAudioRenderClient; }
template <> inline const IID& interface_id<IMMDeviceCollection>() { return IID_IMMDeviceCollection; }
template <> inline const IID& interface_id<IPropertyStore>() { return IID_IPropertyStore; }
template <> inline const IID& interface_id<IMMNotificationClient>() { return IID_IMMNotificationClient; }
template <> inline const IID& interface_id<IAgileObject>() { return IID_IAgileObject; }
template <> inline const IID& interface_id<IActivateAudioInterfaceCompletionHandler>() {
    return IID_IActivateAudioInterfaceCompletionHandler;
}
template <> inline const IID& interface_id<IActivateAudioInterfaceAsyncOperation>() {
    return IID_IActivateAudioInterfaceAsyncOperation;
}

// ---- COM runtime ---------------------------------------------------------------------

// Apartments are per thread: the first CoInitializeEx on a thread returns S_OK, a
// repeat with the same model S_FALSE, a repeat with the other model RPC_E_CHANGED_MODE.
// Every S_OK or S_FALSE must be balanced by one CoUninitialize on the same thread.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Lowers the thread's depth by one and does nothing at 0. After S_OK and then S_FALSE the depth is
// 2 and takes two calls; a call after RPC_E_CHANGED_MODE would undo someone else's initialization.
void CoUninitialize();

// Creates an object through the class activation factory (see class_activation.h).
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

// A request for 0 bytes still allocates one, so the result is non-null unless memory runs out, and
// it has to be freed like any other block.
LPVOID CoTaskMemAlloc(std::size_t cb);
// Ignores null. Any other pointer lowers the count of outstanding blocks, so memory from plain
// malloc must not be passed here.
void CoTaskMemFree(LPVOID pv);

// ---- Threads and time ----------------------------------------------------------------

void Sleep(DWORD dwMilliseconds);
// An auto-reset event object; closed with CloseHandle. (Only auto-reset events are
// made: bManualReset is ignored.)
HANDLE CreateEventW(LPVOID lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
// The signal is a single flag, not a count: several calls before a wait release only one wait.
BOOL SetEvent(HANDLE hEvent);
// Deletes the event object and drops its driver reference, so no thread may still be waiting on it
// or signalling it. Only handles from CreateEventW belong here.
BOOL CloseHandle(HANDLE hObject);
// Waits until the event is signalled (and, as an auto-reset event, resets it) or
// dwMilliseconds pass (INFINITE: no limit).
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// Success is zero, so compare a wait's result with this constant; used as a condition, a timeout
// would read as true.
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
HANDLE GetCurrentThread();
// Accepts only the handle from GetCurrentThread, so a thread can change just its own priority.
// FALSE leaves the priority as it was, and the caller can carry on.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
